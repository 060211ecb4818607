#include "editing/manual_workflow.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "color/named_stone_colors.hpp"
#include "color/text_composition_limits.hpp"
#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/field_storage.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/json_reader.hpp"
#include "common/number_text.hpp"
#include "common/scoped_workers.hpp"
#include "common/short_text.hpp"
#include "common/stone_protection.hpp"
#include "common/undefined_marker.hpp"
#include "common/word_finalizer.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"
#include "studio/manual_entries.hpp"

namespace corv {

using json = nlohmann::json;
using Token = std::optional<std::string_view>;

namespace {

// ---------------------------------------------------------------------------------------------
// Readers

// Any value, as plain JSON (compact byte arrays expanded), owned by the request.
std::expected<std::unique_ptr<json>, std::string> read_owned_json(const json& v, RepeatCursor) {
    return std::make_unique<json>(expand_byte_arrays(v));
}

std::expected<std::unique_ptr<json>, std::string> read_owned_sequence(const json& v, RepeatCursor) {
    if (!json_is_array(v)) return std::unexpected(invalid_type(v, "a sequence"));
    return std::make_unique<json>(expand_byte_arrays(v));
}

using PR = ManualPreserveRequest;
using WR = ManualWorkflowRequest;

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<PR, 10> kPreserveRecord{"Request",
                                         {
                                             field<&PR::schema, read_u32>("schema"),
                                             field<&PR::algorithm, read_string>("algorithm"),
                                             field<&PR::result, read_owned_json>("result"),
                                             field<&PR::old_points, read_owned_sequence>("oldPoints"),
                                             field<&PR::old_layers, read_owned_sequence>("oldLayers"),
                                             field<&PR::cfg, read_owned_json>("cfg"),
                                             field<&PR::old_cfg, read_owned_json>("oldCfg"),
                                             field<&PR::options, read_style_physical>("options"),
                                             field<&PR::same_source, read_bool>("sameSource"),
                                             field<&PR::undefined_token, read_optional_string>("undefinedToken",
                                                                                              false),
                                         },
                                         9};

std::expected<PR, std::string> read_core(const json& v, RepeatCursor at) { return kPreserveRecord.read(v, at); }

const RecordDecl<WR, 7> kWorkflowRecord{"Workflow",
                                        {
                                            field<&WR::schema, read_u32>("schema"),
                                            field<&WR::algorithm, read_string>("algorithm"),
                                            field<&WR::core, read_core>("core"),
                                            field<&WR::current_cfg, read_owned_json>("currentCfg"),
                                            field<&WR::cap, read_u64>("cap"),
                                            field<&WR::has_text, read_bool>("hasText"),
                                            field<&WR::prepared, read_owned_sequence>("prepared"),
                                        }};

constexpr std::string_view kUnsupportedCoordinate = "Unsupported manual coordinate";
constexpr std::string_view kPreserveCancelled = "Manual preservation cancelled";

void ensure_value(std::unique_ptr<json>& p) {
    if (!p) p = std::make_unique<json>();
}

// Exact place of a stone: both coordinates as doubles, negative zero taken as zero. Two stones share
// a place exactly when their doubles are equal.
struct PlaceKey {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    bool operator==(const PlaceKey&) const = default;
};
// The places of the carried stones, each with the last new stone found there. It is built from the
// carried stones, as a rule a small share of the layout, and filled by one pass over the new
// stones' places: a table of every new stone (megabytes, one random access each) cost more in cache
// misses than the rest of the matching. Open addressing over a power-of-two table.
//
// Nearly every new stone is offered in vain, so a bit per sixteen slots (a few kilobytes, never
// evicted) answers most offers before the probe, whose outcome the processor cannot foretell.
class CarriedPlaces {
public:
    explicit CarriedPlaces(std::size_t count)
        : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * count))), filter_(slots_.size() / 4) {}
    void want(const PlaceKey& key) {
        const std::uint64_t h = hash_of(key);
        filter_[filter_word(h)] |= filter_bit(h);
        Slot& slot = slots_[slot_of(key, h)];
        slot.key = key;
        slot.used = true;
    }
    // A new stone at `key`; a later one at the same place replaces an earlier one.
    void offer(const PlaceKey& key, std::uint32_t position) {
        const std::uint64_t h = hash_of(key);
        if ((filter_[filter_word(h)] & filter_bit(h)) == 0) return;
        Slot& slot = slots_[slot_of(key, h)];
        if (!slot.used) return;
        slot.position = position;
        slot.found = true;
    }
    std::optional<std::size_t> find(const PlaceKey& key) const {
        const Slot& slot = slots_[slot_of(key, hash_of(key))];
        if (!slot.found) return std::nullopt;
        return slot.position;
    }

private:
    struct Slot {
        PlaceKey key;
        std::uint32_t position = 0;
        bool used = false;
        bool found = false;
    };
    // The doubles of a lattice share long runs of their low mantissa bits, so both words are mixed
    // through every bit before the low bits pick the slot: a weaker mix gave probe runs of dozens
    // of slots.
    static std::uint64_t hash_of(const PlaceKey& key) {
        return finalize_word_33(key.x ^ std::rotl(key.y, 29) * 0x9E3779B97F4A7C15ull);
    }
    // The filter reads the high bits, the slots the low ones.
    std::size_t filter_word(std::uint64_t h) const { return static_cast<std::size_t>(h >> 40) & (filter_.size() - 1); }
    static std::uint64_t filter_bit(std::uint64_t h) { return std::uint64_t{1} << ((h >> 34) & 63); }
    // The slot holding `key`, or the empty slot where it belongs (the table is never more than
    // half full).
    std::size_t slot_of(const PlaceKey& key, std::uint64_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            if (!slots_[i].used || slots_[i].key == key) return i;
        }
    }
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> filter_;  // 16 bits a slot
};

// Whether two scalar values are held alike: the same kind and the same bits (objects and arrays
// never are). Writing one over the other would change nothing.
bool same_scalar(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return a.get_ref<const json::boolean_t&>() == b.get_ref<const json::boolean_t&>();
        case json::value_t::number_integer:
            return a.get_ref<const json::number_integer_t&>() == b.get_ref<const json::number_integer_t&>();
        case json::value_t::number_unsigned:
            return a.get_ref<const json::number_unsigned_t&>() == b.get_ref<const json::number_unsigned_t&>();
        case json::value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get_ref<const json::number_float_t&>()) ==
                   std::bit_cast<std::uint64_t>(b.get_ref<const json::number_float_t&>());
        case json::value_t::string:
            return a.get_ref<const json::string_t&>() == b.get_ref<const json::string_t&>();
        default:
            return false;
    }
}

// Copies every member of `from` over `into`: one walk over both in name order (the order they are
// held in), each value written only where it differs from the one in place. A carried stone and
// the new stone at its place share most of their members.
void copy_members_over(json::object_t& into, const json::object_t& from) {
    auto at = into.begin();
    for (const auto& [name, value] : from) {
        while (at != into.end() && at->first < name) ++at;
        if (at != into.end() && at->first == name) {
            if (!same_scalar(at->second, value)) at->second = value;
            ++at;
        } else {
            at = std::next(into.emplace_hint(at, name, value));
        }
    }
}

// Whether a number is a coordinate of a stone's place: finite and within 1200 mm, as the exact
// check reads it (the comparison is false for NaN and both infinities).
bool place_coordinate_holds(double v) { return std::fabs(v) <= 1200.0; }

std::optional<double> centre_coordinate(const json* v) {
    const auto number = number_value(v);
    if (!number || !place_coordinate_holds(*number)) return std::nullopt;
    return number;
}

std::optional<std::uint64_t> place_coordinate(const json* v) {
    const auto number = centre_coordinate(v);
    if (!number) return std::nullopt;
    const double d = *number == 0.0 ? 0.0 : *number;
    return std::bit_cast<std::uint64_t>(d);
}

// The place of a centre whose coordinates place_coordinate accepted.
PlaceKey place_key(const StoneCentre& c) {
    return PlaceKey{std::bit_cast<std::uint64_t>(c.x == 0.0 ? 0.0 : c.x), std::bit_cast<std::uint64_t>(c.y == 0.0 ? 0.0 : c.y)};
}

struct ColorValue;

// What the workflow and the preservation read of one previous stone. The previous layout is up to
// 50,000 stone objects, each a tree of member nodes spread over the heap, and walking it costs far
// more in cache misses than in instructions: each stone's members are walked once, into this
// record, and every later step (the colour refresh, the lettering removal, the decision to carry,
// the protection rule) reads the records instead.
struct OldStone {
    const json* stone = nullptr;  // the stone itself: a carried stone copies its members
    const json* source_color_id = nullptr;
    const json* automatic = nullptr;  // `autoColor70`
    const ColorValue* automatic_color = nullptr;  // what the settings give its `sourceColorId`
    PlaceKey key;
    std::uint64_t layer = 0;  // the stone's `color` as an index, when `has_layer`; the refresh moves it
    bool is_object = false;
    bool has_key = false;  // `key` holds a valid exact place
    bool has_layer = false;
    bool per_stone_manual = false;  // `perStoneManual59` truthy
    bool lettering = false;         // `text65` truthy
    bool protected_stone = false;   // the protection rule, on the stone with its markers resolved
    bool automatic_truthy = false;  // `autoColor70` truthy: only such a stone's colour may be refreshed
};

