#include "common/json_equal.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/json.hpp"

namespace corv {

namespace {

using nlohmann::json;

// The stored kinds that equality tells apart. Code may build a non-negative integer as a signed
// number (json(5)) while the reader stores it unsigned; both are the same kind.
enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::number_unsigned:
            return NumberKind::NonNegative;
        case json::value_t::number_integer:
            return *v.get_ptr<const json::number_integer_t*>() >= 0 ? NumberKind::NonNegative : NumberKind::Negative;
        default:
            return NumberKind::Float;
    }
}

std::uint64_t non_negative_value(const json& v) {
    if (const auto* u = v.get_ptr<const json::number_unsigned_t*>()) return *u;
    return static_cast<std::uint64_t>(*v.get_ptr<const json::number_integer_t*>());
}

bool same_kind_numbers_equal(const json& a, const json& b, NumberKind kind) {
    switch (kind) {
        case NumberKind::NonNegative:
            return non_negative_value(a) == non_negative_value(b);
        case NumberKind::Negative:
            return *a.get_ptr<const json::number_integer_t*>() == *b.get_ptr<const json::number_integer_t*>();
        case NumberKind::Float:
            return *a.get_ptr<const json::number_float_t*>() == *b.get_ptr<const json::number_float_t*>();
    }
    return false;
}

// An integer meets a float only when the integer is exactly representable, so that
// 9007199254740993 never equals the float it would round to.
bool integer_as_double(const json& v, NumberKind kind, double& out) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 53;
    if (kind == NumberKind::NonNegative) {
        const std::uint64_t u = non_negative_value(v);
        if (u > limit) return false;
        out = static_cast<double>(u);
        return true;
    }
    const std::int64_t i = *v.get_ptr<const json::number_integer_t*>();
    if (i < -static_cast<std::int64_t>(limit)) return false;
    out = static_cast<double>(i);
    return true;
}

bool numbers_equal(const json& a, const json& b, bool numeric) {
    const NumberKind ka = number_kind(a);
    const NumberKind kb = number_kind(b);
    if (ka == kb) return same_kind_numbers_equal(a, b, ka);
    if (!numeric) return false;
    // Two integers of different kinds differ in sign; only integer against float remains.
    if (ka != NumberKind::Float && kb != NumberKind::Float) return false;
    const json& integer = ka == NumberKind::Float ? b : a;
    const json& floating = ka == NumberKind::Float ? a : b;
    double converted = 0.0;
    if (!integer_as_double(integer, ka == NumberKind::Float ? kb : ka, converted)) return false;
    return converted == *floating.get_ptr<const json::number_float_t*>();
}

bool is_number(const json& v) { return v.is_number(); }

bool equal(const json& a, const json& b, bool numeric);

// At least one side is a compact byte array (the reader's form of a long array of small
// integers); it equals what the array of its bytes would equal.
bool byte_array_equal(const json& a, const json& b, bool numeric) {
    const auto* x = a.get_ptr<const json::binary_t*>();
    const auto* y = b.get_ptr<const json::binary_t*>();
    if (x != nullptr && y != nullptr) {
        // The bytes alone: a subtype is no part of the array.
        return static_cast<const std::vector<std::uint8_t>&>(*x) == static_cast<const std::vector<std::uint8_t>&>(*y);
    }
    const auto& bytes = x != nullptr ? *x : *y;
    const auto* items = (x != nullptr ? b : a).get_ptr<const json::array_t*>();
    if (items == nullptr || items->size() != bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Equality is symmetric, so the side the byte came from does not matter.
        if (!equal(json(static_cast<std::uint64_t>(bytes[i])), (*items)[i], numeric)) return false;
    }
    return true;
}

bool equal(const json& a, const json& b, bool numeric) {
    if (is_number(a) || is_number(b)) {
        if (!is_number(a) || !is_number(b)) return false;
        return numbers_equal(a, b, numeric);
    }
    if (a.is_binary() || b.is_binary()) return byte_array_equal(a, b, numeric);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return *a.get_ptr<const json::boolean_t*>() == *b.get_ptr<const json::boolean_t*>();
        case json::value_t::string:
            return *a.get_ptr<const json::string_t*>() == *b.get_ptr<const json::string_t*>();
        case json::value_t::array: {
            const auto& x = *a.get_ptr<const json::array_t*>();
            const auto& y = *b.get_ptr<const json::array_t*>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i], numeric)) return false;
            }
            return true;
        }
        case json::value_t::object: {
            // Members are kept sorted by name, so equal member sets line up pairwise.
            const auto& x = *a.get_ptr<const json::object_t*>();
            const auto& y = *b.get_ptr<const json::object_t*>();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !equal(i->second, j->second, numeric)) return false;
            }
            return true;
        }
        default:
            // A discarded value equals nothing.
            return false;
    }
}

}  // namespace

bool json_equal_exact(const nlohmann::json& a, const nlohmann::json& b) { return equal(a, b, false); }

bool json_values_equal_numeric(const nlohmann::json& a, const nlohmann::json& b) { return equal(a, b, true); }

}  // namespace corv
