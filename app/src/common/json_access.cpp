/*
 * Reads, compares and copies JSON values without throwing on an absent key or an unexpected type.
 * Most lookups go through member(), which returns a pointer into the given value, or null when the
 * key is absent or the value is no object; the typed readers add a type test on top. Such pointers
 * borrow from the value and end with it. Large arrays are copied by several workers, each filling
 * its own range of a result sized beforehand.
 */
#include "common/json_access.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/json.hpp"

#include "common/finite_range.hpp"
#include "common/json_equal.hpp"
#include "common/scoped_workers.hpp"
#include "common/thread_heap.hpp"

namespace corv {

using json = nlohmann::json;

const json& null_json() {
    // One shared value built on first use, so a reference to it can be returned for an absent
    // member without dangling.
    static const json kNull;
    return kNull;
}

const json& empty_array() {
    static const json kEmpty = json::array();
    return kEmpty;
}

StoneCentreMembers stone_centre_members(const json& stone) {
    StoneCentreMembers found;
    // All pointers stay null here. Those found below are not checked for type, so x may point to a
    // text or a null.
    if (!stone.is_object()) return found;
    for (const auto& [key, value] : *stone.get_ptr<const json::object_t*>()) {
        if (key.size() == 1) {
            if (key[0] == 'x') found.x = &value;
            if (key[0] == 'y') {
                found.y = &value;
                break;  // the members are in byte order of their names: "color" and "x" come before
            }
        } else if (key.size() == 5 && key == "color") {
            found.color = &value;
        }
    }
    return found;
}

namespace {

// Objects of up to this many members are scanned in order instead of searched: a record such as a
// stone holds a handful of members, and comparing lengths first turns most of them away without
// comparing text, where each step of the tree's search compares the texts.
constexpr std::size_t kScannedMembers = 16;

// The members are kept in the order of their names' bytes, so a scan for a name that is not there
// ends at the first name whose first byte comes after the name's.
template <class Object>
auto find_member(Object& object, std::string_view key) {
    // One body serves the const and the mutable lookup; the early exit below relies on the key
    // order of this container.
    static_assert(std::is_same_v<std::remove_const_t<Object>, json::object_t>);
    if (object.size() > kScannedMembers) return object.find(key);
    // Bytes are compared unsigned, as the map orders them: a signed char would put a UTF-8 lead
    // byte before the ASCII letters and end the scan wrongly.
    const auto lead = key.empty() ? 0u : static_cast<unsigned>(static_cast<unsigned char>(key[0]));
    auto it = object.begin();
    for (; it != object.end(); ++it) {
        const std::string& name = it->first;
        if (name.size() == key.size() && std::string_view(name) == key) break;
        // Looking for "name" among "id", "kind", "radius" and "x" stops at "radius", as r comes
        // after n. A name with the same first byte does not stop the scan.
        if (!name.empty() && static_cast<unsigned char>(name[0]) > lead) return object.end();
    }
    return it;
}

}  // namespace

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const json::object_t&>();
    const auto it = find_member(members, key);
    // Null means that the key is absent; a member stored as JSON null still gives a pointer.
    return it == members.end() ? nullptr : &it->second;
}

