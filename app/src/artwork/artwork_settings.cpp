/*
 * Turns a setting intent into the document changes it implies, or into a sentence saying why it is
 * refused. read_artwork_setting_intent picks a record declaration by tag and yields one
 * alternative of the variant; artwork_setting_changes_g148 visits that alternative and routes it
 * to the number, spacing, size or colour helpers. The helpers treat the options and source passed
 * in as the state before the edit, so a derived gap is worked out from the old and new dimensions
 * together. No mutable state is kept here, and failures travel back as std::expected errors.
 */
#include "artwork/artwork_settings.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/physical_settings.hpp"
#include "common/number_text.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kSpacingDimensions = "Invalid native spacing dimensions";
constexpr const char* kMissingDiameter = "Missing native diameter";
constexpr const char* kMissingHoleExtra = "Missing native hole extra";
constexpr const char* kMissingGap = "Missing native gap";
constexpr const char* kUnsupportedSize = "Choose a supported nominal stone size; use diameter for custom stones";
constexpr const char* kColorBudget = "Unsupported native source-color budget";
constexpr const char* kSixDigitColor = "Choose a six-digit native stone color";
constexpr const char* kImportFirst = "Import native artwork before changing its colors";
constexpr const char* kManualMappings =
    "Native manual source mappings remain protected; color-choice replacement is guarded";
constexpr const char* kColorSettingsShape = "Unsupported native source color settings";

// Absolute distance at which a stored gap still counts as lying on a preset. With a preset of 1.5,
// a gap of 1.500004 matches, while 1.50002 is treated as a custom gap.
constexpr double kPresetMatchTolerance = 0.00001;

// Limits for one numeric field. number_changes uses a single index for this table and for
// kNumberSettingFieldNames, so the enum, the names and the rows must be edited together; otherwise
// a field is checked against its neighbour's limits. The row count is written out, and too few
// rows would still compile, with the rest filled as {0, 0}.
struct NumberBounds {
    double min;
    double max;
};

// Inclusive bounds, in the order of NumberSettingField.
constexpr std::array<NumberBounds, 21> kNumberBounds = {{
    {10, 600},    // width
    {10, 600},    // height
    {0.8, 12},    // diameter
    {0, 2},       // holeExtra
    {0.1, 10},    // gap
    {10, 100},    // density
    {0, 100},     // detail
    {0, 255},     // threshold
    {1, 255},     // edge
    {0, 20},      // minFeature
    {0, 255},     // white
    {-100, 100},  // brightness
    {-100, 100},  // contrast
    {-180, 180},  // rotation
    {10, 200},    // scale
    {-100, 100},  // offsetX
    {-100, 100},  // offsetY
    {0, 45},      // cropL
    {0, 45},      // cropR
    {0, 45},      // cropT
    {0, 45},      // cropB
}};

struct NominalSize {
    std::string_view name;
    double diameter;
};
// Looked up by exact name, so "SS16" gives 3.9 but "ss16" is refused. The word "custom" is
// deliberately not a row: size_changes handles it before the lookup.
constexpr std::array<NominalSize, 12> kNominalDiameters = {{
    {"SS3", 1.4}, {"SS4", 1.6}, {"SS5", 1.8}, {"SS6", 2.0}, {"SS8", 2.4}, {"SS10", 2.8},
    {"SS12", 3.1}, {"SS16", 3.9}, {"SS20", 4.7}, {"SS30", 6.4}, {"SS34", 7.2}, {"SS40", 8.5},
}};

// The accepted budgets are a list and not a range: 6 and 8 pass, 7 is refused.
constexpr std::array<std::uint8_t, 6> kColorBudgets = {2, 3, 4, 5, 6, 8};

// Wraps a bare option name into the two-part path under "options"; callers must not add the prefix
// themselves.
SettingChange option_change(std::string_view key, json value) {
    return SettingChange{{"options", std::string(key)}, make_shared_json(value)};
}

// Only turns an absent reading into a sentence. The range is not checked here; spacing_presets
// does that when the value is used.
std::expected<double, std::string> current_diameter(const json& options) {
    auto v = number_value(member(options, "diameter"));
    if (!v) return std::unexpected(kMissingDiameter);
    return *v;
}

std::expected<double, std::string> current_hole_extra(const json& options) {
    auto v = number_value(member(options, "holeExtra"));
    if (!v) return std::unexpected(kMissingHoleExtra);
    return *v;
}

