#pragma once
// Records that several commands of different subsystems take as arguments and read the same way:
// the two struct variants shared by the "operation"-tagged owned-job requests (Request::Chunk,
// Request::Run), the edit-context identity and change list, the source-edit identity and the
// identity proof of the repair run. Their meaning belongs to the subsystems that use them.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/stone_disc.hpp"
#include "common/text_list.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// "chunk": the base64 text of the bytes that start at `offset`; decoding and checking belong to the
// owner.
struct ChunkRequest {
    std::uint64_t job = 0;
    std::uint64_t offset = 0;
    std::string chunk;
};

enum class RepairAction : std::uint8_t { Analyze, Propose };
inline constexpr std::array<std::string_view, 2> kRepairActionNames = {"analyze", "propose"};

struct RunRequest {
    std::uint64_t job = 0;
    RepairAction action = RepairAction::Analyze;
};

// The fields of the variants, after the "operation" tag: objects without the tag member, arrays
// after the tag element. The owner's tagged reader calls these once the tag named the variant.
std::expected<ChunkRequest, std::string> read_chunk_variant(const nlohmann::json& v, RepeatCursor at = {});
// The same record with its offset worded as a u64 (the owned colour, stones, image and portrait jobs).
std::expected<ChunkRequest, std::string> read_u64_chunk_variant(const nlohmann::json& v, RepeatCursor at = {});
std::expected<RunRequest, std::string> read_run_variant(const nlohmann::json& v, RepeatCursor at = {});
std::expected<RepairAction, std::string> read_repair_action(const nlohmann::json& v, RepeatCursor at = {});

// How far a Smart Repair proposal may search, as an owned repair job names it in its begin
// request. Strict: only the exact names (or a one-member object of a name and null or {}).
enum class RepairPreset : std::uint8_t { Conservative, Balanced, Aggressive };
inline constexpr std::array<std::string_view, 3> kRepairPresetNames = {"conservative", "balanced", "aggressive"};
std::expected<RepairPreset, std::string> read_repair_preset(const nlohmann::json& v, RepeatCursor at = {});
// The preset's name, as the run settings of a proposal carry it in "mode".
std::string_view preset_name_value(RepairPreset preset);

// The "operation" of an owned repair request, read before any other member.
enum class OwnedRepairOperation : std::uint8_t { Begin, Chunk, Prepare, Run, Apply, Cancel };
inline constexpr std::array<std::string_view, 6> kOwnedRepairOperationNames = {"begin", "chunk", "prepare",
                                                                                 "run",   "apply", "cancel"};
// A string naming one of the six, byte for byte; "invalid type: {kind}, expected variant
// identifier" for any other value.
std::expected<OwnedRepairOperation, std::string> visit_owned_repair_operation(const nlohmann::json& v);

// "struct Identity with 5 elements".
struct EditIdentity {
    std::uint32_t schema = 0;
    std::string project_id;
    std::uint64_t revision = 0;
    std::uint64_t source_revision = 0;
    std::uint64_t session = 0;
    bool operator==(const EditIdentity&) const = default;
};
std::expected<EditIdentity, std::string> read_edit_identity(const nlohmann::json& v, RepeatCursor at = {});

// "struct Stone with 3 elements" and "struct Change with 2 elements"; `i` is -1 for a new stone.
using EditStone = StoneDisc;
struct EditChange {
    std::int64_t i = 0;
    EditStone stone;
};
std::expected<EditStone, std::string> read_edit_stone(const nlohmann::json& v, RepeatCursor at = {});
std::expected<EditChange, std::string> read_edit_change(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<EditChange>, std::string> read_edit_changes(const nlohmann::json& v, RepeatCursor at = {});

// "struct Identity with 6 elements".
struct SourceEditIdentity {
    std::uint32_t schema = 0;
    std::string project_id;
    std::uint64_t source_revision = 0;
    std::uint64_t source_epoch = 0;
    std::uint64_t layout_revision = 0;
    std::string settings_key;
    bool operator==(const SourceEditIdentity&) const = default;
};
std::expected<SourceEditIdentity, std::string> read_source_edit_identity(const nlohmann::json& v,
                                                                         RepeatCursor at = {});

// "struct IdentityProof with 2 elements": sequences of strings, each list kept in one buffer (a
// proof of 50,000 stones holds 100,000 texts).
struct IdentityProof {
    TextList original;
    TextList proposed;
};
std::expected<IdentityProof, std::string> read_identity_proof(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
