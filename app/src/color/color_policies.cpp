/*
 * Recolours the stones of a layout so that clusters whose stone colour strays from their source
 * colour may take a better colour of the allowed palette, without moving a stone. A request is
 * checked first, then its mode runs the palette policy, the fidelity policy or both in sequence.
 * Both policies read the layout into PolicyInputs, count which clusters touch, list a few colours
 * per cluster and run a beam search over the clusters in order. remap_policy_colors turns the
 * winning assignment into new palette indices. The policies share a colour cache bound to one math
 * profile, and a cancel flag polled along the way.
 */
#include "color/color_policies.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "color/named_stone_colors.hpp"
#include "color/requested_color_math.hpp"
#include "common/cell_pair_hash.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/portable_math.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

constexpr const char* kFinalPoliciesCancelled = "Native final color policies cancelled";
// After each cluster the search keeps at most this many partial assignments. With the current
// colour and kMaxAlternatives others, a step builds at most 64 * 5 = 320 states, while trying
// everything for 8 clusters could take 5^8 = 390625 combinations.
constexpr std::size_t kBeamWidth = 64;
constexpr std::size_t kMaxAlternatives = 4;
// A longer cluster list makes both policies write a skip report instead of searching.
constexpr std::size_t kMaxClusters = 8;
// The limit on distinct colours when the mode is not "limited" or maxColors is not readable; it
// equals the largest maxColors that check_request accepts.
constexpr std::uint64_t kDefaultBudget = 8;
constexpr std::size_t kMaxPolicyStones = 100000;
constexpr std::size_t kMaxPaletteEntries = 256;
constexpr double kMaxCoordinate = 1200.0;

constexpr const char* kPaletteVersion = "palette-relationships-1";
constexpr const char* kFidelityVersion = "color-fidelity60-v2";

// A colour text that skipped validation inside a policy: an internal fault, reported by the
// policy's public function as its sentence.
struct PolicyFault {
    std::string text;
};

// A colour step's value; its refusal is a fault of the policy.
template <class T>
T or_policy_fault(std::expected<T, std::string> r) {
    // Throwing lets the small colour helpers return plain values inside longer expressions. Code
    // that calls them has to run under one of the PolicyFault handlers in the public functions
    // below, which turn the fault back into an error text.
    if (!r) throw PolicyFault{std::move(r.error())};
    return std::move(*r);
}

bool is_string_member(const Json& object, const char* key, std::string_view text) {
    const Json* v = member(object, key);
    return text_equals(v, text);
}

// A member of another type counts as missing. Range and finiteness are not tested here, so a
// caller that needs them must check the result.
double number_or(const Json* v, double fallback) { return v != nullptr && v->is_number() ? v->get<double>() : fallback; }

// Equal as JSON values, a missing member equal only to a missing member.

bool cancel_flag_set(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

std::array<double, 3> coordinates(PolicyColorCache& cache, const std::string& text, ColorSpace space) {
    return or_policy_fault(lookup_color_coordinates(cache, text, space));
}

CieLab cie_lab(PolicyColorCache& cache, const std::string& text) {
    const auto c = coordinates(cache, text, ColorSpace::cie_lab);
    return {c[0], c[1], c[2]};
}

Oklab ok_lab(PolicyColorCache& cache, const std::string& text) {
    const auto c = coordinates(cache, text, ColorSpace::oklab);
    return {c[0], c[1], c[2]};
}

double fidelity(PolicyColorCache& cache, const std::string& source, const std::string& output) {
    return or_policy_fault(fidelity_color_distance(cache, source, output));
}

Json describe(PolicyColorCache& cache, const std::string& text) { return or_policy_fault(describe_color_oklab(cache, text)); }

double delta_e_lab(const CieLab& x, const CieLab& y) { return scaled_norm(x.L - y.L, x.a - y.a, x.b - y.b); }
double chroma_lab(const CieLab& x) { return scaled_norm(x.a, x.b); }

// The profile picks the arc tangent, because two implementations may differ in the last bits and a
// hue close to a limit could pass with one and fail with the other. The result lies between -180
// and 180 degrees.
double hue_degrees(const CieLab& x, ColorMathProfile profile) {
    const double h = uses_runtime_exp_atan2(profile) ? c_runtime_atan2(x.b, x.a) : portable_atan2(x.b, x.a);
    return (h * 180) / std::numbers::pi;
}

// Goes the short way round the circle. Adding 540 keeps the fmod operand positive, since the raw
// difference is no less than -360. For hues 170 and -170: 340 + 540 = 880, modulo 360 is 160,
// minus 180 is -20, so the result is 20 and not 340.
double hue_difference(const CieLab& x, const CieLab& y, ColorMathProfile profile) {
    return std::fabs(std::fmod((hue_degrees(x, profile) - hue_degrees(y, profile)) + 540, 360) - 180);
}

// The terms of a and L are summed before b. Floating-point sums depend on their grouping, so
// another order could change the last bits and tip a comparison with a threshold.
double dok(const Oklab& x, const Oklab& y) {
    const double da = x.a - y.a;
    const double dl = x.L - y.L;
    const double db = x.b - y.b;
    return std::sqrt((da * da + dl * dl) + db * db);
}

std::uint64_t color_budget(const Json& settings) {
    if (is_string_member(settings, "mode", "limited")) {
        if (const auto max = unsigned_value(member(settings, "maxColors"))) return *max;
    }
    return kDefaultBudget;
}

// Distinct texts of the retained colours together with the chosen ones.
std::size_t distinct_with_retained(const std::set<std::string>& retained, std::span<const std::string> chosen) {
    // A chosen colour adds to the count if it is neither retained nor seen earlier in the list:
    // retained {A, B} with chosen A, C, C gives 3. The nested scan stays cheap because a policy
    // passes at most kMaxClusters colours.
    std::size_t count = retained.size();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (retained.contains(chosen[i])) continue;
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k) seen = chosen[k] == chosen[i];
        if (!seen) ++count;
    }
    return count;
}

// Rounding down keeps cells equally wide across zero: with d = 6.24, -1 falls in cell -1 and 1 in
// cell 0, while truncation would put both in cell 0.
std::int64_t grid_cell(double coordinate, double d) { return saturating_to_i64(std::floor(coordinate / d)); }

// A partial assignment: colors[j] is the colour picked for cluster j, for the clusters handled so
// far, and score is the running cost. The palette search counts in changes the clusters that left
// their mapped colour; the fidelity search leaves it at 0.
struct BeamState {
    std::vector<std::string> colors;
    double score = 0.0;
    std::uint64_t changes = 0;
};

// The cluster list of the fidelity reading: the layout's, else the settings'.
const Json* fidelity_cluster_list(const Json& layout, const Json& settings) {
    // An analysis without a "clusters" array also falls through to the settings.
    // read_policy_inputs makes the same choice when its fidelity flag is set; the two must agree,
    // because the kMaxClusters bound is tested on the list found here.
    if (const Json* analysis = member(layout, "colorAnalysis")) {
        if (const Json* list = array_member(*analysis, "clusters")) return list;
    }
    if (settings.is_object()) return array_member(settings, "clusters");
    return nullptr;
}