// The spacing presets of the stone the options hold now.
std::expected<SpacingPresets, std::string> current_spacing_presets(const json& options) {
    auto diameter = current_diameter(options);
    if (!diameter) return std::unexpected(diameter.error());
    auto hole_extra = current_hole_extra(options);
    if (!hole_extra) return std::unexpected(hole_extra.error());
    return spacing_presets(*diameter, *hole_extra);
}

// Builds the refusal from the limits themselves, so the text follows the table. For the diameter
// row it reads "Native diameter must be within 0.8–12".
std::string range_sentence(std::string_view field, double min, double max) {
    std::string s = "Native ";
    s += field;
    s += " must be within ";
    append_ecmascript_number_text(s, min);
    s += "\u2013";
    append_ecmascript_number_text(s, max);
    return s;
}

template <class E, std::size_t N>
json enum_text(E value, const std::array<std::string_view, N>& names) {
    // The enumerator's value is the index into the names, without a bounds check, so the name
    // array must list the names in enumerator order and cover each enumerator.
    return json(std::string(names[static_cast<std::size_t>(value)]));
}

// Validates and records the number first, then adds a gap change if the stone's footprint has
// changed. A new diameter therefore gives three changes in order: diameter, size "custom", gap. A
// new hole allowance gives two: holeExtra, gap.
std::expected<SettingChanges, std::string> number_changes(const artwork_intent::Number& intent, const json& options) {
    const auto index = static_cast<std::size_t>(intent.field);
    const std::string_view field = kNumberSettingFieldNames[index];
    auto changes = set_number_option(options, field, intent.value, kNumberBounds[index].min, kNumberBounds[index].max);
    if (!changes) return changes;
    // An equal value stops here, before the gap is touched, so sending the current diameter again
    // neither turns a nominal size into "custom" nor moves the gap.
    if (changes->empty()) return changes;
    if (intent.field != NumberSettingField::diameter && intent.field != NumberSettingField::holeExtra) return changes;
    // Both start as the new value, and the branch below replaces the one that was not edited with
    // its stored value. Editing the diameter to 4 with a stored hole allowance of 0.2 asks for
    // presets of 4 and 0.2.
    double diameter = intent.value;
    double hole_extra = intent.value;
    if (intent.field == NumberSettingField::diameter) {
        auto other = current_hole_extra(options);
        if (!other) return std::unexpected(other.error());
        hole_extra = *other;
    } else {
        auto other = current_diameter(options);
        if (!other) return std::unexpected(other.error());
        diameter = *other;
    }
    auto gap = follow_gap_preset(options, diameter, hole_extra);
    if (!gap) return std::unexpected(gap.error());
    changes->push_back(std::move(*gap));
    return changes;
}

// Picks the preset by the intent's enumerator value, which works because ArtworkSpacingPreset and
// SpacingPresets share the order tight, classic, standard, open. Going through set_number_option
// applies the normal gap limits too, and yields no change when the stored gap is already equal.
std::expected<SettingChanges, std::string> spacing_changes(const artwork_intent::Spacing& intent, const json& options) {
    auto presets = current_spacing_presets(options);
    if (!presets) return std::unexpected(presets.error());
    const auto gap_bounds = kNumberBounds[static_cast<std::size_t>(NumberSettingField::gap)];
    return set_number_option(options, "gap", (*presets)[static_cast<std::size_t>(intent.value)], gap_bounds.min,
                             gap_bounds.max);
}

// Derives everything before building the list, so a failure returns no partial edit. Unlike a
// number edit, a successful size edit lists size, diameter and gap even when they match the stored
// values.
std::expected<SettingChanges, std::string> size_changes(const artwork_intent::Size& intent, const json& options) {
    std::optional<double> diameter;
    // "custom" keeps the stored diameter and changes the label. Old and new presets are then the
    // same, so a gap on a preset keeps that preset's value, while a custom gap below the tight
    // preset is still raised to it.
    if (intent.value == "custom") {
        auto current = current_diameter(options);
        if (!current) return std::unexpected(current.error());
        diameter = *current;
    } else {
        for (const NominalSize& size : kNominalDiameters) {
            if (size.name == intent.value) diameter = size.diameter;
        }
        if (!diameter) return std::unexpected(kUnsupportedSize);
    }
    auto hole_extra = current_hole_extra(options);
    if (!hole_extra) return std::unexpected(hole_extra.error());
    auto gap = follow_gap_preset(options, *diameter, *hole_extra);
    if (!gap) return std::unexpected(gap.error());
    SettingChanges changes;
    changes.push_back(option_change("size", json(intent.value)));
    changes.push_back(option_change("diameter", finite_or_null(*diameter)));
    changes.push_back(std::move(*gap));
    return changes;
}