// Storage of the records, which the readers construct each in its own slot.
using OldStones = std::vector<OldStone, UntouchedAllocator<OldStone>>;

// What readers fill slot by slot, every slot before it is read.
template <class T>
using ReadVector = std::vector<T, UntouchedAllocator<T>>;

// A colour text as written, or the colour failure.
std::expected<std::string_view, std::string> parse_manual_material_color(const json* v) {
    if (v == nullptr || !v->is_string() || !is_hex_color(v->get_ref<const std::string&>()))
        return fail(kUnsupportedManualColor);
    return std::string_view(v->get_ref<const std::string&>());
}

// What preservation, the exact check and the colour budget read of a new stone, found in one walk
// over its members: its centre (the doubles the exact check reads, which also give its place), its
// `color` as an index, and whether it has a radius of its own, which the exact check refuses.
struct NewStone {
    StoneCentre centre;
    std::optional<std::uint64_t> color;
    bool own_radius = false;
};

// With `byte_array`, set it when the stone holds a compact byte array anywhere, looked for on the
// same walk of its members (only a nested member is walked again).
std::expected<NewStone, std::string> read_new_stone(const json& stone, bool* byte_array = nullptr) {
    if (!stone.is_object()) return fail(kUnsupportedCoordinate);
    const json* x = nullptr;
    const json* y = nullptr;
    const json* color = nullptr;
    bool own_radius = false;
    for (const auto& [key, value] : stone.get_ref<const json::object_t&>()) {
        if (byte_array != nullptr &&
            (value.is_binary() || (value.is_structured() && contains_byte_array_in_one_walk(value))))
            *byte_array = true;
        switch (key.size()) {
            case 1:
                if (key[0] == 'x') x = &value;
                else if (key[0] == 'y') y = &value;
                break;
            case 5:
                if (same_short_text(key, "color")) color = &value;
                break;
            case 6:
                if (same_short_text(key, "radius")) own_radius = true;
                break;
            case 7:
                if (same_short_text(key, "size70a")) own_radius = true;
                break;
            default:
                break;
        }
    }
    // The numbers a place is made of are exactly those the exact check reads as a centre.
    const auto cx = centre_coordinate(x);
    const auto cy = centre_coordinate(y);
    if (!cx || !cy) return fail(kUnsupportedCoordinate);
    return NewStone{StoneCentre{*cx, *cy}, unsigned_value(color), own_radius};
}

// The centres of a layout's stones in order, each as the exact check reads it, gathered by the
// walks that read the stones for their own reasons so that the check does not walk them again;
// none once a stone could not be read so.
using ReadCentres = std::optional<ReadVector<StoneCentre>>;

// What the readers of the result's new stones find, by the stone's index: its centre and colour
// (written by the readers alone, and unset wherever a stone could not be read), and for the stones
// as a whole whether one could not be read, had a radius of its own or (when looked for) held a
// compact byte array, and the palette positions their colours name: a bit for each position below
// 64, unless a stone's colour is no index or a later one.
//
// Stones whose maker's record of them holds their centres and colours are not read at all: the
// reads then point to that record, and `centres` and `colors` are left empty for the steps that
// take them stone by stone to copy from it (see take_written_reads).
struct NewStoneReads {
    explicit NewStoneReads(std::size_t n) : centres(n), colors(n) {}
    explicit NewStoneReads(const WrittenStones& from) : written(&from) {}
    ReadVector<StoneCentre> centres;
    ReadVector<std::optional<std::uint64_t>> colors;
    const WrittenStones* written = nullptr;
    std::atomic<bool> unreadable{false};
    std::atomic<bool> any_own_radius{false};
    std::atomic<bool> byte_arrays{false};
    std::atomic<std::uint64_t> color_positions{0};
    std::atomic<bool> other_colors{false};  // a colour that is no index, or one of 64 and above
};

// Reads the stones of `range` from its last to its first: the exact check reads them from the
// first, and finds in the cache those this walk read last instead of a cache just filled with the
// far end of the list. It stops at an unreadable stone; every invalid stone gives the same sentence,
// so neither the order nor the range that meets it first shows.
void read_new_stone_range(const json::array_t& stones, ItemRange range, bool scan, NewStoneReads& reads) {
    bool own = false;
    bool found = false;
    std::uint64_t positions = 0;
    bool other = false;
    for (std::size_t i = range.end; i-- > range.begin;) {
        auto read = read_new_stone(stones[i], scan && !found ? &found : nullptr);
        if (!read) {
            reads.unreadable.store(true, std::memory_order_relaxed);
            return;
        }
        reads.centres[i] = read->centre;
        reads.colors[i] = read->color;
        if (read->color && *read->color < 64) positions |= std::uint64_t{1} << *read->color;
        else other = true;
        own = own || read->own_radius;
    }
    if (own) reads.any_own_radius.store(true, std::memory_order_relaxed);
    if (found) reads.byte_arrays.store(true, std::memory_order_relaxed);
    if (positions != 0) reads.color_positions.fetch_or(positions, std::memory_order_relaxed);
    if (other) reads.other_colors.store(true, std::memory_order_relaxed);
}

// What read_new_stone_range finds of every stone of `stones`, from the values their maker wrote
// into them, when `written` describes those very stones; otherwise nullptr. A stone of such a record
// is an object whose "x" and "y" are its centre's doubles and whose "color" is an unsigned index,
// with no radius of its own and no compact byte array: its read is the coordinates' check and its
// colour.
std::unique_ptr<NewStoneReads> written_stone_reads(const WrittenStones* written, const json::array_t& stones) {
    if (written == nullptr || written->stones != static_cast<const void*>(&stones) ||
        written->centres.size() != stones.size() || written->colors.size() != stones.size())
        return nullptr;
    auto reads = std::make_unique<NewStoneReads>(*written);
    // Every stone is looked at in one pass without a branch of its own: the verdict on the centres
    // is the same for all of them, and a layout's colours come in long runs of one.
    bool valid = true;
    for (const PlanePoint& c : written->centres) valid &= place_coordinate_holds(c.x) & place_coordinate_holds(c.y);
    if (!valid) {
        reads->unreadable.store(true, std::memory_order_relaxed);
        return reads;
    }
    std::uint64_t positions = 0;
    bool other = false;
    const auto note = [&](std::uint32_t color) {
        if (color < 64) positions |= std::uint64_t{1} << color;
        else other = true;
    };
    if (!written->colors.empty()) {
        std::uint32_t last = written->colors.front();
        note(last);
        for (const std::uint32_t color : written->colors) {
            if (color == last) continue;
            last = color;
            note(color);
        }
    }
    reads->color_positions.store(positions, std::memory_order_relaxed);
    reads->other_colors.store(other, std::memory_order_relaxed);
    return reads;
}

// The centres and colours of reads made from a maker's record, stone by stone as the readers
// would have left them.
void take_written_reads(const WrittenStones& written, ReadVector<StoneCentre>& centres,
                        ReadVector<std::optional<std::uint64_t>>& colors) {
    centres.assign(written.centres.begin(), written.centres.end());
    colors.reserve(written.colors.size());
    for (const std::uint32_t color : written.colors) colors.emplace_back(std::uint64_t{color});
}

ManualEntryMap index_color_clusters(const json& settings) {
    ManualEntryMap map;
    if (const json* clusters = member(settings, "clusters"); clusters != nullptr && clusters->is_array())
        index_manual_entries_by_id(map, *clusters);
    return map;
}

bool mode_is(const json& settings, std::string_view mode) {
    const json* m = member(settings, "mode");
    return text_equals(m, mode);
}

double color_limit(const json& cfg) {
    if (mode_is(cfg, "limited")) return number_or_nan(cfg, "maxColors");
    if (mode_is(cfg, "single")) return 1.0;
    return 8.0;
}

// The exact spacing check of a whole layout: "inspect" of the precision contract with the markers
// of `token` resolved to null. A stone list without markers is handed over as it is. `centres`,
// when given: every stone's centre, read where no member the check reads was a marker (resolving
// the others changes nothing the check reads).
std::expected<json, std::string> inspect_manual_layout(const std::shared_ptr<json>& stones, Token token,
                                                       const PhysicalSettings& options, const CancelFlag& cancel,
                                                       const ReadCentres& centres = std::nullopt) {
    if (centres && centres->size() == stones->size())
        return inspect_read_centres(stones_of(*stones), *centres, options, cancel);
    SharedJson points = stones;
    if (contains_undefined_marker(*stones, token))
        points = std::make_shared<const json>(collect_manual59_stone_results(*stones, token));
    return run_precision_operation(make_precision_request(std::move(points), options, false), "inspect", false,
                                   cancel);
}

