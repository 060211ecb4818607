/*
 * Turns the size a stone or its owner record names into a cutting-hole diameter, and recognises
 * the fixed studio records. The catalog reader finds the owner, picks the size name, takes a
 * diameter from the table or the owner's calibration, and adds the owner's allowance in whole
 * units; the first check that fails decides the error text. The memo sits in front of that reader
 * and keeps its successful results by owner and size text. Its entries do not record the model, so
 * one memo must serve one unchanged model.
 */
#include "common/stone_sizes.hpp"

#include <cmath>
#include <limits>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Diameters in mm, in the order of kStoneSizeNames.
constexpr std::array<double, 12> kNominalDiameters = {1.4, 1.6, 1.8, 2.0, 2.4, 2.8, 3.1, 3.9, 4.7, 6.4, 7.2, 8.5};
constexpr std::array<double, 12> kEarlierDiameters = {1.4, 1.6, 1.8, 2.0, 2.4, 2.8, 3.1, 4.0, 4.8, 6.4, 7.2, 8.5};

// Compares exactly, with no tolerance. An integer 2 in the JSON still matches 2.0, because it is
// converted to double first.
bool member_number_equals(const json& object, std::string_view key, double expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() && it->get<double>() == expected;
}

}  // namespace

// The enum value is the index into the name array and both diameter tables, so all four must keep
// the same order.
std::string_view stone_size_text(StoneSizeName s) { return kStoneSizeNames[static_cast<std::size_t>(s)]; }

std::optional<StoneSizeName> find_stone_size_name(std::string_view text) {
    for (std::size_t i = 0; i < kStoneSizeNames.size(); ++i)
        if (kStoneSizeNames[i] == text) return static_cast<StoneSizeName>(i);
    return std::nullopt;
}

double nominal_stone_diameter(StoneSizeName s, bool nominal_catalog) {
    const auto i = static_cast<std::size_t>(s);
    return nominal_catalog ? kNominalDiameters[i] : kEarlierDiameters[i];
}

std::expected<double, std::string> read_mixed_number(const json& object, std::string_view key) {
    auto invalid = [&] { return std::unexpected("Invalid mixed-size " + std::string(key)); };
    if (!object.is_object()) return invalid();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return invalid();
    const double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 1200.0) return invalid();
    return v;
}

std::expected<std::int64_t, std::string> to_mixed_units(double value) {
    constexpr std::string_view kFourPlaces = "Mixed-size physical coordinates/settings require at most four decimal places.";
    if (!std::isfinite(value)) return fail(kFourPlaces);
    // A value passes only if rounding to four decimals gives back the very same double: 2.2 passes
    // and becomes 22000 units, while 2.00005 is refused instead of being silently rounded.
    if (round_to_4_decimals(value) != value) return fail(kFourPlaces);
    return mm_to_units(value);
}