// Adapts the one-change helpers to the list type the visitor returns, passing an error through
// unchanged.
std::expected<SettingChanges, std::string> single(std::expected<SettingChange, std::string> change) {
    if (!change) return std::unexpected(change.error());
    SettingChanges changes;
    changes.push_back(std::move(*change));
    return changes;
}

// ---- reader ----

template <class E, const auto& Names>
std::expected<E, std::string> read_set_member(const json& v, RepeatCursor) {
    // The cursor parameter goes unused; it is there so that this function has the shape field<>
    // takes for a member reader. Names is a reference template argument, so it must be an array
    // with static storage.
    return read_enum<E>(v, Names, NameIndex::names_or_index);
}

// A tag's position is the case number in read_artwork_setting_intent, and tags may also be sent as
// an index. Reordering this list would change what an index means as well as break the switch.
constexpr std::array<std::string_view, 10> kIntentTags = {"spacing",     "number",       "flag",       "mode",
                                                          "size",        "color_mode",   "color_limit", "single_color",
                                                          "foreground",  "outline_color"};

const RecordDecl<artwork_intent::Spacing, 1> kSpacingDecl{
    "Intent::Spacing",
    {field<&artwork_intent::Spacing::value,
           read_set_member<ArtworkSpacingPreset, kArtworkSpacingPresetNames>>("value")},
    1, RecordForm::StructVariant};
// Reading settles the types only. Whether the value fits the chosen field is decided later in
// number_changes, where the limits are known.
const RecordDecl<artwork_intent::Number, 2> kNumberDecl{
    "Intent::Number",
    {field<&artwork_intent::Number::field, read_set_member<NumberSettingField, kNumberSettingFieldNames>>("field"),
     field<&artwork_intent::Number::value, read_f64>("value")},
    2, RecordForm::StructVariant};
const RecordDecl<artwork_intent::Flag, 2> kFlagDecl{
    "Intent::Flag",
    {field<&artwork_intent::Flag::field, read_set_member<FlagSettingField, kFlagSettingFieldNames>>("field"),
     field<&artwork_intent::Flag::value, read_bool>("value")},
    2, RecordForm::StructVariant};
const RecordDecl<artwork_intent::Mode, 1> kModeDecl{
    "Intent::Mode", {field<&artwork_intent::Mode::value, read_set_member<ArtworkMode, kArtworkModeNames>>("value")}, 1,
    RecordForm::StructVariant};
const RecordDecl<artwork_intent::Size, 1> kSizeDecl{
    "Intent::Size", {field<&artwork_intent::Size::value, read_string>("value")}, 1, RecordForm::StructVariant};
const RecordDecl<artwork_intent::ColorMode, 1> kColorModeDecl{
    "Intent::ColorMode",
    {field<&artwork_intent::ColorMode::value, read_color_mode_value>("value")},
    1, RecordForm::StructVariant};
// Accepts an 8-bit number here; membership in kColorBudgets is tested when the intent is turned
// into changes. Size names and the single colour are likewise read as plain strings first.
const RecordDecl<artwork_intent::ColorLimit, 1> kColorLimitDecl{
    "Intent::ColorLimit", {field<&artwork_intent::ColorLimit::value, read_u8>("value")}, 1,
    RecordForm::StructVariant};
const RecordDecl<artwork_intent::SingleColor, 1> kSingleColorDecl{
    "Intent::SingleColor", {field<&artwork_intent::SingleColor::hex, read_string>("hex")}, 1,
    RecordForm::StructVariant};
const RecordDecl<artwork_intent::Foreground, 1> kForegroundDecl{
    "Intent::Foreground",
    {field<&artwork_intent::Foreground::value, read_set_member<ForegroundSetting, kForegroundSettingNames>>("value")},
    1, RecordForm::StructVariant};
const RecordDecl<artwork_intent::OutlineColor, 1> kOutlineColorDecl{
    "Intent::OutlineColor",
    {field<&artwork_intent::OutlineColor::value,
           read_set_member<OutlineColorSetting, kOutlineColorSettingNames>>("value")},
    1, RecordForm::StructVariant};

// Lifts the concrete record into the variant so that the cases of the switch can share one return
// type. T must be one of the alternatives of ArtworkSettingIntent.
template <class T, std::size_t N>
std::expected<ArtworkSettingIntent, std::string> read_variant_as_intent(const RecordDecl<T, N>& decl, const json& v,
                                                                        RepeatCursor at) {
    auto r = decl.read_variant(v, "setting", at);
    if (!r) return std::unexpected(std::move(r.error()));
    return ArtworkSettingIntent{std::move(*r)};
}

}  // namespace

