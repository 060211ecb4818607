/*
 * Turns one retained stone into its cutting-hole radius in millimetres once its owner, identity
 * and colour index have been accepted. A single walk over the stone collects pointers to the
 * members of interest, and the later checks work on those pointers, so the stone must stay
 * unchanged during the call. The checks run in a fixed order, and the first that fails decides the
 * sentence returned. A caller resolving many stones can pass a memo, which then serves both the
 * ownership question and the size reading.
 */
#include "spacing/mixed_hole_radius.hpp"

#include <string_view>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/short_text.hpp"
#include "common/stone_sizes.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Accepts "layer-" followed by one or more ASCII digits: "layer-12" passes, "layer-" and
// "layer-1a" do not. The digits are never converted, so their length and leading zeros do not
// matter.
bool is_layer_name(const json* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    constexpr std::string_view kPrefix = "layer-";
    if (s.size() <= kPrefix.size() || s.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    for (std::size_t i = kPrefix.size(); i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Characters U+0020 and above, none of them U+FFFE or U+FFFF (the text is valid UTF-8).
bool is_stone_identity(const json* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    // The limit counts bytes, not characters: 213 three-byte characters (639 bytes) fit, 214 (642
    // bytes) do not.
    if (s.empty() || s.size() > kMixedStoneIdentityLimit) return false;
    // Printable ASCII, as every identity the program writes is, holds neither kind of refused byte.
    if (is_plain_json_text(s)) return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the unsigned cast, a platform with signed char would see bytes from 0x80 up as
        // negative and refuse all non-ASCII text below.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20) return false;
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF))
            return false;
    }
    return true;
}

bool is_color_index(const json* v, std::uint64_t palette_size) {
    if (v == nullptr) return false;
    // The unsigned kind goes first because is_number_integer is also true for it, and a value
    // above the int64 range must not pass through the signed read. A number stored as floating
    // point, such as 2.0, is refused, and a palette of size 0 refuses every index.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() < palette_size;
    if (v->is_number_integer()) {
        const auto x = v->get<std::int64_t>();
        return x >= 0 && static_cast<std::uint64_t>(x) < palette_size;
    }
    return false;
}

// The members the resolution reads, found in one walk over the stone's members.
struct HoleMembers {
    const json* owner = nullptr;
    const json* text = nullptr;
    const json* size = nullptr;
    const json* layer = nullptr;
    const json* identity = nullptr;
    const json* color = nullptr;
};

// Names told apart by their length first, then by their bytes.
HoleMembers hole_members(const json& stone) {
    HoleMembers m;
    // get_ref throws unless the stone is an object, so the caller tests that first. The pointers
    // returned refer into the stone itself.
    for (const auto& [key, value] : stone.get_ref<const json::object_t&>()) {
        switch (key.size()) {
            case 5:
                if (same_short_text(key, "id70a")) m.identity = &value;
                else if (same_short_text(key, "color")) m.color = &value;
                break;
            case 6:
                if (same_short_text(key, "text65")) m.text = &value;
                break;
            case 7:
                if (same_short_text(key, "size70a")) m.size = &value;
                break;
            case 8:
                if (same_short_text(key, "owner70a")) m.owner = &value;
                break;
            case 9:
                if (same_short_text(key, "layerRR06")) m.layer = &value;
                break;
            default:
                break;
        }
    }
    return m;
}

}  // namespace

std::expected<double, std::string> resolve_object_hole_radius(const json& stone, const json& mixed_envelope,
                                                              std::uint64_t palette_size, StoneSizeMemo* memo) {
    auto fail = [](std::string_view s) { return std::unexpected(std::string(s)); };
    if (!stone.is_object()) return fail("Missing retained stone owner");
    const HoleMembers m = hole_members(stone);
    const json* owner = m.owner;
    if (owner == nullptr || !owner->is_string()) return fail("Missing retained stone owner");
    const std::string& owner_id = owner->get_ref<const std::string&>();

    const json* text = m.text;
    // A non-empty text must equal the owner exactly. Without one, an owner that matches a studio
    // size needs a "layer-N" layer and no size of its own, or must be "image"; any other owner
    // must be "image".
    bool owned = false;
    if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        owned = owner_id == text->get_ref<const std::string&>();
    } else if (memo != nullptr ? memo->studio_size_owner(owner_id, mixed_envelope)
                               : match_rr06_stone_size(owner_id, mixed_envelope)) {
        owned = (is_layer_name(m.layer) && (m.size == nullptr || m.size->is_null())) || same_short_text(owner_id, "image");
    } else {
        owned = same_short_text(owner_id, "image");
    }
    if (!owned) return fail("Mixed point text/image ownership is inconsistent");

    if (!is_stone_identity(m.identity)) return fail("Invalid retained mixed stone identity");
    if (!is_color_index(m.color, palette_size)) return fail("Invalid retained mixed color index");

    auto size = memo != nullptr ? memo->read(stone, m.owner, m.size, mixed_envelope)
                                : read_stone_size_catalog(stone, mixed_envelope);
    if (!size) return std::unexpected(std::move(size.error()));
    // Units are 0.0001 mm of diameter, so dividing by 20,000 halves and converts at once: 30,000
    // units give 1.5 mm.
    return static_cast<double>(size->cutting_hole_units) / 20000.0;
}

}  // namespace corv