std::expected<StoneSize, std::string> read_stone_size_catalog(const json& stone, const json& model) {
    // 1. Catalog.
    bool nominal = false;
    if (model.is_object()) {
        const auto it = model.find("catalog70s");
        if (it != model.end()) {
            // A catalog that is present but not the known text is an error; only a missing one
            // selects the earlier table, where SS16 is 4.0 mm instead of 3.9.
            if (!it->is_string() || it->get_ref<const std::string&>() != kNominalCatalog)
                return fail("Unknown mixed-size catalog.");
            nominal = true;
        }
    }
    // 2. Owner.
    constexpr std::string_view kUnknownOwner = "Unknown mixed-size object owner.";
    if (!stone.is_object() || !model.is_object()) return fail(kUnknownOwner);
    const auto owner_id = stone.find("owner70a");
    if (owner_id == stone.end() || !owner_id->is_string()) return fail(kUnknownOwner);
    const auto objects = model.find("objects");
    if (objects == model.end() || !objects->is_object()) return fail(kUnknownOwner);
    const auto owner_it = objects->find(owner_id->get_ref<const std::string&>());
    if (owner_it == objects->end()) return fail(kUnknownOwner);
    const json& owner = *owner_it;
    // 3. Size name.
    std::string name;
    const auto own_size = stone.find("size70a");
    // An empty or non-text size counts as none, and the owner's size is used. A non-empty text
    // that is not a known name fails below; it does not fall back to the owner.
    const bool stone_has_size = own_size != stone.end() && own_size->is_string() && !own_size->get_ref<const std::string&>().empty();
    if (stone_has_size) {
        name = own_size->get<std::string>();
    } else {
        if (!owner.is_object()) return fail("Unsupported stone size.");
        const auto s = owner.find("size");
        if (s == owner.end() || !s->is_string()) return fail("Unsupported stone size.");
        name = s->get<std::string>();
    }
    const auto size = find_stone_size_name(name);
    if (!size) return fail("Unsupported stone size.");
    double diameter = nominal_stone_diameter(*size, nominal);
    // The owner's calibrated diameter describes the owner's own size, so a stone that names a size
    // takes the table diameter instead, even if both names agree. The owner's allowance applies
    // either way.
    const bool calibrated = nominal && !stone_has_size;
    // 4. Calibrated diameter.
    if (calibrated) {
        auto d = read_mixed_number(owner, "diameter70s");
        if (!d) return std::unexpected(std::move(d.error()));
        if (!(*d >= 0.8 && *d <= 12.0)) return fail("Invalid mixed-size calibration.");
        diameter = *d;
    }
    // 5. Hole allowance.
    auto extra = read_mixed_number(owner, "holeExtra");
    if (!extra) return std::unexpected(std::move(extra.error()));
    if (!(*extra >= 0.0 && *extra <= 2.0)) return fail("Unsupported mixed-size hole allowance");
    // 6. Units.
    auto diameter_units = to_mixed_units(diameter);
    if (!diameter_units) return std::unexpected(std::move(diameter_units.error()));
    auto extra_units = to_mixed_units(*extra);
    if (!extra_units) return std::unexpected(std::move(extra_units.error()));
    // Added as integers so that the comparison and parity test below are exact: 2.8 mm and 0.2 mm
    // give 28000 + 2000 = 30000.
    const std::int64_t hole = *diameter_units + *extra_units;
    // 7. Consistency.
    if (calibrated) {
        auto hd = read_mixed_number(owner, "holeDiameter70s");
        if (!hd) return std::unexpected(std::move(hd.error()));
        auto hd_units = to_mixed_units(*hd);
        if (!hd_units) return std::unexpected(std::move(hd_units.error()));
        if (*hd_units != hole) return fail("Inconsistent mixed-size hole calibration.");
    }
    // 8. Parity.
    if (hole % 2 != 0) return fail("Hole radius requires more than four decimal places.");
    return StoneSize{std::move(name), hole};
}

bool match_rr06_stone_size(std::string_view owner, const json& model) {
    for (const auto& row : kStudioSizes) {
        // Once the owner's row is found, its record alone decides and the remaining rows are not
        // tried.
        if (row.owner != owner) continue;
        if (!model.is_object()) return false;
        const auto catalog = model.find("catalog70s");
        if (catalog == model.end() || !catalog->is_string() || catalog->get_ref<const std::string&>() != kNominalCatalog)
            return false;
        const auto objects = model.find("objects");
        if (objects == model.end() || !objects->is_object()) return false;
        const auto rec = objects->find(owner);
        if (rec == objects->end() || !rec->is_object()) return false;
        const auto kind = rec->find("kind");
        const auto size = rec->find("size");
        // Doubling a double is exact, so twice 1.1 equals the value read from a written 2.2 and
        // the exact comparison holds.
        return kind != rec->end() && kind->is_string() && kind->get_ref<const std::string&>() == "image" &&
               size != rec->end() && size->is_string() && size->get_ref<const std::string&>() == row.size &&
               member_number_equals(*rec, "diameter70s", row.diameter) &&
               member_number_equals(*rec, "holeExtra", row.hole_extra) &&
               member_number_equals(*rec, "holeDiameter70s", 2.0 * row.hole_radius);
    }
    return false;
}

std::expected<StoneSize, std::string> StoneSizeMemo::read(const json& stone, const json& model) {
    // Members cannot be looked up on a non-object, so the reader is called directly to produce the
    // proper error text.
    if (!stone.is_object()) return read_stone_size_catalog(stone, model);
    const auto owner = stone.find("owner70a");
    const auto size = stone.find("size70a");
    return read(stone, owner == stone.end() ? nullptr : &*owner, size == stone.end() ? nullptr : &*size, model);
}

std::expected<StoneSize, std::string> StoneSizeMemo::read(const json& stone, const json* owner, const json* size,
                                                          const json& model) {
    if (owner == nullptr || !owner->is_string()) return read_stone_size_catalog(stone, model);
    // A non-text size shares the key of an absent one, matching the reader, which sends both to
    // the owner's size.
    const std::string_view own_size =
        size != nullptr && size->is_string() ? std::string_view(size->get_ref<const std::string&>()) : "";
    const std::string& owner_id = owner->get_ref<const std::string&>();
    // A linear search suits the handful of distinct owner and size pairs expected.
    for (const Entry& e : entries_) {
        if (e.owner == owner_id && e.size == own_size) return e.value;
    }
    auto value = read_stone_size_catalog(stone, model);
    // Failures are not kept, so another stone with the same bad pair is read again and gets the
    // same error. The key is copied because the views point into the caller's stone.
    if (value) entries_.push_back({owner_id, std::string(own_size), *value});
    return value;
}

}  // namespace corv
