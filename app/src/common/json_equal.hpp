#pragma once
// Equality of JSON values with fixed rules; never use operator== of the JSON library for these
// (it equates 5 and 5.0).

#include <nlohmann/json_fwd.hpp>

namespace corv {

// Same kind, numbers of the same stored kind (non-negative integer, negative integer, float) and
// equal value, texts byte-equal, arrays element by element, objects as sets of members. A compact
// byte array (JsonReadOptions) is the array of its bytes as non-negative integers.
bool json_equal_exact(const nlohmann::json& a, const nlohmann::json& b);

// As json_equal_exact, except that numbers of different kinds are equal when equal as doubles;
// an integer takes part only when its magnitude is at most 2^53.
bool json_values_equal_numeric(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace corv