bool passes(const json& report) {
    const json* pass = member(report, "pass");
    return is_true_boolean(pass);
}

// ---------------------------------------------------------------------------------------------
// Preservation

// The previous stones: the lent ones when the caller lent them, otherwise the request's own.
const json& previous_stones(const PR& r) { return r.lent_old_points ? *r.lent_old_points : *r.old_points; }

bool preserve_contract_holds(const PR& r, std::size_t old_count) {
    if (r.schema == 2) {
        if (!r.undefined_token || r.undefined_token->size() != 36) return false;
    } else if (r.schema == 1) {
        if (r.undefined_token) return false;
    } else {
        return false;
    }
    return r.algorithm == kManualPreserveAlgorithm && old_count <= kMaxManualStones &&
           r.old_layers->size() <= kMaxManualLayers;
}

// A colour member as preservation judges it, read once for all the stones that share it (a layer,
// a cluster): whether it is truthy and, when it is, whether it is a colour text.
struct ColorValue {
    bool truthy = false;
    bool valid = false;
    std::string_view text;
};

ColorValue read_color_value(const json* v, Token token) {
    ColorValue c;
    c.truthy = truthy_defined(v, token);
    if (!c.truthy) return c;
    if (auto text = parse_manual_material_color(v)) {
        c.valid = true;
        c.text = *text;
    }
    return c;
}

// The automatic colour an old stone would get from the settings, or none: the hand mapping of
// its cluster in the current settings; otherwise the committed mapping when truthy; otherwise the
// committed single colour (when the committed mode is "single"). It depends only on the stone's
// `sourceColorId`, so it is worked out once per cluster id.
class AutomaticColors {
public:
    // `cfg`: the current colour settings; `old_cfg`: those of the committed design.
    AutomaticColors(const json& cfg, const json& old_cfg, Token token)
        : current_(index_color_clusters(cfg)), committed_(index_color_clusters(old_cfg)) {
        const json* single_color = mode_is(old_cfg, "single") ? member(old_cfg, "singleColor") : nullptr;
        fallback_ = read_color_value(single_color, token);
        std::unordered_map<std::string, const json*> by_id;
        for (const auto& [id, cluster] : committed_) {
            const json* mapped = member(cluster, "mappedHex");
            by_id[id] = truthy_defined(mapped, token) ? mapped : single_color;
        }
        for (const auto& [id, cluster] : current_)
            if (cluster_is_manual(token, cluster)) by_id[id] = member(cluster, "mappedHex");
        for (const auto& [id, value] : by_id) by_id_.emplace(id, read_color_value(value, token));
        if (by_id_.size() <= kFewClusters)
            for (const auto& [id, color] : by_id_) few_.emplace_back(id, &color);
    }
    // The stones' records point into it.
    AutomaticColors(const AutomaticColors&) = delete;
    AutomaticColors& operator=(const AutomaticColors&) = delete;
    // `id`: the stone's `sourceColorId`, or nullptr when it has none.
    const ColorValue& of(const json* id) const {
        if (id == nullptr || !id->is_string()) return fallback_;
        const std::string& text = id->get_ref<const std::string&>();
        if (by_id_.size() <= kFewClusters) {
            for (const auto& [known, color] : few_)
                if (same_short_text(known, text)) return *color;
            return fallback_;
        }
        const auto it = by_id_.find(text);
        return it == by_id_.end() ? fallback_ : it->second;
    }

private:
    // Asked once for every previous stone: a few clusters are compared in place, without the
    // hash table's calls.
    static constexpr std::size_t kFewClusters = 16;
    ManualEntryMap current_;
    ManualEntryMap committed_;
    std::unordered_map<std::string, ColorValue> by_id_;
    std::vector<std::pair<std::string_view, const ColorValue*>> few_;  // by_id_'s entries, when few
    ColorValue fallback_;
};

const json kNullValue;

// One walk over the stone's members. The protection rule reads the stone with its undefined
// markers resolved to null; a marker deeper inside one of its members never changes its verdict, so
// only the members themselves are resolved.
// With `byte_array`, set it when the stone holds a compact byte array anywhere: the walk of its
// members looks at each member's kind on the way, and only a nested member is walked again.
// Without `automatic_colors` the record's automatic colour is left unset, to be looked up (by its
// `source_color_id`) once the settings are known.
OldStone read_old_stone(const json& value, Token token, const AutomaticColors* automatic_colors,
                        bool* byte_array = nullptr) {
    OldStone old;
    old.stone = &value;
    if (automatic_colors != nullptr) old.automatic_color = &automatic_colors->of(nullptr);
    if (!value.is_object()) {
        if (byte_array != nullptr && contains_byte_array_in_one_walk(value)) *byte_array = true;
        return old;
    }
    old.is_object = true;
    StoneProtectionMembers protection;
    const json* color = nullptr;
    const json* per_stone_manual = nullptr;
    const json* text65 = nullptr;
    for (const auto& [key, member_value] : value.get_ref<const json::object_t&>()) {
        if (byte_array != nullptr && (member_value.is_binary() ||
                                      (member_value.is_structured() && contains_byte_array_in_one_walk(member_value))))
            *byte_array = true;
        if (note_protection_member(protection, key, member_value)) continue;
        switch (key.size()) {
            case 5:
                if (same_short_text(key, "color")) color = &member_value;
                break;
            case 6:
                if (same_short_text(key, "text65")) text65 = &member_value;
                break;
            case 11:
                if (same_short_text(key, "autoColor70")) old.automatic = &member_value;
                break;
            case 13:
                if (same_short_text(key, "sourceColorId")) old.source_color_id = &member_value;
                break;
            case 16:
                if (same_short_text(key, "perStoneManual59")) per_stone_manual = &member_value;
                break;
            default:
                break;
        }
    }
    const auto x = place_coordinate(protection.x);
    const auto y = place_coordinate(protection.y);
    if (x && y) {
        old.key = PlaceKey{*x, *y};
        old.has_key = true;
    }
    if (const auto layer = unsigned_value(color)) {
        old.layer = *layer;
        old.has_layer = true;
    }
    if (automatic_colors != nullptr) old.automatic_color = &automatic_colors->of(old.source_color_id);
    old.per_stone_manual = truthy_defined(per_stone_manual, token);
    old.lettering = truthy_defined(text65, token);
    old.automatic_truthy = truthy_defined(old.automatic, token);
    if (token) {
        for (const json** m : {&protection.flags[0], &protection.flags[1], &protection.flags[2],
                               &protection.flags[3], &protection.role, &protection.anchor, &protection.home_x,
                               &protection.home_y, &protection.x, &protection.y})
            if (*m != nullptr && is_undefined_marker(**m, token)) *m = &kNullValue;
    }
    old.protected_stone = is_protected_stone(protection);
    return old;
}

// The working layer at the stone's `color`, when that is an index into the list naming an object.
const json* stone_layer(const OldStone& stone, const json::array_t& layers) {
    if (!stone.has_layer || stone.layer >= layers.size() || !layers[stone.layer].is_object()) return nullptr;
    return &layers[stone.layer];
}

// What the refresh of reviewed colours works with: the working layers, which it may extend, and
// the current and committed settings.
struct ReviewedColors {
    json::array_t& layers;
    const ManualEntryMap& current;
    const ManualEntryMap& committed;
    const json& old_cfg;
    Token token;
};

