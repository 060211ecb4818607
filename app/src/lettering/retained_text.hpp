#pragma once
// The retained lettering of a mixed project when an owned job rebuilds the rest of it: the text
// stones of a stone list, and the preparation that decides whether each text object's stones can be
// carried into the rebuilt project unchanged.
//
// Reusing a text object's stones needs the text preservation engine, which this program does not
// have yet: a project with text objects is refused with kRetainedTextUnavailable, one without them
// prepares to the empty list. The sentence is shared by every step that would have to carry text
// stones over, so the page shows one reason wherever lettering blocks a regeneration.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxRetainedTextObjects = 12;

inline constexpr std::string_view kRetainedTextUnavailable =
    "Retained text preparation refused: native text preservation is not available";
inline constexpr std::string_view kRetainedTextCancelled = "Retained native text preparation cancelled";
inline constexpr std::string_view kInvalidRetainedTextObjects = "Invalid saved text preparation objects";

// Copies of the stones that are objects with a truthy "text65", in list order; anything else, and a
// value that is not an array, gives fewer (or no) entries.
nlohmann::json list_retained_owner_points(const nlohmann::json& stones);

// Nothing, or kRetainedTextCancelled once the flag is raised.
std::expected<void, std::string> check_retained_preparation_cancelled(const CancelFlag& cancel);

// One prepared row per text object of the document's "typography"."objects", in that order.
// Failures, in check order: kRetainedTextCancelled, kInvalidRetainedTextObjects (not an array, or
// more than twelve), kRetainedTextUnavailable (any text object at all). The document is only read.
std::expected<nlohmann::json, std::string> prepare_retained_text(const nlohmann::json& document,
                                                                 const CancelFlag& cancel);

}  // namespace corv
