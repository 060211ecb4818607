#pragma once
// The number fields of request records that must hold a finite JSON number (integers read as
// doubles): each reader refuses anything else, an absent member or a non-object record included,
// with the same sentence naming its own record kind.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// The value of `field` (null when absent), else "Unsupported <kind> field: <key>".
std::expected<double, std::string> read_finite_field(const nlohmann::json* field, std::string_view key,
                                                     std::string_view kind);

// The member `key` of `record`, read as read_finite_field reads it.
std::expected<double, std::string> read_finite_member(const nlohmann::json& record, std::string_view key,
                                                      std::string_view kind);

}  // namespace corv