std::expected<ArtworkSettingIntent, std::string> read_artwork_setting_intent(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "setting", "Intent", kIntentTags, at, NameIndex::names_or_index);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // Case numbers follow kIntentTags. The last tag, index 9, is served by default, so a newly
    // added tag needs its own case or it would be read as an outline colour.
    switch (*tag) {
        case 0: return read_variant_as_intent(kSpacingDecl, v, at);
        case 1: return read_variant_as_intent(kNumberDecl, v, at);
        case 2: return read_variant_as_intent(kFlagDecl, v, at);
        case 3: return read_variant_as_intent(kModeDecl, v, at);
        case 4: return read_variant_as_intent(kSizeDecl, v, at);
        case 5: return read_variant_as_intent(kColorModeDecl, v, at);
        case 6: return read_variant_as_intent(kColorLimitDecl, v, at);
        case 7: return read_variant_as_intent(kSingleColorDecl, v, at);
        case 8: return read_variant_as_intent(kForegroundDecl, v, at);
        default: return read_variant_as_intent(kOutlineColorDecl, v, at);
    }
}

// Works on the sum of diameter and hole allowance, so 3.9 with 0.1 gives the same gaps as 4.0 with
// 0. Each looser preset builds on the one before it, which makes the order of these lines matter.
std::expected<SpacingPresets, std::string> spacing_presets(double diameter, double hole_extra) {
    // The finite tests are needed because NaN fails both comparisons and would otherwise pass as
    // being in range.
    if (!std::isfinite(diameter) || diameter < 0.8 || diameter > 12 || !std::isfinite(hole_extra) || hole_extra < 0 ||
        hole_extra > 2) {
        return std::unexpected(kSpacingDimensions);
    }
    const double s = diameter + hole_extra;
    const double tight = minimum_stone_gap(s);
    // Classic is the largest of three floors: 0.09 above tight, a fifth of the footprint, and 0.6.
    // For a footprint of 2 the last two are 0.4 and 0.6, so the fixed floor outweighs the
    // proportional one; for 5 the proportional one gives 1.0.
    const double classic = round_up_hundredth(std::max(0.09 + tight, std::max(0.2 * s, 0.6)));
    const double standard = round_up_hundredth(1.5 * classic);
    // Scales the already rounded standard gap, not the raw one. From a classic of 1.0, standard is
    // 1.5 and open is 11 * 1.5 / 9, about 1.833 before rounding.
    const double open = round_up_hundredth(11.0 * standard / 9.0);
    return SpacingPresets{tight, classic, standard, open};
}

std::expected<SettingChanges, std::string> set_number_option(const json& options, std::string_view field,
                                                             double value, double min, double max) {
    // Checked before the comparison with the stored value, so an out-of-range number is refused
    // even if the options already hold it.
    if (!std::isfinite(value) || value < min || value > max) return std::unexpected(range_sentence(field, min, max));
    SettingChanges changes;
    const auto current = number_value(member(options, field));
    // Exact equality, with no tolerance: a tiny difference is still a change. A missing option
    // never compares equal and so gets written.
    if (current && *current == value) return changes;
    changes.push_back(option_change(field, json(value)));
    if (field == "diameter") changes.push_back(option_change("size", json("custom")));
    return changes;
}

std::expected<SettingChange, std::string> follow_gap_preset(const json& options, double new_diameter,
                                                            double new_hole_extra) {
    // The options must still hold the old diameter, hole allowance and gap. If the new diameter
    // were applied first, the old presets could no longer be recognised and a preset gap would be
    // taken for a custom one.
    auto old_presets = current_spacing_presets(options);
    if (!old_presets) return std::unexpected(old_presets.error());
    auto new_presets = spacing_presets(new_diameter, new_hole_extra);
    if (!new_presets) return std::unexpected(new_presets.error());
    const auto gap = number_value(member(options, "gap"));
    if (!gap || !std::isfinite(*gap)) return std::unexpected(kMissingGap);

    // Fallback when no preset matches. A custom gap of 1.2 becomes 1.5 if the new tight gap is
    // 1.5, and stays 1.2 if it is 0.9. The loop overrides this with the new preset at the same
    // index; the first match wins, so the tighter preset is taken on a tie.
    double new_gap = std::max(*gap, (*new_presets)[0]);  // a custom gap
    for (std::size_t i = 0; i < old_presets->size(); ++i) {
        if (std::fabs(*gap - (*old_presets)[i]) <= kPresetMatchTolerance) {
            new_gap = (*new_presets)[i];
            break;
        }
    }
    return option_change("gap", finite_or_null(new_gap));
}

