#include "artwork/local_detail.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "common/json_access.hpp"
#include "common/physical_settings.hpp"
#include "common/short_text.hpp"
#include "common/sha256.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kLocalCancelled = "Local detail preview cancelled";
constexpr std::string_view kNoLettering = "No dark lettering found in this selection";
constexpr std::string_view kBadArea = "Select a valid source area inside the design";
// Any hole of a local stone (at most 2.8 + 2 mm) fits within one cell of this size, so the 3 x 3
// cells around a centre hold every disc it can touch.
constexpr std::int64_t kLocalMinimumCellUnits = 68'000;

std::expected<void, std::string> check_local_detail_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kLocalCancelled);
    return {};
}

const json& local_member(const json& object, std::string_view key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

bool local_truthy(const json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && json_truthy(&*it);
}

// A count of pixels from a float: NaN and negative values are 0 (the conversion saturates).
std::uint64_t local_saturating_count(double v) {
    const std::int64_t n = saturating_to_i64(v);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

bool local_prefix_valid(const std::string& prefix) {
    if (prefix.size() < 5 || prefix.size() > 80 || !prefix.starts_with("s70a-")) return false;
    return std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// A pixel is dark ink when nearly opaque and darker than light grey (Rec. 709 weights, in bytes).
bool local_dark_ink(const std::uint8_t* p) {
    if (p[3] < 201) return false;
    const double luminance = (p[1] * 0.7152 + p[0] * 0.2126) + p[2] * 0.0722;
    return luminance < 220.0;
}

struct LocalDisc {
    std::int64_t x;
    std::int64_t y;
    std::int64_t r;
};

// read_stone_size_catalog looks at nothing of a stone but its `owner70a` and `size70a`, so one pass
// over a layout resolves each pair of them once (a layout has a handful of pairs).
class LocalHoleCache {
public:
    explicit LocalHoleCache(const json& model) : model_(model) {}
    std::expected<std::int64_t, std::string> hole_units(const json& stone) {
        const json* owner = nullptr;
        const json* size = nullptr;
        if (stone.is_object()) {
            if (auto it = stone.find("owner70a"); it != stone.end()) owner = &*it;
            if (auto it = stone.find("size70a"); it != stone.end()) size = &*it;
        }
        return hole_units(stone, owner, size);
    }
    // The same, with the stone's `owner70a` and `size70a` already found (null when absent).
    std::expected<std::int64_t, std::string> hole_units(const json& stone, const json* owner, const json* size) {
        if (owner == nullptr || !owner->is_string() || !stone.is_object()) return read_direct(stone);
        const bool has_size = size != nullptr;
        if (has_size && !size->is_string()) return read_direct(stone);
        const std::string_view owner_text = *owner->get_ptr<const std::string*>();
        const std::string_view size_text = has_size ? std::string_view(*size->get_ptr<const std::string*>()) : "";
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (e.has_size == has_size && same_short_text(e.owner, owner_text) && same_short_text(e.size, size_text)) {
                last_ = i;
                return e.result;
            }
        }
        last_ = entries_.size();
        entries_.push_back({std::string(owner_text), std::string(size_text), has_size, read_direct(stone)});
        return entries_.back().result;
    }
    // The hole of a stone whose owner and size are those of the last stone asked about, when that
    // one had a hole; null otherwise (hole_units answers then). Most layouts are one owner and size.
    const std::int64_t* same_as_last(const json* owner, const json* size) const {
        if (last_ >= entries_.size() || owner == nullptr || !owner->is_string()) return nullptr;
        const Entry& e = entries_[last_];
        if (!e.result || e.has_size != (size != nullptr)) return nullptr;
        if (size != nullptr && (!size->is_string() || !same_short_text(e.size, *size->get_ptr<const std::string*>())))
            return nullptr;
        if (!same_short_text(e.owner, *owner->get_ptr<const std::string*>())) return nullptr;
        return &*e.result;
    }

private:
    struct Entry {
        std::string owner;
        std::string size;
        bool has_size;
        std::expected<std::int64_t, std::string> result;
    };
    std::expected<std::int64_t, std::string> read_direct(const json& stone) const {
        auto size = read_stone_size_catalog(stone, model_);
        if (!size) return std::unexpected(std::move(size.error()));
        return size->cutting_hole_units;
    }
    const json& model_;
    std::vector<Entry> entries_;
    std::size_t last_ = 0;
};

// The members of a kept stone that the clearance pass reads, found in one walk over the object
// instead of a lookup each: with 50,000 kept stones the lookups were most of the pass.
struct KeptStoneMembers {
    const json* id = nullptr;
    const json* owner = nullptr;
    const json* size = nullptr;
    const json* x = nullptr;
    const json* y = nullptr;
};

KeptStoneMembers kept_stone_members(const json& stone) {
    KeptStoneMembers m;
    if (!stone.is_object()) return m;
    // The object's own map, walked directly: its keys told apart by length, then by a word or two.
    for (const auto& [key, value] : stone.get_ref<const json::object_t&>()) {
        const std::string_view k = key;
        switch (k.size()) {
            case 1:
                if (k[0] == 'x') m.x = &value;
                else if (k[0] == 'y') m.y = &value;
                break;
            case 5:
                if (same_short_text(k, "id70a")) m.id = &value;
                break;
            case 7:
                if (same_short_text(k, "size70a")) m.size = &value;
                break;
            case 8:
                if (same_short_text(k, "owner70a")) m.owner = &value;
                break;
            default:
                break;
        }
    }
    return m;
}

// A kept centre as layouts store it, a float of at most four decimals below 1e8 mm, converted to
// units without the calls of local_member_units, with the same answer: below 2^52 the nearest
// integer is (a + 2^52) - 2^52, as nearbyint gives it, and a non-negative sum's floor is its
// truncation. Anything else (false) takes local_member_units.
[[gnu::always_inline]] inline bool plain_centre_units(const json* v, std::int64_t& units) {
    if (v == nullptr || !v->is_number_float()) return false;
    const double a = *v->get_ptr<const double*>();
    if (!(a >= 0.0 && a < 1e8)) return false;
    const double scaled = a * 10000.0;
    const double nearest = (scaled + 0x1p52) - 0x1p52;
    if (nearest / 10000.0 != a) return false;
    units = static_cast<std::int64_t>(scaled + 0.5);
    return true;
}

std::expected<std::int64_t, std::string> local_member_units(const json* v, std::string_view key) {
    if (!is_finite_number(v)) return fail("Invalid local detail " + std::string(key));
    return local_detail_units(v->get<double>());
}

// Discs filed by square cell for the clearance pass. The kept discs sit in a dense table while
// their cells are few for their number (the frame check keeps a real layout's stones inside the
// design, so they always are); the hash holds the discs placed since, and every disc of a layout
// spread too wide for a table. Whether a centre is clear does not depend on the order discs are
// visited in.
class LocalDiscCells {
public:
    LocalDiscCells(std::vector<LocalDisc> kept, std::int64_t cell)
        : cell_(cell),
          reciprocal_(1.0 / static_cast<double>(cell)),
          magic_(cell >= 2 && cell < kWordLimit ? static_cast<std::uint64_t>((u128(1) << 64) / static_cast<std::uint64_t>(cell)) + 1
                                                : 0),
          added_(0, SaltedCellHash{draw_hash_salt()}) {
        if (kept.empty()) return;
        // A cell index never falls as its coordinate grows, so the cells' bounds are those of the
        // extreme coordinates.
        std::int64_t x0 = kept.front().x;
        std::int64_t x1 = x0;
        std::int64_t y0 = kept.front().y;
        std::int64_t y1 = y0;
        for (const LocalDisc& d : kept) {
            narrow_ = narrow_ && narrow_disc(d);
            x0 = std::min(x0, d.x);
            x1 = std::max(x1, d.x);
            y0 = std::min(y0, d.y);
            y1 = std::max(y1, d.y);
        }
        low_ = key_of(x0, y0);
        high_ = key_of(x1, y1);
        const i128 columns = i128(high_.column) - low_.column + 1;
        const i128 rows = i128(high_.row) - low_.row + 1;
        const i128 most = i128(4) * static_cast<i128>(kept.size()) + 4096;
        // Slots are kept in 32 bits while filing (a table that large would need 2^30 discs).
        if (columns > most || rows > most || columns * rows > most || columns * rows >= i128(UINT32_MAX)) {
            for (const LocalDisc& d : kept) add(d);
            return;
        }
        columns_ = static_cast<std::int64_t>(columns);
        start_.assign(static_cast<std::size_t>(columns * rows) + 1, 0);
        // Each disc's slot is found once (a cell index costs a product and its corrections).
        std::vector<std::uint32_t> slots(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            slots[i] = static_cast<std::uint32_t>(slot_of(kept[i]));
            ++start_[slots[i] + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        // The discs are put in cell order where they lie (a second table of 50,000 discs costs
        // more in fresh pages than the swaps do): each slot's next free place is filled by
        // swapping in discs until the one there belongs to it.
        std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
        for (std::size_t s = 0; s + 1 < start_.size(); ++s) {
            while (next[s] < start_[s + 1]) {
                const std::size_t t = slots[next[s]];
                if (t == s) {
                    ++next[s];
                } else {
                    const std::size_t to = next[t]++;
                    std::swap(kept[next[s]], kept[to]);
                    std::swap(slots[next[s]], slots[to]);
                }
            }
        }
        table_ = std::move(kept);
    }

    void add(const LocalDisc& disc) {
        narrow_ = narrow_ && narrow_disc(disc);
        added_[key_of(disc.x, disc.y)].push_back(disc);
    }

    // Every disc filed so far has its centre and radius in [0, 2^30): with a centre and an extra reach
    // in the same range every difference, sum and square of the clearance test fits 64 bits.
    bool narrow() const { return narrow_; }
    static bool narrow_value(std::int64_t v) { return v >= 0 && v < (std::int64_t{1} << 30); }

    // True when `clear` holds for every disc in the 3 x 3 cells around (x, y); stops at the first
    // that does not.
    template <class Clear>
    bool all_of_around(std::int64_t x, std::int64_t y, Clear&& clear) const {
        const CellKey centre = key_of(x, y);
        // The centre's own cell first: a disc that blocks it lies there more often than in any
        // other, and the answer does not depend on the order.
        static constexpr std::array<std::array<std::int64_t, 2>, 9> kOrder{
            {{0, 0}, {-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
        for (const auto& [ox, oy] : kOrder) {
            const CellKey k{centre.column + ox, centre.row + oy};
            if (!table_.empty() && k.column >= low_.column && k.column <= high_.column && k.row >= low_.row &&
                k.row <= high_.row) {
                const std::size_t s = slot(k);
                for (std::size_t i = start_[s]; i < start_[s + 1]; ++i) {
                    if (!clear(table_[i])) return false;
                }
            }
            if (added_.empty()) continue;
            const auto found = added_.find(k);
            if (found == added_.end()) continue;
            for (const LocalDisc& d : found->second) {
                if (!clear(d)) return false;
            }
        }
        return true;
    }

private:
    static bool narrow_disc(const LocalDisc& d) { return narrow_value(d.x) && narrow_value(d.y) && narrow_value(d.r); }

    // floor(v / cell) for the non-negative units every centre has. Below 2^32 for both, the high
    // word of v * (floor(2^64 / cell) + 1) is the exact quotient: the product exceeds v / cell by
    // less than v / 2^64 < 2^-32 <= 1 / cell, which never reaches the next whole number. Otherwise
    // from the reciprocal, corrected to the exact quotient (a 64-bit division per coordinate was
    // most of the filing).
    std::int64_t cell_index(std::int64_t v) const {
        if (v < 0) return floor_divide(v, cell_);
        if (magic_ != 0 && v < kWordLimit) {
            return static_cast<std::int64_t>((static_cast<u128>(static_cast<std::uint64_t>(v)) * magic_) >> 64);
        }
        std::int64_t q = static_cast<std::int64_t>(static_cast<double>(v) * reciprocal_);
        // Below 2^31 for both, every product of the corrections fits 64 bits.
        constexpr std::int64_t kNarrow = std::int64_t{1} << 31;
        if (v < kNarrow && cell_ < kNarrow && q >= 0 && q < kNarrow) {
            while (q > 0 && q * cell_ > v) --q;
            while ((q + 1) * cell_ <= v) ++q;
            return q;
        }
        while (q > 0 && i128(q) * cell_ > v) --q;
        while (i128(q + 1) * cell_ <= v) ++q;
        return q;
    }
    CellKey key_of(std::int64_t x, std::int64_t y) const { return {cell_index(x), cell_index(y)}; }
    std::size_t slot(const CellKey& k) const {
        return static_cast<std::size_t>((k.row - low_.row) * columns_ + (k.column - low_.column));
    }
    std::size_t slot_of(const LocalDisc& d) const { return slot(key_of(d.x, d.y)); }

    static constexpr std::int64_t kWordLimit = std::int64_t{1} << 32;

    std::int64_t cell_;
    double reciprocal_;
    std::uint64_t magic_;  // floor(2^64 / cell) + 1 for a cell in [2, 2^32), else 0
    CellKey low_;
    CellKey high_;
    std::int64_t columns_ = 0;
    std::vector<std::size_t> start_;
    std::vector<LocalDisc> table_;
    std::unordered_map<CellKey, std::vector<LocalDisc>, SaltedCellHash> added_;
    bool narrow_ = true;
};

// The checked settings of steps 1 to 16 that the later steps use.
struct LocalSettings {
    double frame_width = 0;
    double frame_height = 0;
    double gap = 0;
    std::int64_t gap_units = 0;
    double local_diameter = 0;
    double hole_extra = 0;
    std::string source_hash;
};

std::expected<LocalSettings, std::string> check_local_detail_request(const LocalDetailRequest& request,
                                                                     std::span<const std::uint8_t> pixels,
                                                                     const CancelFlag& cancel) {
    if (auto c = check_local_detail_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    const std::uint64_t w = request.width;
    const std::uint64_t h = request.height;
    if (w == 0 || h == 0 || w > kMaxLocalDetailPixels || h > kMaxLocalDetailPixels / w)
        return fail("Local detail source exceeds one million pixels");
    const json& points = *request.state.points;
    const json& layers = *request.state.layers;
    const json& model = *request.state.model;
    const json& options = *request.state.options;
    if (request.schema != 1 || request.algorithm != kLocalDetailAlgorithm || pixels.size() != w * h * 4 ||
        !points.is_array() || points.size() > kMaxLocalDetailPoints || !layers.is_array() || layers.empty() ||
        layers.size() > kMaxLocalDetailLayers)
        return fail("Unsupported native local detail contract");
    if (!local_prefix_valid(request.id_prefix)) return fail("Invalid local stone identity prefix");

    LocalSettings s;
    auto width = read_local_detail_number(options, "width");
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = read_local_detail_number(options, "height");
    if (!height) return std::unexpected(std::move(height.error()));
    auto gap = read_local_detail_number(options, "gap");
    if (!gap) return std::unexpected(std::move(gap.error()));
    constexpr std::string_view kFrame =
        "Local detail requires a valid frame,100% density and zero extra axis spacing";
    if (*gap > 10 || *height > 600 || *width > 600 || *width <= 0 || *height <= 0 || *gap < 0) return fail(kFrame);
    const json& density = local_member(options, "density");
    if (density.is_number() && density.get<double>() != 100.0) return fail(kFrame);
    for (std::string_view axis : {"spaceX", "spaceY"}) {
        const json& space = local_member(options, axis);
        if (space.is_number() && space.get<double>() != 0.0) return fail(kFrame);
    }
    for (double v : {*width, *height}) {
        if (auto units = local_detail_units(v); !units) return std::unexpected(std::move(units.error()));
    }
    auto gap_units = local_detail_units(*gap);
    if (!gap_units) return std::unexpected(std::move(gap_units.error()));
    s.frame_width = *width;
    s.frame_height = *height;
    s.gap = *gap;
    s.gap_units = *gap_units;

    for (const json& layer : layers) {
        const json& color = local_member(layer, "color");
        if (!color.is_string()) return fail("Invalid local detail layer");
        if (!is_hex_color(color.get_ref<const std::string&>())) return fail("Invalid local detail color");
    }
    const json& catalog = local_member(model, "catalog70s");
    if (!catalog.is_string() || catalog.get_ref<const std::string&>() != kNominalCatalog)
        return fail("Local detail requires the versioned nominal catalog; original layout retained");
    const json& image = local_member(local_member(model, "objects"), "image");
    const json& image_size = local_member(image, "size");
    if (!image_size.is_string()) return fail("No image size owner");
    auto local_diameter = local_stone_diameter(request.size);
    if (!local_diameter) return fail("Unsupported local stone size");
    s.local_diameter = *local_diameter;
    auto hole_extra = read_local_detail_number(image, "holeExtra");
    if (!hole_extra) return std::unexpected(std::move(hole_extra.error()));
    if (!(*hole_extra >= 0 && *hole_extra <= 2)) return fail("Invalid image hole allowance");
    s.hole_extra = *hole_extra;
    if (request.require_smaller) {
        const double image_diameter = local_stone_diameter(image_size.get_ref<const std::string&>()).value_or(0.0);
        if (!(s.local_diameter < image_diameter)) return fail("Choose a smaller local size or use enlargement only");
    }
    if (auto valid = validate_local_detail_state(points, layers, model, options, cancel); !valid)
        return std::unexpected(std::move(valid.error()));

    const auto& [rx, ry, rw, rh] = request.region;
    const bool region_ok = std::isfinite(rx) && std::isfinite(ry) && std::isfinite(rw) && std::isfinite(rh) &&
                           rw > 0 && rh > 0 && rx >= 0 && ry >= 0 && rx + rw <= s.frame_width &&
                           ry + rh <= s.frame_height;
    if (!region_ok || !std::isfinite(request.scale) || request.scale < 1 || request.scale > 3 ||
        !std::isfinite(request.offset_x) || !std::isfinite(request.offset_y))
        return fail(kBadArea);

    s.source_hash = sha256_hex(pixels);

    if (request.previous) {
        const json& previous = *request.previous;
        const json& algorithm = local_member(previous, "algorithm");
        const json& hash = local_member(previous, "sourceHash");
        const json& pw = local_member(previous, "pixelWidth");
        const json& ph = local_member(previous, "pixelHeight");
        const json& fw = local_member(previous, "frameWidth");
        const json& fh = local_member(previous, "frameHeight");
        auto same_count = [](const json& v, std::uint64_t n) {
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() == n;
            if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) == n;
            return false;
        };
        const bool same = algorithm.is_string() && algorithm.get_ref<const std::string&>() == kLocalDetailAlgorithm &&
                          hash.is_string() && hash.get_ref<const std::string&>() == s.source_hash &&
                          same_count(pw, w) && same_count(ph, h) && fw.is_number() &&
                          fw.get<double>() == s.frame_width && fh.is_number() && fh.get<double>() == s.frame_height;
        if (!same) return fail("Saved local detail source/frame identity is stale; undo or reset the repair");
        const json& saved = local_member(previous, "region");
        if (!saved.is_array()) return fail("Invalid saved local region");
        bool one_area = saved.size() == 4;
        for (std::size_t i = 0; one_area && i < 4; ++i) {
            one_area = saved[i].is_number() && std::fabs(saved[i].get<double>() - request.region[i]) <= 0.0001;
        }
        if (!one_area) return fail("This checkpoint supports one repair area; undo before selecting another");
    }
    return s;
}

}  // namespace

std::expected<double, std::string> read_local_detail_number(const json& object, std::string_view key) {
    const json& v = local_member(object, key);
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return d;
    }
    return fail("Invalid local detail " + std::string(key));
}

std::expected<std::int64_t, std::string> local_detail_units(double v) {
    // 1e14 mm is far beyond any frame; the bound only keeps the product inside 64 bits.
    if (!std::isfinite(v) || v < 0 || v > 1e14 || !on_4_decimal_grid(v))
        return fail("Local detail physical settings require at most four decimal places");
    return static_cast<std::int64_t>(std::floor(v * 10'000.0 + 0.5));
}

std::optional<double> local_stone_diameter(std::string_view size) {
    if (size == "SS3") return 1.4;
    if (size == "SS4") return 1.6;
    if (size == "SS5") return 1.8;
    if (size == "SS6") return 2.0;
    if (size == "SS10") return 2.8;
    return std::nullopt;
}

std::expected<void, std::string> validate_local_detail_state(const json& points, const json& layers,
                                                             const json& model, const json& options,
                                                             const CancelFlag& cancel) {
    json object = json::object();
    object["schema"] = 1;
    object["algorithm"] = std::string(kRadiusAlgorithm);
    object["operation"] = "inspect";
    object["points"] = points;
    object["layers"] = layers;
    object["model"] = model;
    object["options"] = options;
    auto request = read_radius_request(object);
    if (!request) return std::unexpected(std::move(request.error()));
    auto report = run_mixed_size_validation(*request, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json& pass = local_member(*report, "pass");
    if (!(pass.is_boolean() && pass.get<bool>()))
        return fail("Local detail layout does not meet the selected mixed-radius clearance/frame");
    return {};
}

json assess_local_readability(double ink_height, double hole_diameter, double gap) {
    const double spacing = effective_stone_gap(gap, hole_diameter);
    const double pitches = ink_height / (hole_diameter + spacing);
    json advisory = json::object();
    advisory["sourceInkHeightMM"] = finite_or_null(ink_height);
    advisory["verticalStonePitches"] = finite_or_null(pitches);
    advisory["qualityWarning"] =
        pitches < 3 ? json("The selected lettering is less than three stone pitches high. It may remain unreadable. "
                           "Try greater enlargement, a larger design or a smaller stone, and inspect every letter.")
                    : json(nullptr);
    advisory["qualityDiagnostic"] = "physical-resolution-advisory-v1";
    advisory["notAReadabilityGuarantee"] = true;
    return advisory;
}

bool any_layer_hidden(const json& layers) {
    for (const json& layer : layers) {
        if (layer_is_hidden(layer)) return true;
    }
    return false;
}

std::optional<std::size_t> find_black_layer(const json& layers) {
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const json& color = local_member(layers[i], "color");
        if (!color.is_string()) continue;
        const std::string& text = color.get_ref<const std::string&>();
        // "#000000" has no letters, so ignoring ASCII case changes nothing.
        if (text == "#000000") return i;
    }
    return std::nullopt;
}

std::unordered_set<std::string> collect_point_ids(const json& points) {
    std::unordered_set<std::string> ids;
    for (const json& point : points) {
        const json& id = local_member(point, "id70a");
        if (id.is_string()) ids.insert(id.get<std::string>());
    }
    return ids;
}

std::expected<LocalInkMask, std::string> build_local_ink_mask(const LocalMaskGeometry& g,
                                                               std::span<const std::uint8_t> pixels,
                                                               const CancelFlag& cancel) {
    const std::uint64_t W = g.width;
    const std::uint64_t H = g.height;
    const double Fw = g.frame_width;
    const double Fh = g.frame_height;
    const auto& [x, y, w, h] = g.region;
    const auto& [dx, dy, dw, dh] = g.destination;
    LocalInkMask out;
    out.mask.assign(static_cast<std::size_t>(W * H), 0);
    out.lowest_row = H;
    const std::uint64_t c0 = local_saturating_count(std::floor(dx * static_cast<double>(W) / Fw));
    const std::uint64_t c1 = std::min(W, local_saturating_count(std::ceil((dx + dw) * static_cast<double>(W) / Fw)));
    const std::uint64_t r0 = local_saturating_count(std::floor(dy * static_cast<double>(H) / Fh));
    const std::uint64_t r1 = std::min(H, local_saturating_count(std::ceil((dy + dh) * static_cast<double>(H) / Fh)));
    if (r0 >= r1) return fail(kNoLettering);
    if (c0 >= c1) {
        for (std::uint64_t r = r0; r < r1; ++r) {
            if (auto c = check_local_detail_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
        }
        return fail(kNoLettering);
    }
    // The source column of a destination column depends on the column alone (and the row on the
    // row), so both are computed once per line instead of once per pixel.
    constexpr std::int64_t kNoSource = -1;
    std::vector<std::int64_t> source_column(static_cast<std::size_t>(c1 - c0));
    std::vector<std::uint8_t> column_outside(static_cast<std::size_t>(c1 - c0));
    for (std::uint64_t j = c0; j < c1; ++j) {
        const double px = ((static_cast<double>(j) + 0.5) * Fw) / static_cast<double>(W);
        const std::int64_t sx = saturating_to_i64(std::floor(((px - dx) / g.scale + x) * static_cast<double>(W) / Fw));
        source_column[j - c0] = (sx >= 0 && static_cast<std::uint64_t>(sx) < W) ? sx : kNoSource;
        column_outside[j - c0] = (px < x || px > x + w) ? 1 : 0;
    }
    const std::uint8_t* data = pixels.data();
    for (std::uint64_t r = r0; r < r1; ++r) {
        if (auto c = check_local_detail_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
        const double py = ((static_cast<double>(r) + 0.5) * Fh) / static_cast<double>(H);
        const std::int64_t sy = saturating_to_i64(std::floor(((py - dy) / g.scale + y) * static_cast<double>(H) / Fh));
        if (sy < 0 || static_cast<std::uint64_t>(sy) >= H) continue;
        const bool row_outside = py < y || py > y + h;
        const std::uint8_t* source_row = data + static_cast<std::size_t>(sy) * W * 4;
        const std::uint8_t* own_row = data + static_cast<std::size_t>(r) * W * 4;
        std::uint8_t* mask_row = out.mask.data() + static_cast<std::size_t>(r) * W;
        bool row_has_ink = false;
        for (std::uint64_t j = c0; j < c1; ++j) {
            const std::int64_t sx = source_column[j - c0];
            if (sx == kNoSource) continue;
            const std::uint8_t* p = source_row + static_cast<std::size_t>(sx) * 4;
            if (!local_dark_ink(p)) continue;
            ++out.ink;
            const std::uint8_t hi = std::max({p[0], p[1], p[2]});
            const std::uint8_t lo = std::min({p[0], p[1], p[2]});
            if (hi - lo >= 36) ++out.colored;
            mask_row[j] = 1;
            row_has_ink = true;
            if ((row_outside || column_outside[j - c0]) && local_dark_ink(own_row + j * 4)) ++out.crossing;
        }
        if (row_has_ink) {
            out.lowest_row = std::min(out.lowest_row, r);
            out.highest_row = std::max(out.highest_row, r);
        }
    }
    return out;
}

std::expected<LocalPlacement, std::string> place_local_stones(const LocalPlacementInput& input,
                                                              const CancelFlag& cancel) {
    const json& kept = *input.kept;
    // A new identity is the prefix, "-" and a count, distinct from every other new one: only kept
    // identities of that form can collide, so only those are collected.
    const std::string prefix = std::string(input.id_prefix) + "-";
    std::unordered_set<std::string> ids;
    // Every kept stone is read in one walk; the first refused hole is still reported before the
    // first refused centre, whichever stone comes first, as when all holes are read before any
    // centre (the cell size needs the widest hole before anything is filed).
    LocalHoleCache holes(*input.model);
    std::vector<LocalDisc> kept_discs;
    kept_discs.reserve(kept.size());
    std::int64_t widest = kLocalMinimumCellUnits;
    std::optional<std::string> hole_refusal;
    std::optional<std::string> centre_refusal;
    auto read_kept_stone = [&](const json& stone) {
        const KeptStoneMembers m = kept_stone_members(stone);
        if (m.id != nullptr && m.id->is_string() && m.id->get_ptr<const std::string*>()->starts_with(prefix))
            ids.insert(m.id->get<std::string>());
        if (hole_refusal) return;
        std::int64_t hole = 0;
        if (const std::int64_t* known = holes.same_as_last(m.owner, m.size)) {
            hole = *known;
        } else {
            auto found = holes.hole_units(stone, m.owner, m.size);
            if (!found) {
                hole_refusal = std::move(found.error());
                return;
            }
            hole = *found;
        }
        widest = std::max(widest, hole);
        if (centre_refusal) return;
        std::int64_t plain_x = 0;
        std::int64_t plain_y = 0;
        if (plain_centre_units(m.x, plain_x) && plain_centre_units(m.y, plain_y)) {
            kept_discs.push_back(LocalDisc{plain_x, plain_y, hole / 2});
            return;
        }
        // x is read and converted before y, as for any other centre.
        auto x = local_member_units(m.x, "x");
        auto y = x ? local_member_units(m.y, "y") : std::expected<std::int64_t, std::string>(0);
        if (!x || !y) {
            centre_refusal = std::move(!x ? x.error() : y.error());
            return;
        }
        kept_discs.push_back(LocalDisc{*x, *y, hole / 2});
    };
    // A layout's stones are an array: its elements are walked directly, not through the value's
    // own iterator.
    if (const auto* stones = kept.get_ptr<const json::array_t*>()) {
        // The walk waits on memory: 50,000 stones are some 30 MB of map headers, member nodes and
        // texts, more than the cache holds. Each stone's map header is asked for 32 stones ahead
        // and, once it has come, the lines from its first member node on 16 stones ahead (a
        // layout's members lie one after another from there).
        constexpr std::size_t kHeaderAhead = 32;
        constexpr std::size_t kMembersAhead = 16;
        constexpr int kMemberLines = 6;
        const std::size_t n = stones->size();
        const json* base = stones->data();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kHeaderAhead < n) {
                if (const auto* object = base[i + kHeaderAhead].get_ptr<const json::object_t*>()) __builtin_prefetch(object);
            }
            if (i + kMembersAhead < n) {
                const auto* object = base[i + kMembersAhead].get_ptr<const json::object_t*>();
                if (object != nullptr && !object->empty()) {
                    const auto* first = reinterpret_cast<const char*>(&*object->begin());
                    for (int line = 0; line < kMemberLines; ++line) __builtin_prefetch(first + 64 * line);
                }
            }
            read_kept_stone(base[i]);
        }
    } else {
        for (const json& stone : kept) read_kept_stone(stone);
    }
    if (hole_refusal) return std::unexpected(std::move(*hole_refusal));
    if (centre_refusal) return std::unexpected(std::move(*centre_refusal));
    const std::int64_t cell = widest + input.gap_units;
    LocalDiscCells cells(std::move(kept_discs), cell);
    const json& generated = *input.generated;
    if (!generated.is_array()) return fail("Incomplete native local centerline");
    LocalPlacement out;
    for (const json& point : generated) {
        if (auto c = check_local_detail_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
        std::int64_t X = 0;
        std::int64_t Y = 0;
        // A centre of two plain decimals, as the generator writes them, is converted inline; anything
        // else takes the checks one by one, in their order.
        if (const StoneCentreMembers m = stone_centre_members(point);
            !plain_centre_units(m.x, X) || !plain_centre_units(m.y, Y)) {
            auto x = read_local_detail_number(point, "x");
            if (!x) return std::unexpected(std::move(x.error()));
            auto y = read_local_detail_number(point, "y");
            if (!y) return std::unexpected(std::move(y.error()));
            auto xu = local_detail_units(*x);
            if (!xu) return std::unexpected(std::move(xu.error()));
            auto yu = local_detail_units(*y);
            if (!yu) return std::unexpected(std::move(yu.error()));
            X = *xu;
            Y = *yu;
        }
        const std::int64_t reach_extra = input.hole_radius_units + input.gap_units;
        const bool narrow = cells.narrow() && LocalDiscCells::narrow_value(X) && LocalDiscCells::narrow_value(Y) &&
                            LocalDiscCells::narrow_value(reach_extra);
        const bool blocked = narrow ? !cells.all_of_around(X, Y, [&](const LocalDisc& d) {
            const std::int64_t ddx = X - d.x;
            const std::int64_t ddy = Y - d.y;
            const std::int64_t reach = d.r + reach_extra;
            return ddx * ddx + ddy * ddy >= reach * reach;
        }) : !cells.all_of_around(X, Y, [&](const LocalDisc& d) {
            const i128 ddx = static_cast<i128>(X) - d.x;
            const i128 ddy = static_cast<i128>(Y) - d.y;
            const i128 reach = static_cast<i128>(d.r) + reach_extra;
            // Below 2^31 each square fits 62 bits and their sum 63: the same test in 64 bits.
            constexpr i128 kNarrow = i128(1) << 31;
            if (ddx > -kNarrow && ddx < kNarrow && ddy > -kNarrow && ddy < kNarrow && reach >= 0 && reach < kNarrow) {
                const auto nx = static_cast<std::int64_t>(ddx);
                const auto ny = static_cast<std::int64_t>(ddy);
                const auto nr = static_cast<std::int64_t>(reach);
                return nx * nx + ny * ny >= nr * nr;
            }
            return ddx * ddx + ddy * ddy >= reach * reach;
        });
        if (blocked) {
            ++out.blocked;
            continue;
        }
        std::string id = prefix + std::to_string(out.stones.size());
        if (!ids.insert(id).second) return fail("Local stone identity collision; preview again");
        json stone = json::object();
        stone["x"] = point.at("x");
        stone["y"] = point.at("y");
        stone["color"] = input.black_layer;
        stone["owner70a"] = "image";
        stone["size70a"] = std::string(input.size);
        stone["id70a"] = std::move(id);
        stone["localDetailL02"] = true;
        out.stones.push_back(std::move(stone));
        cells.add(LocalDisc{X, Y, input.hole_radius_units});
    }
    return out;
}

std::expected<json, std::string> regenerate_local_detail(const LocalDetailRequest& request,
                                                         std::span<const std::uint8_t> pixels,
                                                         const CancelFlag& cancel,
                                                         const StrokeCenterGenerator& generator) {
    // Steps 1 to 16: the request, the physical settings, the model, the current layout, the recipe.
    auto settings = check_local_detail_request(request, pixels, cancel);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const LocalSettings& s = *settings;
    const json& points = *request.state.points;
    const auto& [x, y, w, h] = request.region;
    const double scale = request.scale;

    // Step 17: the area enlarged about its centre, then shifted.
    const double dw = w * scale;
    const double dh = h * scale;
    const double dx = ((w * 0.5 + x) + request.offset_x) - (scale * w) * 0.5;
    const double dy = ((h * 0.5 + y) + request.offset_y) - (scale * h) * 0.5;
    if (dx < 0 || dy < 0 || dx + dw > s.frame_width + 0.00000001 || dy + dh > s.frame_height + 0.00000001)
        return fail("Enlarged region exceeds the design border; move inward or reduce enlargement");

    // Step 18: the stones of the area are replaced, every other stone is kept as it is. Stones of an
    // earlier repair always belong to the repair.
    json kept = json::array();
    std::uint64_t removed = 0;
    for (const json& stone : points) {
        auto sx = read_local_detail_number(stone, "x");
        if (!sx) return std::unexpected(std::move(sx.error()));
        auto sy = read_local_detail_number(stone, "y");
        if (!sy) return std::unexpected(std::move(sy.error()));
        const bool repaired = local_truthy(stone, "localDetailL02");
        const bool inside = *sx >= x && *sx <= x + w && *sy >= y && *sy <= y + h;
        if (!inside && !repaired) {
            kept.push_back(stone);
            continue;
        }
        const json& owner = local_member(stone, "owner70a");
        if (is_protected_stone(stone) || local_truthy(stone, "perStoneManual59") || local_truthy(stone, "text65") ||
            !owner.is_string() || owner.get_ref<const std::string&>() != "image")
            return fail("Selected area contains protected, manually edited or text-owned stones; nothing changed");
        if (repaired && !request.previous) return fail("Missing local detail recipe; no regeneration allowed");
        ++removed;
    }

    // Step 19: the ink mask of the enlarged lettering.
    const std::uint64_t W = request.width;
    const std::uint64_t H = request.height;
    LocalMaskGeometry geometry{W, H, s.frame_width, s.frame_height, request.region, {dx, dy, dw, dh}, scale};
    auto ink = build_local_ink_mask(geometry, pixels, cancel);
    if (!ink) return std::unexpected(std::move(ink.error()));
    if (ink->ink == 0) return fail(kNoLettering);
    if (static_cast<double>(ink->colored) / static_cast<double>(ink->ink) > 0.1)
        return fail("This repair version supports dark lettering; choose the text rather than colored artwork");
    if (ink->crossing > 0) return fail("Enlarged source letters cross neighboring artwork; move or reduce enlargement");

    // Step 20: centres along the lettering's centre lines.
    if (!generator) return fail("Native local centerline generator unavailable");
    StrokeCenterRequest stroke;
    stroke.width = W;
    stroke.height = H;
    stroke.mask = ink->mask;
    stroke.size = request.size;
    stroke.physical = {s.frame_width, s.frame_height, s.local_diameter, s.hole_extra, s.gap, 100, 0, 0};
    auto centres = generator(stroke, cancel);
    if (!centres) return std::unexpected(std::move(centres.error()));

    // Steps 21 and 22: the layers, with a black layer for the new stones.
    json layers = *request.state.layers;
    if (any_layer_hidden(layers)) return fail("Unhide layers before applying a local source repair");
    std::size_t black = 0;
    if (auto found = find_black_layer(layers)) {
        black = *found;
    } else {
        if (layers.size() >= 8) return fail("Eight colors are already in use; free one color before adding black detail");
        json layer = json::object();
        layer["color"] = "#000000";
        layer["hidden"] = false;
        layers.push_back(std::move(layer));
        black = layers.size() - 1;
    }

    // Step 24: the local hole, whose radius must stay on the 0.0001 mm grid.
    auto diameter_units = local_detail_units(s.local_diameter);
    if (!diameter_units) return std::unexpected(std::move(diameter_units.error()));
    auto extra_units = local_detail_units(s.hole_extra);
    if (!extra_units) return std::unexpected(std::move(extra_units.error()));
    const std::int64_t hole_units = *diameter_units + *extra_units;
    if (hole_units % 2 != 0) return fail("Local hole radius exceeds supported decimal precision");

    // Steps 23, 25 to 28: the clearance pass.
    const json& model = *request.state.model;
    const json& generated = local_member(*centres, "points");
    LocalPlacementInput placement_input{&kept, &generated, &model, hole_units / 2, s.gap_units,
                                        request.size, request.id_prefix, black};
    auto placement = place_local_stones(placement_input, cancel);
    if (!placement) return std::unexpected(std::move(placement.error()));
    if (placement->stones.empty()) return fail("No safe local stones fit; original layout retained");

    // Step 29: the new layout must pass as a whole.
    const std::size_t kept_count = kept.size();
    json new_points = std::move(kept);
    for (json& stone : placement->stones) new_points.push_back(std::move(stone));
    const json& options = *request.state.options;
    if (auto valid = validate_local_detail_state(new_points, layers, model, options, cancel); !valid)
        return std::unexpected(std::move(valid.error()));

    // Steps 30 to 32: the recipe, the advisory and the result.
    const json destination = json::array({finite_or_null(dx), finite_or_null(dy),
                                          finite_or_null(dw), finite_or_null(dh)});
    json recipe = json::object();
    recipe["algorithm"] = std::string(kLocalDetailAlgorithm);
    recipe["region"] = json::array({x, y, w, h});
    recipe["scale"] = scale;
    recipe["offsetX"] = request.offset_x;
    recipe["offsetY"] = request.offset_y;
    recipe["size"] = request.size;
    recipe["holeExtra"] = s.hole_extra;
    recipe["sourceHash"] = s.source_hash;
    recipe["pixelWidth"] = W;
    recipe["pixelHeight"] = H;
    recipe["frameWidth"] = s.frame_width;
    recipe["frameHeight"] = s.frame_height;
    recipe["gap"] = s.gap;
    recipe["destination"] = destination;

    const double ink_height =
        s.frame_height * static_cast<double>(ink->highest_row - ink->lowest_row + 1) / static_cast<double>(H);
    const double hole_mm = static_cast<double>(hole_units) / 10'000.0;
    json report = json::object();
    report["resolution"] = assess_local_readability(ink_height, hole_mm, s.gap);
    report["keptExact"] = kept_count;
    report["removed"] = removed;
    report["placed"] = new_points.size() - kept_count;
    report["blockedByNeighbors"] = placement->blocked;
    report["sourceInkPixels"] = ink->ink;
    const json& coverage = local_member(local_member(*centres, "metrics"), "centerlineCoverage");
    report["centerlineCoverage"] =
        coverage.is_number() ? finite_or_null(coverage.get<double>()) : coverage;
    report["holeDiameterMM"] = hole_mm;
    report["gapMM"] = s.gap;
    report["destination"] = destination;

    if (auto c = check_local_detail_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    json result = json::object();
    result["schema"] = 1;
    result["algorithm"] = std::string(kLocalDetailAlgorithm);
    result["points"] = std::move(new_points);
    result["layers"] = std::move(layers);
    result["model"] = model;
    result["recipe"] = std::move(recipe);
    result["report"] = std::move(report);
    result["nativeOnly"] = true;
    return result;
}

std::expected<json, std::string> run_local_detail_l02(TakenUpload taken, std::uint64_t job_id,
                                                      const MonotonicClock& clock,
                                                      const StrokeCenterGenerator& generator) {
    const auto* request = std::any_cast<LocalDetailRequest>(&taken.upload.declaration);
    if (request == nullptr) return fail("Unsupported native local detail contract");
    const MonotonicInstant start = clock();
    auto result = regenerate_local_detail(*request, taken.upload.bytes, taken.cancel, generator);
    if (!result) return std::unexpected(std::move(result.error()));
    const double ms = std::chrono::duration<double, std::milli>(elapsed_since(start, clock())).count();
    json packet = json::object();
    packet["schema"] = 1;
    packet["jobId"] = job_id;
    packet["algorithm"] = std::string(kLocalDetailAlgorithm);
    packet["nativeMS"] = finite_or_null(ms);
    packet["result"] = std::move(*result);
    return packet;
}

}  // namespace corv
