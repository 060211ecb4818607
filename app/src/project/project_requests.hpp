#pragma once
// The opening records of the owned-job and move commands of the project workspace: the fields of
// each "operation"-tagged opening variant after its tag. Every one names the session by id and the
// revision the caller believes current; the commands' own request readers compose these with their
// other variants. A kind whose opening carries members of its own types (colours, image, stones,
// portrait, generation) declares it beside its job. (The Smart Repair layout identity is
// RepairIdentity, with the prepared identities.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/stone_sizes.hpp"
#include "common/typed_reader.hpp"
#include "project/value_sets.hpp"
#include "studio/glyph_params.hpp"

namespace corv {

// An open project's session and the revision its caller saw. Read as "begin_current" of the image
// command and "begin" of the activation command ("struct variant Request::BeginCurrent with 2
// elements" / "Request::Begin with 2 elements"); the studio preview's binding and the owned jobs'
// project are the same record.
struct SessionBegin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

struct GlyphBegin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    Params params;  // the lettering to place
    std::optional<std::string> id;
};

struct SizesBegin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    std::vector<std::uint64_t> selected;
    std::optional<StoneSizeName> target;
};

struct MoveBegin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    std::vector<std::uint64_t> selected;
};

// Each reads the variant's fields from the tagged request (tag member or first element skipped).
std::expected<SessionBegin, std::string> read_session_begin(const nlohmann::json& v, std::string_view variant_name,
                                                            RepeatCursor at = {});
std::expected<GlyphBegin, std::string> read_glyph_begin(const nlohmann::json& v, RepeatCursor at = {});
std::expected<SizesBegin, std::string> read_sizes_begin(const nlohmann::json& v, RepeatCursor at = {});
// "struct variant MoveRequest::Begin with 3 elements".
std::expected<MoveBegin, std::string> read_move_begin(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