const Json* layout_cluster_list(const Json& layout) {
    const Json* analysis = member(layout, "colorAnalysis");
    return analysis != nullptr ? array_member(*analysis, "clusters") : nullptr;
}

}  // namespace

// The text comes back unchanged, letter case included. Later steps compare colours as texts, so
// two spellings of one colour count as two colours.
std::expected<std::string, std::string> read_policy_hex_color(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::unexpected(std::string("Missing policy color"));
    const auto& text = value->get_ref<const std::string&>();
    if (!parse_hex_color_bytes(text)) return std::unexpected(std::string(kInvalidPolicyHex));
    return text;
}

// The result holds a pointer to the layout's stones array, so the layout must outlive it and the
// array must not be replaced or resized while it is in use. The fidelity flag lets the clusters
// come from the settings and makes protected stones hold on to their colour.
std::expected<PolicyInputs, std::string> read_policy_inputs(const Json& layout, const Json& settings, bool fidelity) {
    PolicyInputs in;
    const Json* list = layout_cluster_list(layout);
    if (list == nullptr && fidelity && settings.is_object()) list = array_member(settings, "clusters");
    if (list != nullptr) in.clusters.assign(list->begin(), list->end());
    // The mapped colours of the whole list are read before the source colours, so a bad mappedHex
    // in a later cluster is reported ahead of a bad sourceHex in an earlier one.
    for (const Json& c : in.clusters) {
        auto hex = read_policy_hex_color(member(c, "mappedHex"));
        if (!hex) return std::unexpected(hex.error());
        in.mappedHex.push_back(std::move(*hex));
    }
    for (const Json& c : in.clusters) {
        auto hex = read_policy_hex_color(member(c, "sourceHex"));
        if (!hex) return std::unexpected(hex.error());
        in.sourceHex.push_back(std::move(*hex));
    }
    if (!in.clusters.empty()) {
        for (std::size_t i = 0; i < in.clusters.size(); ++i) {
            // When an id repeats, the last cluster takes the entry and the stones. The earlier
            // ones end with a stone count of 0, and both policies then offer them no alternative
            // colour.
            in.clusterIndexById[string_or_empty(member(in.clusters[i], "id"))] = i;
        }
        in.stoneCounts.assign(in.clusters.size(), 0);
        const Json* setting_clusters = array_member(settings, "clusters");
        for (const Json& c : in.clusters) {
            // A choice is manual if the cluster itself says so or if a settings cluster with the
            // same id does. The flag shuts the cluster out of recolouring in both policies.
            bool manual = json_truthy(member(c, "manual"));
            if (!manual && setting_clusters != nullptr) {
                const Json* id = member(c, "id");
                for (const Json& s : *setting_clusters) {
                    if (json_equal_or_both_absent(member(s, "id"), id) && json_truthy(member(s, "manual"))) {
                        manual = true;
                        break;
                    }
                }
            }
            in.manual.push_back(manual);
        }
    }
    const Json* palette = array_member(layout, "palette");
    if (palette == nullptr) return std::unexpected(std::string("Missing policy palette"));
    for (const Json& entry : *palette) {
        auto hex = read_policy_hex_color(&entry);
        if (!hex) return std::unexpected(hex.error());
        in.palette.push_back(std::move(*hex));
    }
    const Json* stones = array_member(layout, "stones");
    if (stones == nullptr) return std::unexpected(std::string("Missing policy stones"));
    in.stones = stones;
    const std::size_t n = stones->size();
    in.stoneColor.reserve(n);
    in.stoneCluster.reserve(n);
    in.stoneProtected.reserve(n);
    for (const Json& stone : *stones) {
        const auto color = unsigned_value(member(stone, "color"));
        // The entry guarantees an index below the palette length; a direct caller that breaks it
        // gets the sentence instead of a read past the palette.
        if (!color || *color >= in.palette.size()) return std::unexpected(std::string("Invalid policy color index"));
        const std::string& c = in.palette[*color];
        const bool is_protected = json_truthy(member(stone, "locked")) || json_truthy(member(stone, "repairProtected")) ||
                                  json_truthy(member(stone, "perStoneManual59"));
        in.stoneColor.push_back(*color);
        in.stoneProtected.push_back(is_protected);
        // The value -1 marks a stone without a cluster: it is left out of the counts and contacts,
        // and the remap keeps its colour.
        std::int64_t cluster = -1;
        if (!in.clusterIndexById.empty()) {
            const Json* id = member(stone, "sourceColorId");
            const auto it = in.clusterIndexById.find(id != nullptr && id->is_string() ? id->get_ref<const std::string&>()
                                                                                      : std::string());
            if (it != in.clusterIndexById.end()) cluster = static_cast<std::int64_t>(it->second);
        }
        in.stoneCluster.push_back(cluster);
        if (cluster < 0) {
            in.retainedColors.insert(c);
            continue;
        }
        const auto i = static_cast<std::size_t>(cluster);
        ++in.stoneCounts[i];
        // Retained colours are those some stone keeps whatever the search picks. The test mirrors
        // the follower test in remap_policy_colors: if one changes without the other, the search
        // counts its budget on the wrong colours. A cluster mapped to red with one stone painted
        // blue retains blue.
        if (in.manual[i] || c != in.mappedHex[i] || (fidelity && is_protected)) in.retainedColors.insert(c);
    }
    return in;
}

// Rows keep their table order, which the stable sorts later preserve between equal candidates.
// Unless onlySelected is true the whole table is allowed; if it is true and allowedIds is not an
// array, the result is empty.
std::vector<std::string> allowed_policy_palette(const Json& settings) {
    const Json* only = member(settings, "onlySelected");
    const bool only_selected = is_true_boolean(only);
    const Json* ids = array_member(settings, "allowedIds");
    std::vector<std::string> out;
    for (const NamedStoneColor& row : NAMED_STONE_COLORS) {
        bool take = !only_selected;
        if (!take && ids != nullptr) {
            for (const Json& id : *ids) {
                if (id.is_string() && id.get_ref<const std::string&>() == row.name) {
                    take = true;
                    break;
                }
            }
        }
        if (take) out.emplace_back(row.hex);
    }
    return out;
}

