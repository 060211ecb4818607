#pragma once
// Applying a finished owned generation to the session it was generated for. The apply re-reads the
// editing source, checks that nothing the job started from has changed, checks the prepared
// result's contract, palette and stones, stamps every new stone with a fresh generation identity,
// keeps the order nodes of the stones the generation preserved, and writes stones, layers, colour
// count, source-colour settings and the generation's provenance into the body. It only reads the
// session: the caller commits the transaction it returns.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"

namespace corv {

struct KnownGridInspection;  // outline/precision_contract.hpp

inline constexpr std::size_t kMaxGeneratedStones = 50'000;
inline constexpr std::size_t kMaxGeneratedPalette = 8;

// What an owned generation job hands in when its result is applied.
struct GenerationApplyJob {
    EditingSource source;  // captured when the job began
    SharedJson result;     // the prepared generation result (an object)
    CancelFlag cancel = make_cancel_flag();
    // The result was made as a value that is not const and is handed over: when no one else holds
    // it, the apply takes its generated stones' members instead of copying them.
    bool result_is_own = false;
    // Where the apply leaves the result when it is done with it, for a caller that frees it after
    // answering rather than under the sessions lock; nullptr: the apply frees it.
    SharedJson* leftover = nullptr;
    // The engine's final grid inspection of its layout, when it kept one: the save check takes its
    // report where the new body's stones are exactly the positions it inspected.
    std::shared_ptr<const KnownGridInspection> final_inspection = nullptr;
};

// Sixteen random bytes naming one generation; nothing when the system cannot give them.
using GenerationGuid = std::array<std::uint8_t, 16>;
using GenerationGuidSource = std::function<std::optional<GenerationGuid>()>;

// A random version-4 GUID from the kernel's random source.
std::optional<GenerationGuid> system_generation_guid();

// The prefix of each kind of generation identity.
inline constexpr std::string_view kOwnedGenerationIdentityPrefix = "owned-";
inline constexpr std::string_view kOwnedImageIdentityPrefix = "owned-image-";

// `prefix` and the bytes in order as 8-4-4-4-12 upper-case hexadecimal digits.
std::string generation_identity_text(std::string_view prefix, const GenerationGuid& guid);

// Where the time of one apply goes (filled in only when asked for).
struct GenerationApplyTimings {
    std::chrono::nanoseconds order_nodes{0};     // new stone, layer and provenance order nodes
    std::chrono::nanoseconds format_check{0};    // the format check of the new document
    std::chrono::nanoseconds save_validation{0}; // its compact text and the save validation
    std::chrono::nanoseconds source_check{0};    // re-reading and comparing the editing source
    std::chrono::nanoseconds history{0};         // recording the history entry
};

// The body transaction, or the first failing check's sentence. The caller holds the sessions lock
// for the whole call.
std::expected<ProjectTransaction, std::string> apply_generation_result_g143(DocumentSessions& sessions,
                                                                            GenerationApplyJob job);
std::expected<ProjectTransaction, std::string> apply_generation_result_g143(
    DocumentSessions& sessions, GenerationApplyJob job, const GenerationGuidSource& guid_source,
    GenerationApplyTimings* timings = nullptr);

// The editor contract a finished generation in the options' "mode" carries: the outline or contour
// contract for "outline" or "contour", the filled one for any other mode, none or one not a text.
std::string_view prepared_editor_contract(const nlohmann::json& options);

// Whether the result's "nativeContract" is `contract` and its "precision57b"."final"."pass" is true.
bool generation_contract_holds(const nlohmann::json& result, std::string_view contract);

// The position of the first generated stone that is not an object with finite numbers "x" and "y"
// and a non-negative integer "color" below `palette_size`; nothing when all pass.
std::optional<std::size_t> find_invalid_generated_stone(const nlohmann::json& stones, std::size_t palette_size);

}  // namespace corv
