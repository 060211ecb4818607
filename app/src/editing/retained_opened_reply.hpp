#pragma once
// The reply to a retained context's opening, the same members for the drop and the edit contexts.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "editing/retained_contexts.hpp"

namespace corv {

// {"contract", "handle", "points", "preparations", "schema": 1}.
nlohmann::json retained_opened_reply(std::string_view contract, const RetainedOpened& opened,
                                     std::uint64_t point_count);

}  // namespace corv