std::expected<SettingChange, std::string> set_color_setting(const json& source, std::string_view key,
                                                            const json& value) {
    if (!source.is_object()) return std::unexpected(kImportFirst);
    const auto type = source.find("type");
    // The string test has to come before get_ref, which throws on another JSON type.
    if (type == source.end() || !type->is_string() ||
        (type->get_ref<const std::string&>() != "sample" && type->get_ref<const std::string&>() != "image")) {
        return std::unexpected(kImportFirst);
    }
    json settings = json::object();
    const auto current = source.find("colorSettings");
    if (current != source.end() && !current->is_null()) {
        // Another kind of value has no meaning here; refusing keeps the document as it is.
        if (!current->is_object()) return std::unexpected(kColorSettingsShape);
        const auto clusters = current->find("clusters");
        // One cluster with manual set to boolean true blocks the whole edit, whichever key is
        // being changed. Entries that are not objects are skipped, and a manual value such as 1 or
        // "true" does not count.
        if (clusters != current->end() && clusters->is_array()) {
            for (const json& cluster : *clusters) {
                if (!cluster.is_object()) continue;
                const auto manual = cluster.find("manual");
                if (manual != cluster.end() && manual->is_boolean() && manual->get<bool>()) {
                    return std::unexpected(kManualMappings);
                }
            }
        }
        // Starts from a copy, because the change replaces colorSettings as a whole: members left
        // out here would be lost from the document. An absent or null value starts from an empty
        // object.
        settings = *current;
    }
    settings[std::string(key)] = value;
    // Erasing an absent key does nothing, so no test is needed. For example {"mode": "x",
    // "pendingAuto147": true} with maxColors set to 4 becomes {"mode": "x", "maxColors": 4}.
    settings.erase("pendingAuto147");
    return SettingChange{{"source", "colorSettings"}, make_shared_json(settings)};
}

std::expected<SettingChanges, std::string> artwork_setting_changes_g148(const ArtworkSettingIntent& intent,
                                                                        const json& options, const json& source) {
    using namespace artwork_intent;
    // Holds references, which is fine because the visit ends before the call returns. std::visit
    // needs an overload for each alternative, so a new intent kind fails to compile until it is
    // handled here.
    struct Visitor {
        const json& options;
        const json& source;

        std::expected<SettingChanges, std::string> operator()(const Spacing& i) const {
            return spacing_changes(i, options);
        }
        std::expected<SettingChanges, std::string> operator()(const Number& i) const {
            return number_changes(i, options);
        }
        std::expected<SettingChanges, std::string> operator()(const Flag& i) const {
            // Flags and modes are not compared with the stored value, so the list has one change
            // even when nothing differs.
            return SettingChanges{option_change(kFlagSettingFieldNames[static_cast<std::size_t>(i.field)], json(i.value))};
        }
        std::expected<SettingChanges, std::string> operator()(const Mode& i) const {
            return SettingChanges{option_change("mode", enum_text(i.value, kArtworkModeNames))};
        }
        std::expected<SettingChanges, std::string> operator()(const Size& i) const { return size_changes(i, options); }
        std::expected<SettingChanges, std::string> operator()(const ColorMode& i) const {
            return single(set_color_setting(source, "mode", enum_text(i.value, kColorModeSettingNames)));
        }
        std::expected<SettingChanges, std::string> operator()(const ColorLimit& i) const {
            // The budget is tested before the source, so a bad budget is reported as such even
            // when no artwork has been imported.
            if (std::find(kColorBudgets.begin(), kColorBudgets.end(), i.value) == kColorBudgets.end()) {
                return std::unexpected(kColorBudget);
            }
            return single(set_color_setting(source, "maxColors", json(std::uint64_t{i.value})));
        }
        std::expected<SettingChanges, std::string> operator()(const SingleColor& i) const {
            if (!is_hex_color(i.hex)) return std::unexpected(kSixDigitColor);
            // Stored in lower case, so the same colour typed with capital letters gives the same
            // text in the document.
            return single(set_color_setting(source, "singleColor", json(ascii_lower(i.hex))));
        }
        std::expected<SettingChanges, std::string> operator()(const Foreground& i) const {
            return single(set_color_setting(source, "foreground70d", enum_text(i.value, kForegroundSettingNames)));
        }
        std::expected<SettingChanges, std::string> operator()(const OutlineColor& i) const {
            return single(set_color_setting(source, "outlineColor", enum_text(i.value, kOutlineColorSettingNames)));
        }
    };
    return std::visit(Visitor{options, source}, intent);
}

}  // namespace corv
