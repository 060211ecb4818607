#pragma once
// Which stones belong to a text object: the identity rule between a stone's `text65` and an
// object's `id`, and the scan that yields the matching stones of a list one at a time.
//
// An identity is absent when the member is missing or holds the undefined marker of the request's
// token; two absent identities are the same. Present identities are scalars compared as exact JSON
// values (2 and 2.0 differ, a host-built 5 equals a parsed 5); an array or object is refused.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kTextIdentityFailure = "Unsupported text identity value";

// Whether the identities `a` and `b` (nullptr: missing member) agree, or kTextIdentityFailure.
std::expected<bool, std::string> read_text_identity(const nlohmann::json* a, const nlohmann::json* b,
                                                    std::string_view token);

// The member `name` of `value`, or nullptr when `value` is not an object or lacks it.
const nlohmann::json* text_record_member(const nlohmann::json& value, std::string_view name);

// A resumable scan over `items` for those whose `text65` names the target's `id`. With a flag,
// every entry is preceded by a cancel check that fails with `cancelled`.
struct TextItemCursor {
    const nlohmann::json& items;  // an array
    std::size_t next = 0;
    CancelFlag cancel{};
    std::string_view cancelled{};
};

// The position of the next matching item (the scan resumes after it), nothing at the end of the
// list, or the first failure.
std::expected<std::optional<std::size_t>, std::string> match_text65_object_id(TextItemCursor& cursor,
                                                                              const nlohmann::json& target,
                                                                              std::string_view token);

// Every matching position in list order, or the first failure (nothing partial).
std::expected<std::vector<std::size_t>, std::string> collect_text65_matches(TextItemCursor cursor,
                                                                           const nlohmann::json& target,
                                                                           std::string_view token);

}  // namespace corv