// The new palette is built in order of first use: palette A, B, C with stones B, A, B gives
// palette B, A and indices 0, 1, 0. C drops out, and equal texts share one entry. A stone whose
// colour stays can still get a new index, so the palette and the indices have to be stored
// together.
RemappedColors remap_policy_colors(const PolicyInputs& inputs, const std::vector<std::string>& assignment,
                                   bool honour_protection) {
    RemappedColors out;
    const std::size_t count = inputs.stones != nullptr ? inputs.stones->size() : 0;
    out.colors.reserve(count);
    // Keyed by copies: the palette's own strings move when it grows.
    std::unordered_map<std::string, std::uint64_t> index;
    for (std::size_t s = 0; s < count; ++s) {
        const std::string& c = inputs.palette[inputs.stoneColor[s]];
        const std::string* target = &c;
        const std::int64_t cluster = inputs.stoneCluster[s];
        if (cluster >= 0) {
            const auto i = static_cast<std::size_t>(cluster);
            // A stone moves with its cluster while it still wears the cluster's mapped colour; one
            // that was recoloured on its own stays as it is. An assignment shorter than the
            // cluster list leaves the remaining clusters unchanged.
            const bool follower = !inputs.manual[i] && c == inputs.mappedHex[i] &&
                                  !(honour_protection && inputs.stoneProtected[s]);
            if (follower && i < assignment.size()) target = &assignment[i];
        }
        std::uint64_t color = 0;
        if (const auto it = index.find(*target); it != index.end()) {
            color = it->second;
        } else {
            color = out.palette.size();
            out.palette.push_back(*target);
            index.emplace(*target, color);
        }
        out.colors.push_back(color);
        // The comparison is by text and not by index, so mere renumbering does not show up as a
        // change.
        if (*target != c) {
            const Json& stone = (*inputs.stones)[s];
            Json change = Json::object();
            change["x"] = member_or_null(stone, "x");
            change["y"] = member_or_null(stone, "y");
            change["id"] = member_or_null(stone, "sourceColorId");
            change["from"] = c;
            change["to"] = *target;
            out.changes.push_back(std::move(change));
        }
    }
    return out;
}

RemappedStones remap_policy_stones(const PolicyInputs& inputs, const std::vector<std::string>& assignment,
                                   bool honour_protection) {
    RemappedColors colors = remap_policy_colors(inputs, assignment, honour_protection);
    RemappedStones out;
    out.stones.reserve(colors.colors.size());
    for (std::size_t s = 0; s < colors.colors.size(); ++s) {
        Json copy = (*inputs.stones)[s];
        copy["color"] = colors.colors[s];
        out.stones.push_back(std::move(copy));
    }
    out.palette = std::move(colors.palette);
    out.changes = std::move(colors.changes);
    return out;
}

// Counts pairs of stones from different clusters that lie no farther apart than d. A stone is
// compared with those already in the grid and is added afterwards, so a pair is met once. Rows
// have first < second and appear in the order in which the cluster pairs first touch, which does
// not depend on hash order.
std::expected<std::vector<ClusterContact>, std::string> count_cluster_contacts(const PolicyInputs& inputs, double d,
                                                                               const std::atomic<bool>& cancel) {
    std::vector<ClusterContact> rows;
    // With a d that is zero, negative or not finite, the loop still polls the cancel flag but
    // places no stone; the result is an empty list, not an error.
    const bool usable = std::isfinite(d) && d > 0;
    using Cell = std::pair<std::int64_t, std::int64_t>;
    struct Placed {
        double x;
        double y;
        std::size_t cluster;
    };
    std::unordered_map<Cell, std::vector<Placed>, CellPairHash> grid;
    std::unordered_map<std::uint64_t, std::size_t> row_of_pair;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::size_t count = inputs.stones != nullptr ? inputs.stones->size() : 0;
    if (usable) grid.reserve(count);
    for (std::size_t s = 0; s < count; ++s) {
        if (cancel_flag_set(cancel)) return std::unexpected(std::string(kFinalPoliciesCancelled));
        if (!usable || inputs.stoneCluster[s] < 0) continue;
        const Json& stone = (*inputs.stones)[s];
        const auto i = static_cast<std::size_t>(inputs.stoneCluster[s]);
        const double x = number_or(member(stone, "x"), 0.0);
        const double y = number_or(member(stone, "y"), 0.0);
        const Cell cell{grid_cell(x, d), grid_cell(y, d)};
        // Cells are d wide, so a stone within d lies in the same cell or a direct neighbour. With
        // d = 6.24, x = 13 is in cell 2; cell 1 starts at 6.24, which covers the reach down to
        // 6.76.
        for (int dx = -1; dx <= 1; ++dx) {
            // A neighbour beyond the 64-bit range does not exist (and must not alias the edge cell).
            if ((dx < 0 && cell.first == kMin) || (dx > 0 && cell.first == kMax)) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                if ((dy < 0 && cell.second == kMin) || (dy > 0 && cell.second == kMax)) continue;
                const auto it = grid.find(Cell{cell.first + dx, cell.second + dy});
                if (it == grid.end()) continue;
                for (const Placed& other : it->second) {
                    if (other.cluster == i) continue;
                    const double ax = std::fabs(x - other.x);
                    const double ay = std::fabs(y - other.y);
                    // Dividing by the larger difference keeps the squares from overflowing or
                    // vanishing: for 3 and 4, m is 4 and 4 * sqrt(0.5625 + 1) = 5. Stones at the
                    // same point have m = 0 and count as touching at once, which avoids a division
                    // by zero.
                    const double m = std::max(ax, ay);
                    bool touch = m == 0;
                    if (!touch) {
                        const double qx = ax / m;
                        const double qy = ay / m;
                        touch = m * std::sqrt(qx * qx + qy * qy) <= d;
                    }
                    if (!touch) continue;
                    const std::size_t a = std::min(i, other.cluster);
                    const std::size_t b = std::max(i, other.cluster);
                    // The smaller cluster index goes in the upper 32 bits, so a contact of 3 with
                    // 1 and one of 1 with 3 land in the same row.
                    const std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | b;
                    if (const auto r = row_of_pair.find(key); r != row_of_pair.end()) {
                        ++rows[r->second].count;
                    } else {
                        row_of_pair.emplace(key, rows.size());
                        rows.push_back({a, b, 1});
                    }
                }
            }
        }
        grid[cell].push_back({x, y, i});
    }
    return rows;
}

namespace {

// Without `with_stones` the report leaves out the copy of every stone, for a caller that reads only
// its metrics.
Json skipped_palette_report(const Json& layout, const std::string& text, bool with_stones) {
    // The report hands back the palette, and on request the stones, as they were. Its
    // changedStones of 0 is what tells merge_palette_relationships57b to leave the layout's
    // colours alone.
    Json out = Json::object();
    if (with_stones) out["stones"] = member_or_null(layout, "stones");
    out["palette"] = member_or_null(layout, "palette");
    out["metrics"] = Json{{"version", kPaletteVersion}, {"skipped", text}, {"changedStones", 0U}, {"decisions", Json::array()}};
    return out;
}

}  // namespace

Json skip_palette_relationships(const Json& layout, const std::string& text) {
    return skipped_palette_report(layout, text, true);
}

