#pragma once
// The page's drop gestures against retained drop contexts: the opening of a context for one drag or
// add session (the layout crosses the bridge once), and the questions asked of it while the pointer
// moves and on release. The registry, its lifetime rules, release, clear and statistics are
// drop_sessions'.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"
#include "editing/drop_records.hpp"
#include "editing/drop_sessions.hpp"

namespace corv {

inline constexpr std::string_view kRetainedDropContractName = "retained-drop70z-v1";
inline constexpr std::size_t kMaxDropMetadataBytes = 8192;
inline constexpr std::string_view kRetainedDropContractText = "Unsupported retained ordinary drop contract";
inline constexpr std::string_view kProtectedDropStonesText = "Protected stones cannot be moved";
inline constexpr std::string_view kDropMetadataText = "Unsupported native drop metadata/template";

// The argument of an opening: the context's identity, the layout with the selection, one protected
// flag per point, and the add template (null when stones are moved).
struct DropBegin {
    EditIdentity identity;
    DropRequest request;
    std::vector<bool> protected_points;
    SharedJson new_stone;  // null when absent or null
};
std::expected<DropBegin, std::string> read_drop_begin(const nlohmann::json& v, RepeatCursor at = {});

// Opens a retained context with the registry locked throughout, building the layout's index:
// {"contract", "handle", "points", "preparations", "schema"}.
std::expected<nlohmann::json, std::string> begin_drop_context(DropEditing& registry, const DropBegin& begin,
                                                              const MonotonicClock& clock);

// One question against an opened context, on a worker: the stones to test are copies of the
// selected originals (or of the add template for index -1) at the asked positions. A context
// released, cleared or expired while the work ran never yields the computed reply.
std::expected<nlohmann::json, std::string> run_drop_query(const RetainedDropContext& record,
                                                          const EditIdentity& identity, const DropQuery& query,
                                                          const MonotonicClock& clock);

}  // namespace corv
