#pragma once
// The readers of a number member that the per-stone walks call for every coordinate: inline, since a
// call per coordinate of every stone is most of such a walk. They read the value from its own kind in
// place, the generic conversion being a call per value.

#include <cstdint>
#include <optional>

#include "common/json.hpp"

namespace corv {

// A number of any kind as a double; nothing when absent or not a number.
inline std::optional<double> number_value(const nlohmann::json* v) {
    if (v == nullptr) return std::nullopt;
    if (const auto* f = v->get_ptr<const nlohmann::json::number_float_t*>()) return *f;
    // Unsigned first: the signed pointer is also given for an unsigned value.
    if (const auto* u = v->get_ptr<const nlohmann::json::number_unsigned_t*>()) return static_cast<double>(*u);
    if (const auto* i = v->get_ptr<const nlohmann::json::number_integer_t*>()) return static_cast<double>(*i);
    return std::nullopt;
}

// A JSON integer at or above zero, whichever integer kind holds it.
inline std::optional<std::uint64_t> unsigned_value(const nlohmann::json* v) {
    if (v == nullptr) return std::nullopt;
    // Unsigned first: the signed pointer is also given for an unsigned value.
    if (const auto* u = v->get_ptr<const nlohmann::json::number_unsigned_t*>()) return *u;
    if (const auto* i = v->get_ptr<const nlohmann::json::number_integer_t*>(); i != nullptr && *i >= 0)
        return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

}  // namespace corv