namespace {

// What every policy's decision about cluster i begins with: the cluster, its source colour, the
// stone colour it had and the one it takes, and whether that choice was the user's.
Json cluster_decision(const PolicyInputs& in, std::size_t i, const std::string& to) {
    Json decision = Json::object();
    decision["id"] = member_or_null(in.clusters[i], "id");
    decision["sourceHex"] = in.sourceHex[i];
    decision["from"] = in.mappedHex[i];
    decision["to"] = to;
    decision["manual"] = static_cast<bool>(in.manual[i]);
    return decision;
}

// With `colors_out` the report leaves out its "stones" (a copy of every stone) and the new palette
// index of each stone goes there instead, for a caller that owns the layout and recolours it in
// place.
std::expected<Json, std::string> palette_relationships(const Json& layout, const Json& physical, const Json& settings,
                                                       PolicyColorCache& cache, const std::atomic<bool>& cancel,
                                                       std::vector<std::uint64_t>* colors_out) {
    // A skip or an error leaves colors_out untouched, so the caller has to look at changedStones
    // before it uses the indices.
    const bool with_stones = colors_out == nullptr;
    const Json* list = layout_cluster_list(layout);
    if (list == nullptr || list->empty() || list->size() > kMaxClusters) {
        return skipped_palette_report(layout, "Approved source identities absent or outside bounded experiment",
                                          with_stones);
    }
    const std::vector<std::string> allowed = allowed_policy_palette(settings);
    if (allowed.empty()) return skipped_palette_report(layout, "Empty allowed palette", with_stones);
    auto read = read_policy_inputs(layout, settings, false);
    if (!read) return std::unexpected(read.error());
    const PolicyInputs& in = *read;
    const std::uint64_t budget = color_budget(settings);

    // A member that is missing, not a number or exactly 0 takes the default. With nothing given,
    // the contact distance is (0.9 + (2.8 + 0.2)) * 1.6 = 6.24.
    const auto physical_or = [&](const char* key, double fallback) {
        const double v = number_or(member(physical, key), 0.0);
        return v == 0 ? fallback : v;
    };
    const double d = (physical_or("gap", 0.9) + (physical_or("diameter", 2.8) + physical_or("holeExtra", 0.2))) * 1.6;
    auto contacts = count_cluster_contacts(in, d, cancel);
    if (!contacts) return std::unexpected(contacts.error());

    const std::size_t k = in.clusters.size();
    const ColorMathProfile profile = cache.profile;
    std::vector<CieLab> s_lab(k);
    std::vector<CieLab> t_lab(k);
    for (std::size_t i = 0; i < k; ++i) {
        s_lab[i] = cie_lab(cache, in.sourceHex[i]);
        t_lab[i] = cie_lab(cache, in.mappedHex[i]);
    }

    std::vector<std::vector<std::string>> options(k);
    for (std::size_t i = 0; i < k; ++i) {
        if (cancel_flag_set(cancel)) return std::unexpected(std::string(kFinalPoliciesCancelled));
        // The current colour goes in first, so keeping it is a choice for each cluster, including
        // those that get no alternatives.
        options[i].push_back(in.mappedHex[i]);
        const double before = delta_e_lab(s_lab[i], t_lab[i]);
        const double cs = chroma_lab(s_lab[i]);
        const double ct = chroma_lab(t_lab[i]);
        // The chroma clash comes in three forms: a coloured source on a near-grey stone, a
        // near-grey source on a coloured stone, or a stone far stronger than its source. Source 5
        // with stone 25 meets the second; source 11 with stone 27 meets the third, since 1.7 * 11
        // + 8 = 26.7.
        const bool disagree = (cs >= 12 && ct < 8) || (cs < 10 && ct >= 20) || ct > 1.7 * cs + 8;
        // Alternatives need all of this: an automatic cluster that has stones, a difference of at
        // least 20 and a chroma clash. The comparisons are written negated here and below so that
        // a NaN is refused rather than let through.
        if (in.manual[i] || in.stoneCounts[i] == 0 || !(before >= 20) || !disagree) continue;
        struct Candidate {
            std::string color;
            double score;
        };
        std::vector<Candidate> candidates;
        // An alternative may be as far from the source in lightness as the current colour is, and
        // at least 18 is allowed: a present gap of 10 gives 18, a gap of 30 gives 30.
        const double light_limit = std::max(std::fabs(s_lab[i].L - t_lab[i].L), 18.0);
        for (const std::string& a : allowed) {
            if (a == in.mappedHex[i]) continue;
            const CieLab al = cie_lab(cache, a);
            // The gain must be at least 5, so from a difference of 24 an alternative has to reach
            // 19 or less.
            if (!(delta_e_lab(s_lab[i], al) <= before - 5)) continue;
            if (!(std::fabs(s_lab[i].L - al.L) <= light_limit)) continue;
            const double ca = chroma_lab(al);
            // A near-grey source accepts near-grey stones and skips the hue test, since hue says
            // little at low chroma. Otherwise chroma has both a floor and a ceiling, and hue may
            // be off by 45 degrees: source chroma 12 allows 8 to 1.25 * 12 + 3 = 18.
            if (cs < 10) {
                if (!(ca < 10)) continue;
            } else if (!(ca >= 8 && ca <= 1.25 * cs + 3 && hue_difference(s_lab[i], al, profile) <= 45)) {
                continue;
            }
            candidates.push_back({a, palette_color_distance(s_lab[i], al, profile)});
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& p, const Candidate& q) {
            return cmp_scored_color({p.color, p.score}, {q.color, q.score}) < 0;
        });
        for (std::size_t c = 0; c < candidates.size() && c < kMaxAlternatives; ++c) options[i].push_back(candidates[c].color);
    }