// Moves a stone whose colour an automatic review gave (and nobody changed since) to the layer of
// the colour the committed settings give it, so that preservation does not take the review's
// colour for a colour set by hand. The move is made in the stone's record: preservation reads the
// layer from there, and the stone itself is only ever copied whole with its colour replaced.
std::expected<void, std::string> refresh_reviewed_color(OldStone& stone, const ReviewedColors& review) {
    json::array_t& layers = review.layers;
    const ManualEntryMap& current = review.current;
    const ManualEntryMap& committed = review.committed;
    const json& old_cfg = review.old_cfg;
    const Token token = review.token;
    if (!stone.is_object) return {};
    const json* automatic = stone.automatic;
    if (!truthy_defined(automatic, token)) return {};
    const json* layer = stone_layer(stone, layers);
    if (layer != nullptr && truthy_defined(member(*layer, "hidden"), token)) return {};
    if (stone.lettering || stone.per_stone_manual || stone.protected_stone) return {};

    const json* layer_color_value = layer != nullptr ? member(*layer, "color") : nullptr;
    const bool has_layer_color = layer_color_value != nullptr && layer_color_value->is_string();
    const std::string layer_color = has_layer_color ? ascii_lower(string_or_empty(layer_color_value)) : std::string();
    if (automatic->is_string() ? !(has_layer_color && automatic->get_ref<const std::string&>() == layer_color)
                               : has_layer_color)
        return {};

    const json* id = stone.source_color_id;
    const bool has_id = id != nullptr && id->is_string();
    if (has_id) {
        const json* cluster = find_manual59_entry(current, id->get_ref<const std::string&>());
        if (cluster != nullptr && cluster_is_manual(token, *cluster)) return {};
    }

    const json* target = nullptr;
    if (has_id) {
        if (const json* cluster = find_manual59_entry(committed, id->get_ref<const std::string&>());
            cluster != nullptr && truthy_defined(member(*cluster, "mappedHex"), token))
            target = member(*cluster, "mappedHex");
    }
    if (target == nullptr && truthy_defined(member(old_cfg, "singleColor"), token))
        target = member(old_cfg, "singleColor");
    if (target == nullptr && layer != nullptr) {
        const json* own = member(*layer, "color");
        if (own != nullptr && !is_undefined_marker(*own, token)) target = own;
    }
    if (target == nullptr) return fail("Unsupported automatic manual color");
    auto target_color = parse_manual_material_color(target);
    if (!target_color) return std::unexpected(std::move(target_color.error()));
    const std::string target_text(*target_color);  // the layers may grow below

    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < layers.size() && !found; ++i) {
        auto color = parse_manual_material_color(member(layers[i], "color"));
        if (!color) return std::unexpected(std::move(color.error()));
        if (equal_ignoring_ascii_case(*color, target_text)) found = i;
    }
    if (!found) {
        layers.push_back(json::object({{"color", target_text}, {"hidden", false}}));
        found = layers.size() - 1;
    }
    stone.layer = *found;
    stone.has_layer = true;
    return {};
}

// Fewer stones than this per worker are read on the calling thread: a stone's read is several
// hundred instructions, a worker's wake as much as a few hundred stones.
constexpr std::size_t kStonesPerReader = 2048;

// The records point into `automatic_colors` (of the preservation's colour settings): the colour a
// stone's `sourceColorId` gives is found while the stone is read, not by a second visit to it. Each
// record is read from its own stone alone, so workers read them in any order: each takes the next
// block of stones nobody has taken, rather than a fixed range, since on a shared machine one
// worker's processor may run far slower than another's and the stage waits for the last one.
// What the readers note of the records as a whole while they read them, and whether they are to
// look each stone through for a compact byte array as well.
struct OldStonesSeen {
    bool look_for_byte_arrays = false;
    std::atomic<bool> byte_arrays{false};
    std::atomic<bool> automatic_truthy{false};  // a record whose colour the refresh may change
    std::atomic<bool> lettering{false};         // a record of earlier lettering
};

// Which old stones are carried, in order, up to the first stone that fails; that failure is the
// call's unless a carried stone before it fails first.
struct CarriedStones {
    std::vector<std::size_t> stones;
    std::optional<std::string_view> failure;
};

// The records of `range`, walked in order up to the first that fails. `layer_colors` holds the
// previous layers' colours.
CarriedStones carried_in_range(const OldStones& records, ItemRange range, std::span<const ColorValue> layer_colors,
                               const CancelFlag& cancel) {
    // Whether an automatic colour differs from a layer's, asked of nearly every stone: a layer is
    // as a rule the colour of one cluster, so the last answer for each layer is kept.
    struct Differs {
        const ColorValue* automatic = nullptr;
        bool differs = false;
    };
    std::vector<Differs> differs_by_layer(layer_colors.size());
    CarriedStones out;
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const OldStone& old = records[i];
        if (is_cancelled(cancel)) {
            out.failure = kPreserveCancelled;
            break;
        }
        if (!old.is_object || !old.has_key) {
            out.failure = kUnsupportedCoordinate;
            break;
        }

        if (!old.has_layer || old.layer >= layer_colors.size()) continue;
        const ColorValue& layer_color = layer_colors[old.layer];
        if (!layer_color.truthy) continue;
        if (!layer_color.valid) {
            out.failure = kUnsupportedManualColor;
            break;
        }

        bool carry = old.per_stone_manual;
        if (!carry) {
            const ColorValue& automatic = *old.automatic_color;
            if (automatic.truthy) {
                if (!automatic.valid) {
                    out.failure = kUnsupportedManualColor;
                    break;
                }
                Differs& known = differs_by_layer[old.layer];
                if (known.automatic != &automatic)
                    known = Differs{&automatic, !equal_ignoring_ascii_case(automatic.text, layer_color.text)};
                carry = known.differs;
            }
        }
        if (!carry) carry = old.protected_stone;
        if (carry) out.stones.push_back(i);
    }
    return out;
}

// The walks of consecutive ranges of the records, in order, as one walk over all of them: their
// lists joined up to the first range that failed, with that failure.
CarriedStones join_carried_parts(std::vector<CarriedStones>& parts) {
    CarriedStones out = std::move(parts[0]);
    for (std::size_t k = 1; k < parts.size() && !out.failure; ++k) {
        out.stones.insert(out.stones.end(), parts[k].stones.begin(), parts[k].stones.end());
        out.failure = parts[k].failure;
    }
    return out;
}

// A record's verdict is its own and the layers' alone, so workers walk the records in ranges; the
// ranges' lists joined in order up to the first range that failed, with that failure, are what one
// walk over all of them finds. A range no thread could be started for is walked here, in turn.
CarriedStones find_carried_stones(const OldStones& records, std::span<const ColorValue> layer_colors,
                                  const CancelFlag& cancel) {
    const std::size_t workers = item_workers(records.size(), kStonesPerReader);
    if (workers <= 1) return carried_in_range(records, ItemRange{0, records.size()}, layer_colors, cancel);
    const std::vector<ItemRange> ranges = cut_into_ranges(records.size(), workers);
    std::vector<CarriedStones> parts(ranges.size());
    run_scoped_workers_or_in_turn(
        ranges.size(), [&](std::size_t k) { parts[k] = carried_in_range(records, ranges[k], layer_colors, cancel); },
        nullptr);
    return join_carried_parts(parts);
}

// The result's new stones, read by the previous stones' readers once these are all taken. With
// `carried`, each block of previous stones is also walked for the stones it carries while its
// records are in the reader's cache: one entry a block, in block order (see join_carried_parts).
struct NewStonesAlongside {
    const json::array_t* stones = nullptr;
    bool scan = false;
    NewStoneReads* reads = nullptr;
    std::vector<CarriedStones>* carried = nullptr;
    std::span<const ColorValue> layer_colors;
    const CancelFlag* cancel = nullptr;
};

// A block is a few dozen microseconds of reading: the last block taken ends soon after the others.
constexpr std::size_t kStonesPerBlock = 256;

OldStones read_old_stones(const json& stones, Token token, const AutomaticColors& automatic_colors,
                          OldStonesSeen* seen = nullptr, NewStonesAlongside alongside = {}) {
    OldStones out;
    const auto note = [&](bool automatic, bool lettering, bool byte_arrays) {
        if (seen == nullptr) return;
        if (automatic) seen->automatic_truthy.store(true, std::memory_order_relaxed);
        if (lettering) seen->lettering.store(true, std::memory_order_relaxed);
        if (byte_arrays) seen->byte_arrays.store(true, std::memory_order_relaxed);
    };
    const bool look = seen != nullptr && seen->look_for_byte_arrays;
    if (!stones.is_array()) {
        for (const json& stone : stones) out.push_back(read_old_stone(stone, token, &automatic_colors));
        for (const OldStone& stone : out) note(stone.automatic_truthy, stone.lettering, false);
        note(false, false, look && contains_byte_array(stones));
        return out;
    }
    out.resize(stones.size());
    const auto& items = stones.get_ref<const json::array_t&>();
    // The new stones' blocks fill the wake's end, where the old stones' last blocks leave workers
    // idle, instead of a wake of their own after it.
    const std::size_t new_count = alongside.stones != nullptr ? alongside.stones->size() : 0;
    const std::size_t workers = item_workers(items.size() + new_count, kStonesPerReader);
    FreeBlocks blocks(items.size(), kStonesPerBlock);
    FreeBlocks new_blocks(new_count, kStonesPerBlock);
    if (alongside.carried != nullptr) alongside.carried->resize(blocks.count());
    std::atomic<bool> walks_void{false};
    run_on_workers_or_here(workers, [&] {
        bool automatic = false;
        bool lettering = false;
        bool found = false;
        for (ItemRange block; blocks.take(block);) {
            for (std::size_t i = block.begin; i < block.end; ++i) {
                const OldStone& stone = *std::construct_at(
                    &out[i], read_old_stone(items[i], token, &automatic_colors, look && !found ? &found : nullptr));
                automatic = automatic || stone.automatic_truthy;
                lettering = lettering || stone.lettering;
            }
            if (alongside.carried == nullptr) continue;
            // A record the refresh or the lettering removal may change voids every block's walk:
            // the preservation walks the changed records itself, and no reader walks another block.
            if (automatic || lettering) walks_void.store(true, std::memory_order_relaxed);
            if (!walks_void.load(std::memory_order_relaxed))
                (*alongside.carried)[blocks.index_of(block)] =
                    carried_in_range(out, block, alongside.layer_colors, *alongside.cancel);
        }
        note(automatic, lettering, found);
        for (ItemRange block; new_blocks.take(block);)
            read_new_stone_range(*alongside.stones, block, alongside.scan, *alongside.reads);
    });
    return out;
}