const std::string* string_value(const json* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string& string_or_empty(const json* value) {
    static const std::string empty;
    const std::string* text = string_value(value);
    return text != nullptr ? *text : empty;
}

const std::string* string_member(const json& object, std::string_view key) { return string_value(member(object, key)); }

const json* object_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

const json* array_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

bool json_equal_or_both_absent(const json* a, const json* b) {
    // Two absent values are equal, but an absent one differs from a present JSON null.
    if (a == nullptr || b == nullptr) return a == b;
    return json_equal_exact(*a, *b);
}

const json* member(const json* object, std::string_view key) {
    // Accepts the result of another lookup, so a nested path can be followed without testing each
    // step.
    return object == nullptr ? nullptr : member(*object, key);
}

json* mutable_member(json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto& members = object.get_ref<json::object_t&>();
    const auto it = find_member(members, key);
    // Unlike operator[], this never inserts a missing key.
    return it == members.end() ? nullptr : &it->second;
}

const json& member_or_null(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr ? *value : null_json();
}

json copied_members(const json& object, std::initializer_list<std::string_view> keys) {
    json out = json::object();
    // A key that is absent is written as null, so the result has every requested key even when the
    // source is no object.
    for (std::string_view key : keys) out[std::string(key)] = member_or_null(object, key);
    return out;
}

namespace {

// About what a copy of `value` asks of the heap: the allocator's chunks (the size and a word,
// rounded to 16 bytes) of its containers, member nodes and texts too long to sit in place.
std::size_t copy_heap_bytes(const json& value) {
    const auto chunk = heap_chunk_bytes;
    // With a 32-byte std::string, texts of up to 15 characters sit inside the string and cost
    // nothing; one of 16 needs a chunk for 17 bytes, its terminator included.
    const auto text = [&](const std::string& s) { return s.size() < sizeof(std::string) / 2 ? 0 : chunk(s.size() + 1); };
    // A tree node holds its colour and three links, four words with padding, before the key and
    // value.
    constexpr std::size_t kMemberNode = 4 * sizeof(void*) + sizeof(json::object_t::value_type);
    if (const auto* members = value.get_ptr<const json::object_t*>()) {
        std::size_t bytes = chunk(sizeof(json::object_t));
        for (const auto& [key, item] : *members) bytes += chunk(kMemberNode) + text(key) + copy_heap_bytes(item);
        return bytes;
    }
    if (const auto* items = value.get_ptr<const json::array_t*>()) {
        // The elements themselves lie in the array's one block, so the recursion adds only what
        // each of them owns outside it.
        std::size_t bytes = chunk(sizeof(json::array_t)) + chunk(items->size() * sizeof(json));
        for (const json& item : *items) bytes += copy_heap_bytes(item);
        return bytes;
    }
    if (const auto* s = value.get_ptr<const std::string*>()) return chunk(sizeof(std::string)) + text(*s);
    if (const auto* b = value.get_ptr<const json::binary_t*>()) return chunk(sizeof(json::binary_t)) + chunk(b->size());
    // Numbers, booleans and null are stored in the value itself.
    return 0;
}

}  // namespace

json copied_in_ranges(const json& value) {
    // A stone's copy is a couple of thousand instructions: fewer elements a worker would not pay
    // for its wake.
    constexpr std::size_t kElementsPerWorker = 1024;
    const json::array_t* items = value.get_ptr<const json::array_t*>();
    if (items == nullptr || item_workers(items->size(), kElementsPerWorker) <= 1) return value;
    json copy(json::value_t::array);
    auto& out = copy.get_ref<json::array_t&>();
    // Sized before the workers start: the block never moves while they run, and each writes only
    // its own slots, so no lock is needed.
    out.resize(items->size());
    run_in_item_ranges(items->size(), kElementsPerWorker, [&](ItemRange range) {
        // The elements of a layout are alike: the range's first tells what the others ask.
        const std::size_t per_element = copy_heap_bytes((*items)[range.begin]);
        // An eighth is added for elements larger than the first: at 800 bytes each, 1000 elements
        // reserve 900 times 1000, or 900,000 bytes.
        reserve_thread_heap((per_element + per_element / 8) * (range.end - range.begin));
        for (std::size_t i = range.begin; i < range.end; ++i) out[i] = (*items)[i];
    });
    return copy;
}

double number_or_nan(const json& object, std::string_view key) {
    const json* value = member(object, key);
    // NaN compares unequal to everything, itself included, so callers must test with isnan rather
    // than ==.
    return value != nullptr && value->is_number() ? value->get<double>() : std::numeric_limits<double>::quiet_NaN();
}

bool holds_any_key(const json& object, std::span<const std::string_view> keys, bool skip_null) {
    const auto* members = object.get_ptr<const json::object_t*>();
    if (members == nullptr) return false;
    for (const auto& [key, value] : *members) {
        // With skip_null a key holding null counts as absent.
        if (skip_null && value.is_null()) continue;
        if (std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end()) return true;
    }
    return false;
}

bool text_equals(const json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool integer_equals(const json* value, std::uint64_t expected) {
    if (value == nullptr || !value->is_number_integer()) return false;
    // An integer may be stored signed or unsigned depending on how it was built, so both forms are
    // compared. The sign is tested before the cast, which would turn -1 into 2^64 - 1. A stored
    // 5.0 does not match 5.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() == expected;
    const auto v = value->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == expected;
}

bool number_equals(const json* value, double expected) {
    // Compares as doubles, so integer 5 equals 5.0, while integers beyond 2^53 are rounded first
    // and may match a neighbour.
    return value != nullptr && value->is_number() && value->get<double>() == expected;
}

std::optional<std::int64_t> signed_value(const json* v) {
    if (v == nullptr) return std::nullopt;
    // Tested first because is_number_integer is also true for unsigned values.
    // 9223372036854775808, one above the signed maximum, gives none instead of wrapping to a
    // negative number.
    if (v->is_number_unsigned()) {
        const auto value = v->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

bool is_true_boolean(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool is_empty_array(const json* value) { return value != nullptr && value->is_array() && value->empty(); }

// JSON has no notation for NaN or infinity, so null takes their place already in memory.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

bool is_finite_number(const json* v) { return v != nullptr && v->is_number() && std::isfinite(v->get<double>()); }

bool same_number_or_neither(const json* a, const json* b) {
    const bool a_number = a != nullptr && a->is_number();
    const bool b_number = b != nullptr && b->is_number();
    if (a_number && b_number) return a->get<double>() == b->get<double>();
    // A text and an absent value count as the same, a number and a null do not. Two NaN values
    // differ.
    return !a_number && !b_number;
}

void move_stone_centre(json& stone, json x, json y) {
    const StoneCentreMembers centre = stone_centre_members(stone);
    // An unchanged centre is left unwritten, so a stored integer 3 is not replaced by 3.0, and no
    // members are added when neither side has numbers. If one coordinate differs, both are
    // written.
    if (same_number_or_neither(centre.x, &x) && same_number_or_neither(centre.y, &y)) return;
    stone["x"] = std::move(x);
    stone["y"] = std::move(y);
}

bool finite_number_within(const json& value, double low, double high) {
    // The type test comes first, as get would throw on a text.
    return value.is_number() && finite_within(value.get<double>(), low, high);
}

}  // namespace corv