    // At least 1, so that a layout without stones does not divide by zero.
    const double total = static_cast<double>(std::max<std::size_t>(in.stones->size(), 1));
    std::vector<BeamState> beam(1);
    for (std::size_t i = 0; i < k; ++i) {
        if (cancel_flag_set(cancel)) return std::unexpected(std::string(kFinalPoliciesCancelled));
        // The square root lifts small clusters: 25 of 100 stones weigh 0.5 and not 0.25. A cluster
        // without stones weighs 0.
        const double share = std::sqrt(static_cast<double>(in.stoneCounts[i]) / total);
        std::vector<BeamState> next;
        for (const BeamState& state : beam) {
            for (const std::string& o : options[i]) {
                BeamState ext{state.colors, 0.0, state.changes};
                ext.colors.push_back(o);
                // A partial assignment over the budget can be dropped at once, because further
                // clusters can add distinct colours but not remove one.
                if (distinct_with_retained(in.retainedColors, ext.colors) > budget) continue;
                const CieLab ol = cie_lab(cache, o);
                double penalty = 0.0;
                bool dropped = false;
                for (const ClusterContact& row : *contacts) {
                    // Rows have first < second, so cluster j already has its colour in ext.colors,
                    // and a contact is judged once, when its higher cluster is added.
                    if (row.second != i) continue;
                    const std::size_t j = row.first;
                    const std::string& cj = ext.colors[j];
                    const CieLab cl = cie_lab(cache, cj);
                    const double src = delta_e_lab(s_lab[j], s_lab[i]);
                    const double std_d = delta_e_lab(t_lab[j], t_lab[i]);
                    const double now = delta_e_lab(cl, ol);
                    // A pair that keeps both current colours is exempt from the two exclusions
                    // below, though it still pays the distance penalty.
                    if (!(cj == in.mappedHex[j] && o == in.mappedHex[i])) {
                        const double src_light = s_lab[j].L - s_lab[i].L;
                        // Merging: two clusters clearly apart in source and current colour would
                        // come too close. With a current distance of 20 the new one must reach 14;
                        // with 10, the floor of 8 applies.
                        const bool merges = src >= 18 && std_d >= 8 && now < std::max(0.7 * std_d, 8.0);
                        // Reversal: the current colours keep the source's light-dark order and the
                        // new ones would not. Source lightness 70 and 40, current 60 and 45, new
                        // 50 and 50 gives 30 * 0 <= 0, so an equal pair is excluded as well.
                        const bool reverses = std::fabs(src_light) >= 15 && (t_lab[j].L - t_lab[i].L) * src_light > 0 &&
                                              src_light * (cl.L - ol.L) <= 0;
                        if (merges || reverses) {
                            dropped = true;
                            break;
                        }
                    }
                    // The penalty grows with the gap between the new contrast and the source
                    // contrast: distances of 30 and 20 add 0.12 * 10 = 1.2.
                    penalty += 0.12 * std::fabs(now - src);
                }
                if (dropped) continue;
                const bool changed = o != in.mappedHex[i];
                // The cost adds the contact penalty, the cost so far, the weighted distance to the
                // source and 0.15 for leaving the current colour, so that a tiny gain does not
                // trigger a change. A distance of 10 at share 0.5 with a change costs 5.15 before
                // penalties.
                ext.score = (penalty + (state.score + palette_color_distance(s_lab[i], ol, profile) * share)) +
                            (changed ? 0.15 : 0.0);
                if (changed) ++ext.changes;
                next.push_back(std::move(ext));
            }
        }
        std::stable_sort(next.begin(), next.end(), [](const BeamState& p, const BeamState& q) {
            return cmp_assignment_state({p.colors, p.score, p.changes}, {q.colors, q.score, q.changes}) < 0;
        });
        if (next.size() > kBeamWidth) next.resize(kBeamWidth);
        // Manual and retained colours can use up the budget, leaving no legal extension. This
        // policy then reports a skip, while color_fidelity returns an error in the same position.
        if (next.empty()) {
            return skipped_palette_report(layout, "Manual/existing colors exceed limit or no legal palette assignment",
                                              with_stones);
        }
        beam = std::move(next);
    }

    const BeamState& best = beam.front();
    // Protection is not honoured here, in line with the false passed to read_policy_inputs: locked
    // stones follow their cluster in this policy. The two flags have to match.
    RemappedColors remapped = remap_policy_colors(in, best.colors, false);
    if (remapped.palette.size() > budget) {
        return skipped_palette_report(layout, "Retain manually edited colors rather than bypass limit", with_stones);
    }
    Json decisions = Json::array();
    for (std::size_t i = 0; i < k; ++i) {
        const std::string& x = best.colors[i];
        const CieLab xl = cie_lab(cache, x);
        const double out_chroma = chroma_lab(xl);
        Json dcs = cluster_decision(in, i, x);
        dcs["count"] = in.stoneCounts[i];
        dcs["deltaBefore"] = finite_or_null(delta_e_lab(s_lab[i], t_lab[i]));
        dcs["deltaAfter"] = finite_or_null(delta_e_lab(s_lab[i], xl));
        dcs["sourceChroma"] = finite_or_null(chroma_lab(s_lab[i]));
        dcs["outputChroma"] = finite_or_null(out_chroma);
        // Below chroma 8 the output has no meaningful hue, so the error is reported as null and
        // not as a number.
        dcs["hueErrorDegrees"] = out_chroma >= 8 ? finite_or_null(hue_difference(s_lab[i], xl, profile)) : Json(nullptr);
        dcs["reason"] = in.manual[i]                ? "Manual source choice preserved"
                        : x == in.mappedHex[i] ? "Standard retained; no jointly preferable eligible alternative"
                                                     : "Bounded palette-level improvement with hue/chroma/lightness/adjacency safeguards";
        decisions.push_back(std::move(dcs));
    }
    Json pairs = Json::array();
    for (const ClusterContact& row : *contacts) pairs.push_back(Json::array({row.first, row.second}));
    Json metrics = Json::object();
    metrics["version"] = kPaletteVersion;
    // The count has to be read before the next statement moves the change list away.
    metrics["changedStones"] = remapped.changes.size();
    metrics["changes"] = Json(std::move(remapped.changes));
    metrics["decisions"] = std::move(decisions);
    metrics["adjacencyPairs"] = std::move(pairs);
    metrics["geometryUnchanged"] = true;
    metrics["researchPalette"] = false;
    metrics["materialCalibrated"] = false;
    Json out = Json::object();
    if (with_stones) {
        std::vector<Json> stones;
        stones.reserve(remapped.colors.size());
        for (std::size_t s = 0; s < remapped.colors.size(); ++s) {
            Json copy = (*in.stones)[s];
            copy["color"] = remapped.colors[s];
            stones.push_back(std::move(copy));
        }
        out["stones"] = Json(std::move(stones));
    } else {
        *colors_out = std::move(remapped.colors);
    }
    out["palette"] = remapped.palette;
    out["metrics"] = std::move(metrics);
    return out;
}

// Stone s of the array takes colors[s] as its "color", as a copy with that member set would.
void recolor_stones_in_place(Json& stones, const std::vector<std::uint64_t>& colors) {
    // The list must not be longer than the stones array, because indexing a mutable nlohmann array
    // past its end fills it up with nulls.
    for (std::size_t s = 0; s < colors.size(); ++s) stones[s]["color"] = colors[s];
}

