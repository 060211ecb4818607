#include "common/finite_fields.hpp"

#include "common/json.hpp"
#include "common/json_access.hpp"

namespace corv {

std::expected<double, std::string> read_finite_field(const nlohmann::json* field, std::string_view key,
                                                     std::string_view kind) {
    if (is_finite_number(field)) return field->get<double>();
    std::string refused = "Unsupported ";
    refused += kind;
    refused += " field: ";
    refused += key;
    return std::unexpected(std::move(refused));
}

std::expected<double, std::string> read_finite_member(const nlohmann::json& record, std::string_view key,
                                                      std::string_view kind) {
    return read_finite_field(member(record, key), key, kind);
}

}  // namespace corv