// Lent stones holding a compact byte array give way to their expanded copy in `old_points`.
void take_expanded_copy(PR& request) {
    *request.old_points = expand_byte_arrays(*request.lent_old_points);
    request.lent_old_points.reset();
}

// The request's previous stones settled as lent or copied, for a reader that does not look through
// them itself.
void settle_lent_stones(PR& request) {
    if (!request.lent_unscanned) return;
    request.lent_unscanned = false;
    if (contains_byte_array(*request.lent_old_points)) take_expanded_copy(request);
}

// The records of the request's previous stones; stones lent unscanned are looked through in the
// same walk, and read again from their expanded copy when they hold a byte array.
OldStones read_previous_stones(PR& request, Token token, const AutomaticColors& automatic_colors,
                               OldStonesSeen& seen, NewStonesAlongside alongside = {}) {
    seen.look_for_byte_arrays = request.lent_unscanned;
    request.lent_unscanned = false;
    OldStones read = read_old_stones(previous_stones(request), token, automatic_colors, &seen, alongside);
    if (!seen.byte_arrays.load()) return read;
    // The records are read again from the expanded copy, and walked again by the preservation.
    if (alongside.carried != nullptr) alongside.carried->clear();
    take_expanded_copy(request);
    seen.look_for_byte_arrays = false;
    seen.byte_arrays = false;
    seen.automatic_truthy = false;
    seen.lettering = false;
    return read_old_stones(*request.old_points, token, automatic_colors, &seen);
}

// The records of lent stones read ahead of the workflow (read_previous_stones_ahead), in blocks
// taken from one cursor in the stones' order: the stones [0, read) read without a token, none
// holding a compact byte array, each record's automatic colour still unset; and what the reading
// noted of them as a whole. The workflow takes the blocks left from the same cursor.
struct ReadAhead final : PreviousStonesAhead {
    ReadAhead(SharedJson read_from, std::size_t block)
        : stones(std::move(read_from)), blocks(stones->size(), block), block_size(block) {
        records.resize(stones->size());
    }
    SharedJson stones;
    OldStones records;
    FreeBlocks blocks;
    std::size_t block_size;
    std::size_t read = 0;
    bool automatic_truthy = false;
    bool lettering = false;
    bool byte_array = false;  // met in a block: the reading is void
};

// The records read ahead when they stand for the reading of the request's previous stones: read
// from the lent stones themselves, which nothing has looked through yet, and with no token to
// resolve; otherwise nullptr.
ReadAhead* usable_read_ahead(const PR& request, Token token) {
    if (!request.lent_read_ahead || token || !request.lent_unscanned || !request.lent_old_points) return nullptr;
    auto* ahead = dynamic_cast<ReadAhead*>(request.lent_read_ahead.get());
    return ahead != nullptr && !ahead->byte_array && ahead->stones == request.lent_old_points ? ahead : nullptr;
}

// The records read ahead, made what read_previous_stones makes of the same stones, in one wake of
// the calling thread and the readers: the blocks nobody took yet read (each record's automatic
// colour looked up as it is read), the others' automatic colours looked up, and alongside (see
// read_old_stones) the walk for the carried stones, unless a record the refresh or the lettering
// removal may change voids it, and the new stones' reads.
OldStones finish_read_ahead(ReadAhead& ahead, PR& request, const AutomaticColors& automatic_colors,
                            OldStonesSeen& seen, NewStonesAlongside alongside) {
    request.lent_unscanned = false;  // looked through as they are read
    OldStones out = std::move(ahead.records);
    const auto& items = ahead.stones->get_ref<const json::array_t&>();
    const std::size_t block = ahead.block_size;
    if (ahead.automatic_truthy) seen.automatic_truthy.store(true, std::memory_order_relaxed);
    if (ahead.lettering) seen.lettering.store(true, std::memory_order_relaxed);
    const bool walk = alongside.carried != nullptr;
    std::atomic<bool> walks_void{ahead.automatic_truthy || ahead.lettering};
    const std::size_t new_count = alongside.stones != nullptr ? alongside.stones->size() : 0;
    const std::size_t workers = item_workers(out.size() + new_count, kStonesPerReader);
    FreeBlocks& unread = ahead.blocks;
    FreeBlocks read(ahead.read, block);
    FreeBlocks new_blocks(new_count, kStonesPerBlock);
    if (walk) alongside.carried->resize(unread.count());
    // The blocks left are read whatever the run's cancel: the answer must not depend on how far the
    // reading ahead got before the engine returned (a refresh's refusal in an unread block comes
    // before the preservation's cancel check, as in the plain reading).
    const auto walk_block = [&](ItemRange range) {
        if (walk && !walks_void.load(std::memory_order_relaxed))
            (*alongside.carried)[range.begin / block] =
                carried_in_range(out, range, alongside.layer_colors, *alongside.cancel);
    };
    const auto readers = [&] {
        bool automatic = false;
        bool lettering = false;
        bool found = false;
        for (ItemRange range; !seen.byte_arrays.load(std::memory_order_relaxed) && unread.take(range);) {
            for (std::size_t i = range.begin; i < range.end; ++i) {
                const OldStone& stone = *std::construct_at(
                    &out[i], read_old_stone(items[i], std::nullopt, &automatic_colors, found ? nullptr : &found));
                automatic = automatic || stone.automatic_truthy;
                lettering = lettering || stone.lettering;
            }
            if (automatic || lettering) walks_void.store(true, std::memory_order_relaxed);
            if (found) seen.byte_arrays.store(true, std::memory_order_relaxed);
            walk_block(range);
        }
        if (automatic) seen.automatic_truthy.store(true, std::memory_order_relaxed);
        if (lettering) seen.lettering.store(true, std::memory_order_relaxed);
        for (ItemRange range; read.take(range);) {
            for (std::size_t i = range.begin; i < range.end; ++i)
                out[i].automatic_color = &automatic_colors.of(out[i].source_color_id);
            walk_block(range);
        }
        for (ItemRange range; new_blocks.take(range);)
            read_new_stone_range(*alongside.stones, range, alongside.scan, *alongside.reads);
    };
    // The calling thread reads beside the workers rather than waiting for them, and in their place
    // where no thread could be started for one.
    if (workers > 1) run_scoped_workers_or_in_turn(workers - 1, [&](std::size_t) { readers(); }, readers);
    else readers();
    request.lent_read_ahead.reset();  // `ahead` with it
    if (!seen.byte_arrays.load()) return out;
    // The records are read again from the expanded copy, and walked again by the preservation.
    if (walk) alongside.carried->clear();
    take_expanded_copy(request);
    seen.byte_arrays = false;
    seen.automatic_truthy = false;
    seen.lettering = false;
    return read_old_stones(*request.old_points, std::nullopt, automatic_colors, &seen);
}

// The palette position of `color` (ASCII case ignored), appending it when absent; every entry
// visited must be a colour text.
std::expected<std::size_t, std::string> palette_index(json::array_t& palette, std::string_view color) {
    const std::string wanted = ascii_lower(color);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        auto entry = parse_manual_material_color(&palette[i]);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (ascii_lower(*entry) == wanted) return i;
    }
    palette.emplace_back(std::string(color));
    return palette.size() - 1;
}

}  // namespace

std::expected<ManualPreserveRequest, std::string> read_manual_preserve_request(const json& v, RepeatCursor at) {
    return kPreserveRecord.read(v, at);
}

std::expected<ManualWorkflowRequest, std::string> read_manual_workflow_request(const json& v, RepeatCursor at) {
    return kWorkflowRecord.read(v, at);
}

std::shared_ptr<PreviousStonesAhead> start_previous_stones_ahead(SharedJson stones, std::size_t block) {
    if (!stones || !stones->is_array() || stones->empty()) return nullptr;
    return std::make_shared<ReadAhead>(std::move(stones), std::max<std::size_t>(block, 1));
}

bool read_previous_stones_block(PreviousStonesAhead& reading) {
    auto* ahead = dynamic_cast<ReadAhead*>(&reading);
    ItemRange range;
    if (ahead == nullptr || ahead->byte_array || !ahead->blocks.take(range)) return false;
    const auto& items = ahead->stones->get_ref<const json::array_t&>();
    bool automatic = false;
    bool lettering = false;
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const OldStone& stone =
            *std::construct_at(&ahead->records[i], read_old_stone(items[i], std::nullopt, nullptr, &ahead->byte_array));
        if (ahead->byte_array) return false;
        automatic = automatic || stone.automatic_truthy;
        lettering = lettering || stone.lettering;
    }
    ahead->automatic_truthy = ahead->automatic_truthy || automatic;
    ahead->lettering = ahead->lettering || lettering;
    ahead->read = range.end;
    return true;
}