std::expected<Json, std::string> color_fidelity(Json layout, const Json& physical, const Json& settings,
                                                PolicyColorCache& cache, const std::atomic<bool>& cancel) {
    const Json* list = fidelity_cluster_list(layout, settings);
    const std::size_t count = list != nullptr ? list->size() : 0;
    // These cases are not failures: the layout comes back with its colours untouched and a skip
    // entry under "color60".
    if (settings.is_null() || is_string_member(settings, "mode", "single") || count < 1 || count > kMaxClusters) {
        skip_color_fidelity60(layout, "Single or unavailable bounded source identities");
        return layout;
    }
    auto read = read_policy_inputs(layout, settings, true);
    if (!read) return std::unexpected(read.error());
    const PolicyInputs& in = *read;
    const std::uint64_t budget = color_budget(settings);
    const std::vector<std::string> allowed = allowed_policy_palette(settings);
    const std::size_t k = in.clusters.size();
    std::vector<Oklab> s_lab(k);
    std::vector<Oklab> t_lab(k);
    for (std::size_t i = 0; i < k; ++i) {
        s_lab[i] = ok_lab(cache, in.sourceHex[i]);
        t_lab[i] = ok_lab(cache, in.mappedHex[i]);
    }
    const auto chroma = [](const Oklab& x) { return scaled_norm(x.a, x.b); };
    // The policy reacts to a nearly neutral source that landed on a visibly coloured stone. The
    // gap between 0.025 and 0.04 keeps borderline stones from counting as a mismatch.
    const auto mismatch = [&](std::size_t i) { return chroma(s_lab[i]) < 0.025 && chroma(t_lab[i]) > 0.04; };
    bool found = false;
    for (std::size_t i = 0; i < k && !found; ++i) {
        found = in.stoneCounts[i] > 0 && !in.manual[i] && mismatch(i);
    }
    if (!found) {
        skip_color_fidelity60(layout, "No eligible automatic neutral-family mismatch");
        return layout;
    }
    // Retained colours cannot be given up by any assignment, so a search would be pointless once
    // they alone exceed the budget.
    if (in.retainedColors.size() > budget) {
        return std::unexpected(std::string("Protected colors exceed the selected color budget. No changes applied."));
    }
    // Missing members count as 0 here, unlike in palette_relationships. If all three are 0, d is
    // 0, there are no contacts and the contact checks below have nothing to exclude.
    const double d = (number_or(member(physical, "gap"), 0.0) +
                      (number_or(member(physical, "diameter"), 0.0) + number_or(member(physical, "holeExtra"), 0.0))) *
                     1.6;
    auto contacts = count_cluster_contacts(in, d, cancel);
    if (!contacts) return std::unexpected(contacts.error());
    const double total = static_cast<double>(std::max<std::size_t>(in.stones->size(), 1));
    std::vector<double> weight(k);
    // The floor keeps a tiny cluster from vanishing in the score: 3 of 1000 stones give 0.003,
    // raised to 0.01.
    for (std::size_t i = 0; i < k; ++i) weight[i] = std::max(static_cast<double>(in.stoneCounts[i]) / total, 0.01);

    std::vector<std::vector<std::string>> options(k);
    for (std::size_t i = 0; i < k; ++i) {
        if (cancel_flag_set(cancel)) return std::unexpected(std::string(kFinalPoliciesCancelled));
        options[i].push_back(in.mappedHex[i]);
        if (in.manual[i] || in.stoneCounts[i] == 0) continue;
        fidelity(cache, in.sourceHex[i], in.mappedHex[i]);
        if (!mismatch(i)) continue;
        struct Candidate {
            std::string color;
            double score;
        };
        std::vector<Candidate> candidates;
        for (const std::string& a : allowed) {
            // Candidates must be nearly neutral. The current colour has chroma above 0.04 at this
            // point, so it fails this test and cannot enter the options twice.
            if (!(chroma(ok_lab(cache, a)) <= 0.025)) continue;
            candidates.push_back({a, fidelity(cache, in.sourceHex[i], a)});
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& p, const Candidate& q) {
            return cmp_scored_color({p.color, p.score}, {q.color, q.score}) < 0;
        });
        for (std::size_t c = 0; c < candidates.size() && c < kMaxAlternatives; ++c) options[i].push_back(candidates[c].color);
    }

    std::vector<BeamState> beam(1);
    for (std::size_t i = 0; i < k; ++i) {
        if (cancel_flag_set(cancel)) return std::unexpected(std::string(kFinalPoliciesCancelled));
        std::vector<BeamState> next;
        for (const BeamState& state : beam) {
            for (const std::string& o : options[i]) {
                BeamState ext{state.colors, 0.0, 0};
                ext.colors.push_back(o);
                if (distinct_with_retained(in.retainedColors, ext.colors) > budget) continue;
                // Clusters after i have no choice yet and stand in with their current colour, so a
                // contact can be checked from its lower cluster too.
                const auto colour_of = [&](std::size_t c) -> const std::string& {
                    if (c == i) return o;
                    if (c < i) return ext.colors[c];
                    return in.mappedHex[c];
                };
                bool dropped = false;
                for (const ClusterContact& row : *contacts) {
                    // A contact is judged at both of its clusters. Contact 1-4 is tested at
                    // cluster 1 against the current colour of 4, and again at cluster 4 against
                    // the colour picked for 1; a choice must pass both times.
                    if (row.first != i && row.second != i) continue;
                    const std::size_t j = row.first;
                    const std::size_t kk = row.second;
                    const std::string& cj = colour_of(j);
                    const std::string& ck = colour_of(kk);
                    if (cj == in.mappedHex[j] && ck == in.mappedHex[kk]) continue;
                    const Oklab p = ok_lab(cache, cj);
                    const Oklab q = ok_lab(cache, ck);
                    const double src_light = s_lab[j].L - s_lab[kk].L;
                    const bool merges = dok(s_lab[j], s_lab[kk]) > 0.08 && dok(p, q) < 0.035;
                    const bool reverses = std::fabs(src_light) > 0.08 && (t_lab[j].L - t_lab[kk].L) * src_light > 0 &&
                                          src_light * (p.L - q.L) <= 0;
                    if (merges || reverses) {
                        dropped = true;
                        break;
                    }
                }
                if (dropped) continue;
                // Unlike in the palette policy, contacts exclude states but add no cost. The
                // 0.0002 favours the current colour in near ties: at weight 0.5, a distance
                // smaller by 0.0001 saves 0.00005, which is not enough for a change.
                ext.score = (state.score + weight[i] * fidelity(cache, in.sourceHex[i], o)) +
                            (o != in.mappedHex[i] ? 0.0002 : 0.0);
                next.push_back(std::move(ext));
            }
        }
        std::stable_sort(next.begin(), next.end(), [](const BeamState& p, const BeamState& q) {
            return cmp_fidelity_state({p.colors, p.score}, {q.colors, q.score}) < 0;
        });
        if (next.size() > kBeamWidth) next.resize(kBeamWidth);
        if (next.empty()) {
            return std::unexpected(
                std::string("No assignment satisfies protected colors and the selected budget. No changes applied."));
        }
        beam = std::move(next);
    }

    const BeamState& best = beam.front();
    // Protected stones keep their colour here, matching the true passed to read_policy_inputs,
    // which put their colours among the retained ones.
    RemappedColors remapped = remap_policy_colors(in, best.colors, true);
    if (remapped.palette.size() > budget) {
        return std::unexpected(std::string("Protected stones exceed the requested color budget. No changes applied."));
    }
    Json decisions = Json::array();
    Json clusters = Json::array();
    for (std::size_t i = 0; i < k; ++i) {
        const std::string& x = best.colors[i];
        Json dcs = cluster_decision(in, i, x);
        dcs["assigned"] = in.stoneCounts[i];
        dcs["sourceLCH"] = describe(cache, in.sourceHex[i]);
        dcs["beforeLCH"] = describe(cache, in.mappedHex[i]);
        dcs["afterLCH"] = describe(cache, x);
        dcs["sourceWeight"] = member_or_null(in.clusters[i], "weight");
        dcs["weight"] = finite_or_null(weight[i]);
        dcs["scoreBefore"] = finite_or_null(fidelity(cache, in.sourceHex[i], in.mappedHex[i]));
        dcs["scoreAfter"] = finite_or_null(fidelity(cache, in.sourceHex[i], x));
        dcs["choices"] = options[i];
        decisions.push_back(std::move(dcs));
        Json cluster = in.clusters[i];
        if (!cluster.is_object()) cluster = Json::object();
        cluster["mappedHex"] = x;
        // The chosen colour is either the current one or a row of the named table. A current
        // colour without a name keeps the mappedId it had.
        if (const auto name = name_stone_color(x)) cluster["mappedId"] = std::string(*name);
        clusters.push_back(std::move(cluster));
    }
    Json edges = Json::array();
    for (const ClusterContact& row : *contacts) {
        edges.push_back(Json{{"pair", Json::array({row.first, row.second})}, {"n", row.count}});
    }
    // Taken before the change list is moved into the report below.
    const std::size_t changed = remapped.changes.size();
    // The layout is this policy's own: its stones take their new indices where they lie.
    recolor_stones_in_place(layout["stones"], remapped.colors);
    layout["palette"] = remapped.palette;
    // Indexing a missing member creates it as null, so this line covers both an absent analysis
    // and one of another type.
    if (!layout["colorAnalysis"].is_object()) layout["colorAnalysis"] = Json::object();
    layout["colorAnalysis"]["clusters"] = clusters;
    Json source_settings = settings;
    source_settings["clusters"] = std::move(clusters);
    layout["sourceColorSettings"] = std::move(source_settings);
    Json report = Json::object();
    report["version"] = kFidelityVersion;
    report["method"] = "neutral";
    report["changedStones"] = changed;
    report["changes"] = Json(std::move(remapped.changes));
    report["decisions"] = std::move(decisions);
    report["edges"] = std::move(edges);
    report["limit"] = budget;
    report["geometryUnchanged"] = true;
    report["materialCalibrated"] = false;
    layout["color60"] = std::move(report);
    return layout;
}

}  // namespace

std::expected<Json, std::string> apply_palette_relationships(const Json& layout, const Json& physical,
                                                             const Json& settings, bool enabled,
                                                             PolicyColorCache& cache, const std::atomic<bool>& cancel) {
    // Switched off, this function still returns a full report with the stones and palette as they
    // were, while merge_palette_relationships57b returns the bare layout.
    if (!enabled) return skip_palette_relationships(layout, "Off: unchanged Standard");
    try {
        return palette_relationships(layout, physical, settings, cache, cancel, nullptr);
    } catch (const PolicyFault& fault) {
        return std::unexpected(fault.text);
    }
}

void skip_color_fidelity60(Json& layout, const std::string& text) {
    // Any earlier "color60" entry is replaced as a whole; the rest of the layout stays as it is.
    layout["color60"] =
        Json{{"version", kFidelityVersion}, {"method", "neutral"}, {"skipped", text}, {"changedStones", 0U}};
}

std::expected<Json, std::string> apply_color_fidelity60(Json layout, const Json& physical, const Json& settings,
                                                        PolicyColorCache& cache, const std::atomic<bool>& cancel) {
    try {
        return color_fidelity(std::move(layout), physical, settings, cache, cancel);
    } catch (const PolicyFault& fault) {
        return std::unexpected(fault.text);
    }
}

std::expected<Json, std::string> merge_palette_relationships57b(Json layout, const Json& physical, const Json& settings,
                                                                bool enabled57b, PolicyColorCache& cache,
                                                                const std::atomic<bool>& cancel) {
    // When the policy does not apply, no "color57b" entry is written. A policy that runs and then
    // skips does leave its report there.
    if (!enabled57b || settings.is_null()) return layout;
    if (is_string_member(settings, "mode", "single")) return layout;
    // The layout is this function's own, so the policy's new colours are written into its stones
    // in place rather than copied with every stone.
    std::vector<std::uint64_t> colors;
    std::expected<Json, std::string> report;
    try {
        report = palette_relationships(layout, physical, settings, cache, cancel, &colors);
    } catch (const PolicyFault& fault) {
        return std::unexpected(fault.text);
    }
    if (!report) return std::unexpected(report.error());
    // The report is a local: its metrics are taken, not copied with their change list.
    Json metrics = nullptr;
    if (report->is_object()) {
        if (const auto it = report->find("metrics"); it != report->end()) metrics = std::move(*it);
    }
    // With no changed stone, the new indices are dropped and the layout keeps its palette, unused
    // entries and order included. Writing just one of the two would give stones wrong colours.
    const auto changed = unsigned_value(member(metrics, "changedStones"));
    if (changed && *changed > 0) {
        Json clusters = Json::array();
        if (const Json* list = layout_cluster_list(layout)) clusters = *list;
        const Json* decisions = array_member(metrics, "decisions");
        for (Json& cluster : clusters) {
            if (decisions == nullptr) break;
            const Json* id = member(cluster, "id");
            for (const Json& d : *decisions) {
                // The first decision with the cluster's id settles it and ends the inner loop,
                // whether or not the colour differs.
                if (!json_equal_or_both_absent(member(d, "id"), id)) continue;
                const Json* to = member(d, "to");
                const Json* mapped = member(cluster, "mappedHex");
                if (to != nullptr && !json_equal_or_both_absent(to, mapped) && cluster.is_object()) {
                    cluster["mappedHex"] = *to;
                    const auto name = to->is_string() ? name_stone_color(to->get_ref<const std::string&>())
                                                      : std::optional<std::string_view>();
                    // The id has to follow the new colour; a colour without a name in the table
                    // gets "custom".
                    cluster["mappedId"] = name ? std::string(*name) : std::string("custom");
                }
                break;
            }
        }
        recolor_stones_in_place(layout["stones"], colors);
        layout["palette"] = member_or_null(*report, "palette");
        if (!layout["colorAnalysis"].is_object()) layout["colorAnalysis"] = Json::object();
        layout["colorAnalysis"]["clusters"] = clusters;
        Json source_settings = settings;
        if (source_settings.is_object()) source_settings["clusters"] = std::move(clusters);
        layout["sourceColorSettings"] = std::move(source_settings);
    }
    layout["color57b"] = std::move(metrics);
    return layout;
}