std::shared_ptr<PreviousStonesAhead> read_previous_stones_ahead(SharedJson stones, const std::atomic<bool>& stop) {
    auto ahead = start_previous_stones_ahead(std::move(stones));
    if (!ahead) return nullptr;
    while (!stop.load(std::memory_order_relaxed) && read_previous_stones_block(*ahead)) {
    }
    return static_cast<const ReadAhead&>(*ahead).byte_array ? nullptr : ahead;
}

namespace {

json* member_slot(json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::expected<ManualWorkflowRequest, std::string> take_manual_workflow_request(json& v) {
    json* core = v.is_object() ? member_slot(v, "core") : nullptr;
    if (core == nullptr || !core->is_object()) return kWorkflowRecord.read(v, {});
    // The reader judges a stand-in as it judges the value: any value is a result (an owned copy), an
    // empty array is a sequence just as the previous stones are when they are one.
    json* result = member_slot(*core, "result");
    json* old_points = member_slot(*core, "oldPoints");
    json taken_result;
    json taken_points;
    if (result != nullptr) std::swap(taken_result, *result);
    if (old_points != nullptr && json_is_array(*old_points)) {
        std::swap(taken_points, *old_points);
        *old_points = json::array();
    } else {
        old_points = nullptr;
    }
    auto request = kWorkflowRecord.read(v, {});
    if (!request) return request;
    const auto owned = [](json& value) {
        return std::make_unique<json>(contains_byte_array(value) ? expand_byte_arrays(value) : std::move(value));
    };
    // A result's stones are looked through as the preservation reads them; the rest of it now.
    const auto* result_members = taken_result.get_ptr<const json::object_t*>();
    const auto result_stones = result_members != nullptr ? result_members->find("stones") : json::object_t::const_iterator{};
    const bool stones_later = result_members != nullptr && result_stones != result_members->end() &&
                              result_stones->second.is_array() &&
                              std::none_of(result_members->begin(), result_members->end(), [&](const auto& m) {
                                  return &m != &*result_stones && contains_byte_array(m.second);
                              });
    if (result != nullptr && stones_later) {
        request->core.result = std::make_unique<json>(std::move(taken_result));
        request->core.result_stones_unscanned = true;
    } else if (result != nullptr) {
        request->core.result = owned(taken_result);
    }
    if (old_points != nullptr) request->core.old_points = owned(taken_points);
    return request;
}

std::expected<ManualWorkflowRequest, std::string> take_manual_workflow_request(json& v, SharedJson stones) {
    auto request = take_manual_workflow_request(v);
    if (!request || !stones) return request;
    // An array is looked through as the workflow first reads it.
    const bool array = stones->is_array();
    if (!array && contains_byte_array(*stones)) {
        *request->core.old_points = expand_byte_arrays(*stones);
        return request;
    }
    request->core.lent_old_points = std::move(stones);
    request->core.lent_unscanned = array;
    return request;
}

std::expected<ManualWorkflowRequest, std::string> take_manual_workflow_request(
    json& v, SharedJson stones, std::shared_ptr<PreviousStonesAhead> read_ahead) {
    auto request = take_manual_workflow_request(v, std::move(stones));
    if (request) request->core.lent_read_ahead = std::move(read_ahead);
    return request;
}

namespace {

constexpr std::string_view kExportRejected =
    "Export rejected: holes do not meet the selected minimum spacing or bounds. Protected and manual stones are not "
    "moved during export.";

// The preservation's reply. With `deferred` the exact check of the first `checked` stones of the
// reply is still owed: the workflow checks the merged layout first and settles this check only when
// that fails (a layout that passes holds no conflict among any of its stones). `colors`, when the
// reply's stones were read: each stone's `color` as an index, in order, for the colour budget;
// `centres`, when they were read and the exact check may take them: each stone's centre.
struct Preserved {
    json reply;
    bool deferred = false;
    std::size_t checked = 0;
    std::optional<ReadVector<std::optional<std::uint64_t>>> colors = std::nullopt;
    ReadCentres centres = std::nullopt;
    // When every stone of the reply is one the readers read as it is, each with a colour index
    // below 64: the bit of each position some stone names.
    std::optional<std::uint64_t> color_positions = std::nullopt;
};

std::expected<void, std::string> check_preserved_layout(const std::shared_ptr<json>& stones, Token token,
                                                        const PhysicalSettings& options, const CancelFlag& cancel,
                                                        const ReadCentres& centres = std::nullopt) {
    auto report = inspect_manual_layout(stones, token, options, cancel, centres);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!passes(*report)) return fail(kExportRejected);
    return {};
}


// `previous`: the previous stones as the workflow read and changed them (their records point into
// colours of the request's settings, which the workflow keeps), or nullptr to read the request's
// own.
// `read_ahead`: the reads of the result's stones made beside the previous stones' (see
// new_stones_to_read_ahead), or nullptr to read them here. `carried_ahead`: the walk of `previous`
// for the stones they carry, made as they were read, or nullptr to walk them here.
std::expected<Preserved, std::string> preserve_stones(ManualPreserveRequest& request,
                                                      const OldStones* previous,
                                                      const CancelFlag& cancel, bool defer_check,
                                                      NewStoneReads* read_ahead = nullptr,
                                                      CarriedStones* carried_ahead = nullptr) {
    ensure_value(request.result);
    ensure_value(request.old_points);
    ensure_value(request.old_layers);
    ensure_value(request.cfg);
    ensure_value(request.old_cfg);
    if (!request.old_points->is_array()) *request.old_points = json::array();
    if (!request.old_layers->is_array()) *request.old_layers = json::array();
    if (previous == nullptr) settle_lent_stones(request);

    const std::size_t old_count = previous != nullptr ? previous->size() : previous_stones(request).size();
    if (!preserve_contract_holds(request, old_count)) return fail("Unsupported manual-preservation contract");
    if (is_cancelled(cancel)) return fail(kPreserveCancelled);
    json& result = *request.result;
    const json& old_layers = *request.old_layers;
    // The result's stones, when not yet looked through, are expanded where they lie if they hold a
    // byte array: in one walk of their own here, or in the reading of them below.
    const bool stones_unscanned = request.result_stones_unscanned;
    request.result_stones_unscanned = false;
    if (old_count == 0 || !request.same_source) {
        if (stones_unscanned) {
            json& unscanned = result["stones"];
            if (contains_byte_array(unscanned)) unscanned = expand_byte_arrays(unscanned);
        }
        return Preserved{std::move(result)};
    }

    json* stones_member = result.is_object() && result.contains("stones") ? &result["stones"] : nullptr;
    if (stones_member == nullptr || !stones_member->is_array() || stones_member->size() > kMaxManualStones)
        return fail("Unsupported manual result stones");
    const json* palette_member = member(result, "palette");
    if (palette_member == nullptr || !palette_member->is_array() || palette_member->size() > kMaxManualPalette)
        return fail("Unsupported manual result palette");

    // The new stones are taken out of the result (the request is ours) and put back when nothing is
    // carried; a failure drops the whole request.
    auto stones = std::make_shared<json>(std::move(*stones_member));
    json palette_value = *palette_member;
    auto& new_stones = stones->get_ref<json::array_t&>();
    auto& palette = palette_value.get_ref<json::array_t&>();
    const auto give_back = [&] { result["stones"] = std::move(*stones); };

    // Read by workers in ranges (read_new_stone_range), unless the previous stones' readers read
    // them already.
    const auto read_new_stones = [&](bool scan) {
        auto reads = std::make_unique<NewStoneReads>(new_stones.size());
        run_in_item_ranges(new_stones.size(), kStonesPerReader,
                           [&](ItemRange range) { read_new_stone_range(new_stones, range, scan, *reads); });
        return reads;
    };
    std::unique_ptr<NewStoneReads> own_reads;
    NewStoneReads* reads = read_ahead;
    if (reads == nullptr) {
        own_reads = written_stone_reads(request.result_written.get(), new_stones);
        if (own_reads == nullptr) own_reads = read_new_stones(stones_unscanned);
        reads = own_reads.get();
    }
    if (reads->unreadable.load()) return fail(kUnsupportedCoordinate);
    if (reads->byte_arrays.load()) {
        // Read again from the expanded stones, which now stand where the stones were.
        new_stones = std::move(expand_byte_arrays(*stones).get_ref<json::array_t&>());
        own_reads = read_new_stones(false);
        reads = own_reads.get();
        if (reads->unreadable.load()) return fail(kUnsupportedCoordinate);
    }
    ReadVector<StoneCentre> centres = std::move(reads->centres);
    ReadVector<std::optional<std::uint64_t>> colors = std::move(reads->colors);
    const WrittenStones* written = reads->written;  // centres and colours still to be copied from it
    const std::optional<std::uint64_t> color_positions =
        reads->other_colors.load() ? std::nullopt : std::optional<std::uint64_t>(reads->color_positions.load());
    bool own_radius = reads->any_own_radius.load();  // then the exact check reads the stones itself, and refuses them

    const Token token = request.undefined_token ? Token(*request.undefined_token) : std::nullopt;
    std::optional<AutomaticColors> own_colors;
    OldStones own_records;
    if (previous == nullptr) {
        own_colors.emplace(*request.cfg, *request.old_cfg, token);
        own_records = read_old_stones(previous_stones(request), token, *own_colors);
    }
    const OldStones* records = previous != nullptr ? previous : &own_records;
    const double limit = color_limit(*request.cfg);
    std::vector<ColorValue> layer_colors;
    layer_colors.reserve(old_layers.size());
    for (const json& layer : old_layers) layer_colors.push_back(read_color_value(member(layer, "color"), token));

    // A walk made ahead answers as this one would have had it started now; a cancellation since
    // stops at the first record, as this walk does.
    CarriedStones walked = carried_ahead == nullptr ? find_carried_stones(*records, layer_colors, cancel)
                           : is_cancelled(cancel)   ? CarriedStones{{}, kPreserveCancelled}
                                                    : std::move(*carried_ahead);
    const std::vector<std::size_t>& carried_stones = walked.stones;
    const std::optional<std::string_view> failure = walked.failure;
    // Stone by stone, the centres and colours are read only by the carrying, the lettering's merge
    // and check, and a colour budget whose positions the reads did not settle.
    const bool each_stone_read = written == nullptr || !carried_stones.empty() || defer_check || !color_positions;
    if (written != nullptr && each_stone_read) take_written_reads(*written, centres, colors);

    CarriedPlaces places(carried_stones.size());
    for (const std::size_t i : carried_stones) places.want((*records)[i].key);
    if (!carried_stones.empty())
        for (std::size_t i = 0; i < centres.size(); ++i) places.offer(place_key(centres[i]), static_cast<std::uint32_t>(i));

    std::uint32_t carried = 0;
    for (const std::size_t i : carried_stones) {
        if (is_cancelled(cancel)) return fail(kPreserveCancelled);
        const OldStone& old = (*records)[i];
        const ColorValue& layer_color = layer_colors[old.layer];
        const auto place = places.find(old.key);
        if (!place)
            return fail(
                "Regeneration would replace a manually positioned or protected stone. Its saved position was kept. "
                "Undo the setting change, or start a new design explicitly.");
        auto index = palette_index(palette, layer_color.text);
        if (!index) return std::unexpected(std::move(index.error()));
        if (limit < static_cast<double>(palette.size()))
            return fail(
                "Regeneration would exceed the selected color budget while preserving manual stone colors. Merge a "
                "color or change the budget explicitly.");

        json& target = new_stones[*place];
        json source_color_id;
        bool has_source_color_id = true;
        if (const json* own = member(target, "sourceColorId"); truthy_defined(own, token)) {
            source_color_id = *own;
        } else if (old.source_color_id != nullptr) {
            source_color_id = *old.source_color_id;
        } else if (token) {
            source_color_id = json::object({{std::string(kUndefinedMarkerKey), std::string(*token)}});
        } else {
            has_source_color_id = false;
        }
        copy_members_over(target.get_ref<json::object_t&>(), old.stone->get_ref<const json::object_t&>());
        if (has_source_color_id) target["sourceColorId"] = std::move(source_color_id);
        else target.erase("sourceColorId");
        target["color"] = static_cast<std::uint64_t>(*index);
        target["__keepAnchor59"] = true;
        colors[*place] = static_cast<std::uint64_t>(*index);
        // The carried stone has the old stone's centre and members (a radius among them, perhaps).
        if (auto reread = read_new_stone(target)) {
            centres[*place] = reread->centre;
            own_radius = own_radius || reread->own_radius;
        } else {
            own_radius = true;
        }
        ++carried;
    }
    if (failure) return fail(*failure);
    ReadCentres read_centres = own_radius ? std::nullopt : ReadCentres(std::move(centres));

    if (carried == 0) {
        give_back();
        Preserved out{std::move(result)};
        if (each_stone_read) {
            out.colors = std::move(colors);
            out.centres = std::move(read_centres);
        }
        out.color_positions = color_positions;
        return out;
    }

    Preserved out;
    if (defer_check) {
        out.deferred = true;
        out.checked = new_stones.size();
    } else if (auto checked = check_preserved_layout(stones, token, request.options, cancel, read_centres);
               !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    result["stones"] = std::move(*stones);
    result["palette"] = std::move(palette_value);
    result["manual59"] = json::object({{"preserved", carried}});
    out.reply = std::move(result);
    out.colors = std::move(colors);
    out.centres = std::move(read_centres);
    return out;
}

}  // namespace

std::expected<json, std::string> preserve_manual_stones(ManualPreserveRequest&& request, const CancelFlag& cancel) {
    auto preserved = preserve_stones(request, nullptr, cancel, false);
    if (!preserved) return std::unexpected(std::move(preserved.error()));
    return std::move(preserved->reply);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Workflow steps

std::string lettering_overlap_sentence(const PhysicalSettings& o) {
    const double spacing = (o.diameter + o.hole_extra + o.gap) / std::sqrt(o.density / 100.0);
    const std::string value =
        std::isfinite(spacing) ? format_fixed_decimals(spacing, 3) : ecmascript_number_text(spacing);
    return "Text overlaps or is too close to existing artwork or lettering. Minimum center spacing is " + value +
           " mm. Move the text or explicitly exclude the intended original stones.";
}

// Appends every prepared lettering point as a stone and checks the combined layout exactly.
// `pending`: the count of leading stones whose preservation check is still owed (see Preserved).
// `colors_read`, when given: the stones' colour indices, which gain those of the appended stones;
// `centres`, when given: the stones' centres, which gain those of the appended stones or are
// dropped when one cannot be read so.
std::expected<void, std::string> merge_lettering(json& reply, const json::array_t& prepared,
                                                 const PhysicalSettings& options, Token token,
                                                 const CancelFlag& cancel, std::optional<std::size_t> pending,
                                                 ReadVector<std::optional<std::uint64_t>>* colors_read,
                                                 ReadCentres centres) {
    std::shared_ptr<json> stones;  // once taken out of the reply
    auto outcome = [&]() -> std::expected<void, std::string> {
        const json* stones_value = member(reply, "stones");
        if (stones_value == nullptr || !stones_value->is_array()) return fail("Unsupported text merge stones");
        const json* palette_value = member(reply, "palette");
        if (palette_value == nullptr || !palette_value->is_array()) return fail("Unsupported text merge palette");
        auto colors = collect_manual59_records(*palette_value);
        if (!colors) return std::unexpected(std::move(colors.error()));

        // Taken out of the reply: a failure drops the reply with the whole request.
        stones = std::make_shared<json>(std::move(reply["stones"]));
        json palette = *palette_value;
        auto& stone_list = stones->get_ref<json::array_t&>();
        auto& palette_list = palette.get_ref<json::array_t&>();
        for (const json& object : prepared) {
            const json* points = member(object, "points");
            if (points == nullptr || !points->is_array()) return fail("Unsupported prepared text points");
            const json* object_hex = member(object, "hex");
            for (const json& point : *points) {
                const json* literal = member(point, "literalHex65");
                const json* chosen = truthy_defined(literal, token) ? literal : object_hex;
                if (chosen == nullptr || is_undefined_marker(*chosen, token))
                    return fail("Unsupported prepared text color");
                auto color = parse_manual_material_color(chosen);
                if (!color) return std::unexpected(std::move(color.error()));
                const std::string lower = ascii_lower(*color);
                auto at = std::find(colors->begin(), colors->end(), lower);
                std::size_t index = static_cast<std::size_t>(at - colors->begin());
                if (at == colors->end()) {
                    if (colors->size() >= kProjectColorCount) return fail(kCompositionEightColors);
                    colors->push_back(lower);
                    palette_list.emplace_back(lower);
                    index = colors->size() - 1;
                }
                if (!point.is_object()) return fail("Unsupported prepared text stone");
                if (stone_list.size() >= kMaxManualStones) return fail(kCompositionStoneLimit);
                json stone = point;
                stone.erase("literalHex65");
                stone["color"] = static_cast<std::uint64_t>(index);
                if (centres) {
                    // A marker where the check reads a centre fails the read, and the check then
                    // reads the stones with their markers resolved.
                    auto read = read_new_stone(stone);
                    if (read && !read->own_radius) centres->push_back(read->centre);
                    else centres.reset();
                }
                stone_list.push_back(std::move(stone));
                if (colors_read != nullptr) colors_read->push_back(static_cast<std::uint64_t>(index));
            }
        }

        auto report = inspect_manual_layout(stones, token, options, cancel, centres);
        if (!report) return std::unexpected(std::move(report.error()));
        if (!passes(*report)) {
            const json* pairs = member(*report, "pairs");
            if (pairs != nullptr && pairs->is_array() && !pairs->empty())
                return std::unexpected(lettering_overlap_sentence(options));
            return fail("Text is outside the design area. Move it inside before applying.");
        }
        reply["stones"] = std::move(*stones);
        reply["palette"] = std::move(palette);
        reply["typography65"] = true;
        return {};
    }();
    if (outcome || !pending) return outcome;
    // The merge failed: the preservation's own check of its layout decides first.
    const json* list = stones ? stones.get() : member(reply, "stones");
    auto preserved = std::make_shared<json>(json::array());
    if (list != nullptr && list->is_array()) {
        const std::size_t n = std::min(*pending, list->size());
        preserved->get_ref<json::array_t&>().assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (auto settled = check_preserved_layout(preserved, token, options, cancel); !settled) return settled;
    return outcome;
}

// At most `cap` distinct stone colours. `colors_read`: the stones' `color` indices in order when
// preservation read them, so that the stones are not walked again. `positions`, when known: the
// palette positions the stones name, each by one stone at least and every stone's colour among
// them. Any position past the palette or not a colour gives the one sentence whichever stone
// meets it first, so the positions are judged once each instead of a stone at a time.
std::expected<void, std::string> check_color_budget(const json& reply, std::uint64_t cap,
                                                    const ReadVector<std::optional<std::uint64_t>>* colors_read,
                                                    const std::uint64_t* positions = nullptr) {
    const json* stones = member(reply, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Unsupported manual workflow result");
    if (stones->empty()) return {};
    const json* palette = member(reply, "palette");
    const std::size_t palette_size = palette != nullptr && palette->is_array() ? palette->size() : 0;
    // Each palette position is read once: its lower-case colour, or the failure when it is none.
    std::vector<std::optional<std::string>> lowered(palette_size);
    std::unordered_set<std::string> used;
    const auto count = [&](std::optional<std::uint64_t> index) -> std::expected<void, std::string> {
        if (!index) return fail("Unsupported manual color index");
        if (*index >= palette_size) return fail(kUnsupportedManualColor);
        auto& slot = lowered[*index];
        if (!slot) {
            auto color = parse_manual_material_color(&(*palette)[*index]);
            if (!color) return std::unexpected(std::move(color.error()));
            slot = ascii_lower(*color);
            used.insert(*slot);
        }
        return {};
    };
    if (positions != nullptr) {
        for (std::uint64_t left = *positions; left != 0; left &= left - 1)
            if (auto counted = count(static_cast<std::uint64_t>(std::countr_zero(left))); !counted) return counted;
    } else if (colors_read != nullptr) {
        for (const auto& index : *colors_read)
            if (auto counted = count(index); !counted) return counted;
    } else {
        for (const json& stone : *stones)
            if (auto counted = count(unsigned_value(member(stone, "color"))); !counted) return counted;
    }
    if (used.size() > cap)
        return fail(
            "Preserving edits and text would exceed the Original Image Colors budget. Previous design kept.");
    return {};
}

// The result's stones that preservation will read when there are previous stones to read as well,
// or nullptr. Nothing the workflow does before the preservation changes them, so their readers may
// run in the previous stones' wake; should the preservation stop before it reads them (its
// contract, a cancellation, a palette it refuses, no previous stone left), the reads go unused.
const json::array_t* new_stones_to_read_ahead(const ManualPreserveRequest& core) {
    if (!core.same_source || core.result == nullptr || !core.result->is_object()) return nullptr;
    // Previous stones that are not an array are read one by one on the calling thread, alone.
    const json& previous = previous_stones(core);
    if (!previous.is_array() || previous.empty()) return nullptr;
    const json* stones = member(*core.result, "stones");
    if (stones == nullptr || !stones->is_array() || stones->size() > kMaxManualStones) return nullptr;
    return &stones->get_ref<const json::array_t&>();
}

}  // namespace

std::expected<json, std::string> run_manual_workflow(ManualWorkflowRequest&& request, const CancelFlag& cancel) {
    ensure_value(request.current_cfg);
    ensure_value(request.prepared);
    ensure_value(request.core.old_points);
    ensure_value(request.core.old_layers);
    ensure_value(request.core.old_cfg);
    if (!request.prepared->is_array()) *request.prepared = json::array();
    if (request.schema != 1 || request.algorithm != kManualWorkflowAlgorithm ||
        request.prepared->size() > kMaxPreparedLettering || request.cap < 1 || request.cap > kMaxManualColorCap)
        return fail("Unsupported manual workflow contract");

    ManualPreserveRequest& core = request.core;
    if (!core.old_points->is_array()) *core.old_points = json::array();
    if (!core.old_layers->is_array()) *core.old_layers = json::array();
    const Token token = core.undefined_token ? Token(*core.undefined_token) : std::nullopt;
    const ManualEntryMap committed = index_color_clusters(*core.old_cfg);
    const ManualEntryMap current = index_color_clusters(*request.current_cfg);

    // The previous stones are read once into records; the refresh and the lettering removal change
    // the records, never the stones, so lent stones are never copied.
    ensure_value(core.cfg);
    const AutomaticColors automatic_colors(*core.cfg, *core.old_cfg, token);
    OldStonesSeen seen;
    std::unique_ptr<NewStoneReads> read_ahead;
    const json::array_t* ahead = new_stones_to_read_ahead(core);
    // Stones whose maker's record describes them need no reader.
    bool read_new = false;
    if (ahead != nullptr) {
        read_ahead = written_stone_reads(core.result_written.get(), *ahead);
        read_new = read_ahead == nullptr;
        if (read_new) read_ahead = std::make_unique<NewStoneReads>(ahead->size());
    }
    // The preservation walks the records for the stones they carry against the previous layers'
    // colours; unless the refresh or the lettering removal changes records or layers first, that
    // walk is made by the readers.
    std::vector<ColorValue> layer_colors;
    std::vector<CarriedStones> carried_parts;
    if (ahead != nullptr) {
        layer_colors.reserve(core.old_layers->size());
        for (const json& layer : *core.old_layers) layer_colors.push_back(read_color_value(member(layer, "color"), token));
    }
    NewStonesAlongside alongside;
    if (ahead != nullptr) {
        alongside.stones = read_new ? ahead : nullptr;
        alongside.scan = core.result_stones_unscanned;
        alongside.reads = read_ahead.get();
        alongside.carried = &carried_parts;
        alongside.layer_colors = layer_colors;
        alongside.cancel = &cancel;
    }
    ReadAhead* read_before = usable_read_ahead(core, token);
    OldStones old_points = read_before != nullptr
                               ? finish_read_ahead(*read_before, core, automatic_colors, seen, alongside)
                               : read_previous_stones(core, token, automatic_colors, seen, alongside);
    auto& layers = core.old_layers->get_ref<json::array_t&>();  // the working layers
    const ReviewedColors review{layers, current, committed, *core.old_cfg, token};
    // The records are walked again only for what the readers saw in them.
    if (seen.automatic_truthy.load()) {
        for (OldStone& stone : old_points) {
            if (!stone.automatic_truthy) continue;  // the refresh's first test, read with the stone
            if (auto refreshed = refresh_reviewed_color(stone, review); !refreshed)
                return std::unexpected(std::move(refreshed.error()));
        }
    }
    if (seen.lettering.load()) std::erase_if(old_points, [](const OldStone& stone) { return stone.lettering; });

    const PhysicalSettings options = core.options;
    // With lettering to merge, the exact check of the merged layout stands for the preservation's
    // own check as well.
    std::optional<CarriedStones> carried_ahead;
    if (!carried_parts.empty() && !seen.automatic_truthy.load() && !seen.lettering.load())
        carried_ahead = join_carried_parts(carried_parts);
    auto preserved = preserve_stones(core, &old_points, cancel, request.has_text, read_ahead.get(),
                                     carried_ahead ? &*carried_ahead : nullptr);
    if (!preserved) return std::unexpected(std::move(preserved.error()));
    json& reply = preserved->reply;
    auto* colors_read = preserved->colors ? &*preserved->colors : nullptr;

    if (request.has_text) {
        const auto pending = preserved->deferred ? std::optional<std::size_t>(preserved->checked) : std::nullopt;
        auto merged = merge_lettering(reply, request.prepared->get_ref<const json::array_t&>(), options, token,
                                      cancel, pending, colors_read, std::move(preserved->centres));
        if (!merged) return std::unexpected(std::move(merged.error()));
    }
    // The lettering adds stones and colours of its own.
    const std::uint64_t* positions =
        !request.has_text && preserved->color_positions ? &*preserved->color_positions : nullptr;
    auto budget = check_color_budget(reply, request.cap, colors_read, positions);
    if (!budget) return std::unexpected(std::move(budget.error()));
    return std::move(reply);
}

}  // namespace corv