namespace {

// The shared null lets callers hold a plain reference when the pointer is empty. Otherwise the
// reference points into the request and lives no longer than it.
const Json& value_or_null(const std::unique_ptr<Json>& value) {
    static const Json kNull;
    return value ? *value : kNull;
}

// The checks of a request, in order; the first failing one gives the sentence.
std::expected<ColorMathProfile, std::string> check_request(const FinalColorPolicyRequest& request) {
    struct View {
        const Json& layout;
        const Json& physical;
        const Json& settings;
    };
    const View r{value_or_null(request.layout), value_or_null(request.physical), value_or_null(request.settings)};
    const std::string_view mode = request.mode;
    const bool known_mode = mode == "color56" || mode == "color57b" || mode == "neutral60" || mode == "configured";
    // An empty layout or physical pointer reads as null and fails the object test here, which is
    // why apply_color_policies70z can dereference both after this check. Null settings are
    // accepted.
    if (request.schema != 1 || request.algorithm != "final-color-policies70z-v1" || !known_mode || !r.layout.is_object() ||
        !r.physical.is_object() || !(r.settings.is_null() || r.settings.is_object())) {
        return std::unexpected(std::string("Unsupported final-color policy contract"));
    }
    if (request.color58) return std::unexpected(std::string(kColor58Disabled));
    auto profile = requested_color_math_profile(request.mathProfile, "final-color");
    if (!profile) return std::unexpected(std::move(profile.error()));
    const Json* stones = array_member(r.layout, "stones");
    if (stones == nullptr) return std::unexpected(std::string("Missing final-color stones"));
    const Json* palette = array_member(r.layout, "palette");
    if (palette == nullptr) return std::unexpected(std::string("Missing final-color palette"));
    const std::string invalid_layout = "Invalid final-color layout";
    if (stones->size() > kMaxPolicyStones || palette->size() > kMaxPaletteEntries) return std::unexpected(invalid_layout);
    for (const Json& entry : *palette) {
        if (!read_policy_hex_color(&entry)) return std::unexpected(invalid_layout);
    }
    // After this loop each stone has an index inside the palette and finite coordinates within
    // 1200 of the origin, which the remap and the contact grid build on.
    for (const Json& stone : *stones) {
        if (!stone.is_object()) return std::unexpected(invalid_layout);
        const auto color = unsigned_value(member(stone, "color"));
        if (!color || *color >= palette->size()) return std::unexpected(invalid_layout);
        for (const char* key : {"x", "y"}) {
            const Json* v = member(stone, key);
            if (v == nullptr || !v->is_number()) return std::unexpected(invalid_layout);
            const double c = v->get<double>();
            if (!std::isfinite(c) || std::fabs(c) > kMaxCoordinate) return std::unexpected(invalid_layout);
        }
    }
    // An absent list passes, but an entry needs two readable colours and a text id. Both the
    // layout's and the settings' clusters are checked, because the fidelity policy can read
    // either.
    const auto identities_ok = [](const Json* list) {
        if (list == nullptr) return true;
        for (const Json& c : *list) {
            if (!read_policy_hex_color(member(c, "sourceHex")) || !read_policy_hex_color(member(c, "mappedHex"))) return false;
            const Json* id = member(c, "id");
            if (id == nullptr || !id->is_string()) return false;
        }
        return true;
    };
    if (!identities_ok(layout_cluster_list(r.layout)) || !identities_ok(array_member(r.settings, "clusters"))) {
        return std::unexpected(std::string("Invalid final-color source identity"));
    }
    // A limited request must name a budget from 1 to 8; a missing maxColors is refused rather than
    // replaced by the default.
    if (is_string_member(r.settings, "mode", "limited")) {
        const auto max = unsigned_value(member(r.settings, "maxColors"));
        if (!max || *max < 1 || *max > 8) return std::unexpected(std::string("Invalid final-color budget"));
    }
    // Missing or non-numeric members are judged by the same defaults the palette policy uses, so
    // an empty physical object passes.
    const double diameter = number_or(member(r.physical, "diameter"), 2.8);
    const double hole_extra = number_or(member(r.physical, "holeExtra"), 0.2);
    const double gap = number_or(member(r.physical, "gap"), 0.9);
    const bool physical_ok = std::isfinite(diameter) && std::isfinite(hole_extra) && std::isfinite(gap) &&
                             diameter >= 0.8 && diameter <= 12 && hole_extra >= 0 && hole_extra <= 2 && gap >= 0 &&
                             gap <= 10;
    if (!physical_ok) return std::unexpected(std::string("Unsupported final-color physical settings"));
    return *profile;
}

std::expected<Json, std::string> configured_sequence(Json layout, const Json& physical, const Json& settings,
                                                     const FinalColorPolicyRequest& r, PolicyColorCache& cache,
                                                     const std::atomic<bool>& cancel) {
    // A single-colour layout gets one palette entry and index 0 for its stones. The merge below
    // then returns at once, and the fidelity policy, if enabled, records a skip.
    if (is_string_member(settings, "mode", "single")) {
        for (Json& stone : layout["stones"]) stone["color"] = 0U;
        layout["palette"] = Json::array({member_or_null(settings, "singleColor")});
    }
    if (settings.is_object()) {
        // The stored settings are a copy with the layout's own clusters and a filled-in
        // foreground70d. The fidelity step further down reads its settings from this entry.
        Json copy = settings;
        if (!json_truthy(member(settings, "foreground70d"))) copy["foreground70d"] = "artwork";
        if (const Json* list = layout_cluster_list(layout)) copy["clusters"] = *list;
        layout["sourceColorSettings"] = std::move(copy);
    }
    auto merged = merge_palette_relationships57b(std::move(layout), physical, settings, r.enabled57b, cache, cancel);
    if (!merged) return merged;
    if (!r.enabled60) return merged;
    const Json* stored = member(*merged, "sourceColorSettings");
    // This must be a copy: stored points into the merged layout, which is moved away in the next
    // statement.
    const Json fidelity_settings = stored != nullptr && stored->is_object() ? *stored : settings;
    return apply_color_fidelity60(std::move(*merged), physical, fidelity_settings, cache, cancel);
}

}  // namespace

std::expected<Json, std::string> apply_color_policies70z(FinalColorPolicyRequest request, CancelFlag cancel) {
    static const std::atomic<bool> kNeverCancelled{false};
    // An empty cancel handle is replaced by a static flag that stays false, so the policies can
    // take a plain reference and need no null test.
    const std::atomic<bool>& flag = cancel ? *cancel : kNeverCancelled;
    if (cancel_flag_set(flag)) return std::unexpected(std::string(kFinalPoliciesCancelled));
    const auto profile = check_request(request);
    if (!profile) return std::unexpected(profile.error());
    // The cache is made for one request and its profile, so coordinates computed with different
    // math are not mixed.
    PolicyColorCache cache = new_policy_color_cache(*profile);
    Json layout = std::move(*request.layout);
    const Json& physical = *request.physical;
    const Json& settings = value_or_null(request.settings);
    // This mode returns a report with stones, palette and metrics and leaves the layout itself
    // alone; the other modes return the whole layout.
    if (request.mode == "color56") {
        return apply_palette_relationships(layout, physical, settings, request.enabled57b, cache, flag);
    }
    if (request.mode == "color57b") {
        return merge_palette_relationships57b(std::move(layout), physical, settings, request.enabled57b, cache, flag);
    }
    if (request.mode == "neutral60") return apply_color_fidelity60(std::move(layout), physical, settings, cache, flag);
    // check_request lets four modes through, so "configured" is what remains here.
    return configured_sequence(std::move(layout), physical, settings, request, cache, flag);
}

}  // namespace corv
