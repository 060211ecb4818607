#include "owned/mixed_repair_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_protection.hpp"
#include "common/short_text.hpp"
#include "common/stone_sizes.hpp"
#include "document/mixed_export.hpp"
#include "owned/repair_identity.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

struct MixedRetainedFacts {
    // A record's identity, layer, owner and centre as the rebuild compares them.
    struct Record {
        const nlohmann::json* identity;  // its "id70a" member; nullptr without one
        std::uint32_t text_at;           // a string identity's bytes in `texts`...
        std::uint32_t text_size;         // ...or kNoText for any other identity
        bool untexted;                   // no truthy "text65"
        bool image_owner;                // owner exactly "image"
        bool centre_on_grid[2];          // x, y finite and on the 0.0001 mm grid
        std::optional<std::uint64_t> color;  // the layer index, when it is one
        double x;                        // the centre's numbers; NaN where a member is not a number,
        double y;                        // which no proposed centre equals
    };
    static constexpr std::uint32_t kNoText = 0xffff'ffff;
    SharedJson retained;  // the list described, kept alive with the identities that point into it
    std::vector<Record> records;
    std::string texts;
    // The identity counter over every record (the rebuild takes each record's identity once).
    std::uint64_t largest_identity = 0;
    bool unsafe_identity = false;
};

namespace mixed_repair_model_steps {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMixedRepairIdentityLimit = std::uint64_t{1} << 53;  // 2^53
constexpr std::string_view kMixedRepairIdentityPrefix = "s70a-";

bool truthy_member(const json& record, std::string_view key) { return json_truthy(member(record, key)); }

// The order of two member names. Names mostly differ in their first byte, which is compared before
// the whole text; names that share it are mostly the same name.
[[gnu::always_inline]] inline int name_order(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    if (same_short_text(a, b)) return 0;
    return a.compare(b);
}

// The members named by `keys` (given in ascending byte order) of an object, found in one walk over
// its members, which the object keeps in that same order; nullptr for a missing one or when the
// value is not an object, as member() answers.
template <std::size_t N>
std::array<const json*, N> members_of(const json& object, const std::array<std::string_view, N>& keys) {
    std::array<const json*, N> found{};
    const auto* members = object.get_ptr<const json::object_t*>();
    if (members == nullptr) return found;
    std::size_t k = 0;
    for (auto it = members->begin(); it != members->end() && k < N; ++it) {
        const std::string_view key = it->first;
        int c = 0;
        while (k < N && (c = name_order(keys[k], key)) < 0) ++k;
        if (k < N && c == 0) found[k++] = &it->second;
    }
    return found;
}

// members_of, walking from the last member: for names that sort after most others (the centre),
// so that the members before the first of them are never visited.
template <std::size_t N>
std::array<const json*, N> members_from_back(const json& object, const std::array<std::string_view, N>& keys) {
    std::array<const json*, N> found{};
    const auto* members = object.get_ptr<const json::object_t*>();
    if (members == nullptr) return found;
    std::size_t k = N;  // keys[0, k) are still looked for
    for (auto it = members->end(); it != members->begin() && k > 0;) {
        --it;
        const std::string_view key = it->first;
        int c = 0;
        while (k > 0 && (c = name_order(keys[k - 1], key)) > 0) --k;
        if (k > 0 && c == 0) found[--k] = &it->second;
    }
    return found;
}

// The members the rebuild reads of every record handed to Smart Repair, and of its proposed stone.
constexpr std::array<std::string_view, 6> kRecordKeys = {"color", "id70a", "owner70a", "text65", "x", "y"};
constexpr std::array<std::string_view, 3> kStoneKeys = {"id70a", "x", "y"};

// Whether two identities are equal by json_equal_exact, two strings compared in place.
bool same_identity(const json* a, const json* b) {
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    const auto* x = a->get_ptr<const json::string_t*>();
    const auto* y = b->get_ptr<const json::string_t*>();
    if (x != nullptr && y != nullptr) return same_short_text(*x, *y);
    return json_equal_exact(*a, *b);
}

bool is_image_owner(const json* owner) {
    const auto* text = owner != nullptr ? owner->get_ptr<const json::string_t*>() : nullptr;
    return text != nullptr && same_short_text(*text, "image");
}

// Whether a retained record is free of the locks that keep it in place whatever its layer:
// protection, a manual colour, lettering and a size of its own.
bool free_of_record_locks(const json& record) {
    return !is_protected_stone(record) && !truthy_member(record, "perStoneManual59") &&
           !truthy_member(record, "text65") && !truthy_member(record, "size70a");
}

// The largest counter among identities "s70a-" + digits, and whether one was not a safe integer
// (any other identity counts for nothing).
struct IdentityCounter {
    std::uint64_t largest = 0;
    bool unsafe = false;
    void take(const json* identity) {
        const auto* text = identity != nullptr ? identity->get_ptr<const json::string_t*>() : nullptr;
        if (text == nullptr || text->size() <= kMixedRepairIdentityPrefix.size() ||
            !text->starts_with(kMixedRepairIdentityPrefix))
            return;
        std::uint64_t value = 0;
        for (std::size_t i = kMixedRepairIdentityPrefix.size(); i < text->size(); ++i) {
            const char c = (*text)[i];
            if (c < '0' || c > '9') return;
            // Past 2^53 the identity is refused anyway, so the value never needs more than 64 bits.
            if (value < kMixedRepairIdentityLimit) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value >= kMixedRepairIdentityLimit) unsafe = true;
        else if (value > largest) largest = value;
    }
};

// The number a retained centre member holds, NaN for one that is not a number.
double centre_number(const json* value) {
    return number_value(value).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Whether a centre number is one the rebuild accepts: finite and on the 0.0001 mm grid.
bool on_centre_grid(double value) { return std::isfinite(value) && on_4_decimal_grid(value); }

std::shared_ptr<const MixedRetainedFacts> read_retained_facts(const SharedJson& list) {
    auto facts = std::make_shared<MixedRetainedFacts>();
    facts->retained = list;
    const json::array_t& records = shared_array_or_empty(list).get_ref<const json::array_t&>();
    facts->records.reserve(records.size());
    IdentityCounter counter;
    for (const json& record : records) {
        const auto [color_value, id, owner, text, x, y] = members_of(record, kRecordKeys);
        const double cx = centre_number(x);
        const double cy = centre_number(y);
        MixedRetainedFacts::Record fact{id,
                                        0,
                                        MixedRetainedFacts::kNoText,
                                        !json_truthy(text),
                                        is_image_owner(owner),
                                        {on_centre_grid(cx), on_centre_grid(cy)},
                                        unsigned_value(color_value),
                                        cx,
                                        cy};
        const auto* id_text = id != nullptr ? id->get_ptr<const json::string_t*>() : nullptr;
        if (id_text != nullptr && id_text->size() < MixedRetainedFacts::kNoText &&
            facts->texts.size() < MixedRetainedFacts::kNoText - id_text->size()) {
            fact.text_at = static_cast<std::uint32_t>(facts->texts.size());
            fact.text_size = static_cast<std::uint32_t>(id_text->size());
            facts->texts += *id_text;
        }
        counter.take(id);
        facts->records.push_back(fact);
    }
    facts->largest_identity = counter.largest;
    facts->unsafe_identity = counter.unsafe;
    return facts;
}

// Whether a retained record's identity and a proposed one are equal by json_equal_exact.
bool same_identity(const MixedRetainedFacts& facts, const MixedRetainedFacts::Record& record, const json* proposed) {
    const auto* text = proposed != nullptr ? proposed->get_ptr<const json::string_t*>() : nullptr;
    if (text != nullptr && record.text_size != MixedRetainedFacts::kNoText)
        return same_short_text(std::string_view(facts.texts).substr(record.text_at, record.text_size), *text);
    return same_identity(record.identity, proposed);
}

json added_centre(const json* value) {
    if (value == nullptr) return nullptr;
    if (value->is_number_float() && !std::isfinite(value->get<double>())) return nullptr;
    return *value;
}

// Hole radius in mm of one stone against the model's sizes. The stones of one text object, and the
// moved and added image stones, mostly share a size: the memo reads each once.
std::expected<double, std::string> repair_hole_radius(const json& stone, const MixedRepairModel& model,
                                                      StoneSizeMemo& sizes) {
    if (!model.size_model || model.size_model->is_null()) return fail("Missing mixed repair model");
    auto size = sizes.read(stone, *model.size_model);
    if (!size) return std::unexpected(std::move(size.error()));
    return static_cast<double>(size->cutting_hole_units) / 20'000.0;
}

using TextBox = std::array<double, 4>;  // minX, minY, maxX, maxY

// What became of each retained record in a rebuild: left out of the repair (its record is the
// retained one), handed to Smart Repair and kept in place, or moved.
enum class Slot : std::uint8_t { Kept, Projected, Moved };

// A rebuild as decisions, before any record is copied: the moved records' new centres (a null
// coordinate is unchanged) and the records of the added stones.
struct RebuildPlan {
    struct Move {
        std::size_t at;
        const json* x;
        const json* y;
    };
    std::vector<Slot> slots;  // one per retained record
    std::vector<Move> moves;
    std::vector<json> added;
};

// Steps 1 to 8 of the rebuild with their sentences, in their order. With readings of the
// proposal's first stones (taken while their identities were written), those stand for the stones'
// members.
std::expected<RebuildPlan, std::string> plan_rebuild(const std::optional<MixedRepairModel>& model,
                                                     std::size_t repair_count, const json& proposed,
                                                     const ProposalReadings* readings = nullptr) {
    if (!model) return fail("Missing mixed repair state");
    const std::size_t count = proposed.is_array() ? proposed.size() : 0;
    if (!proposed.is_array() || count < repair_count || count > kMaxMixedRepairStones)
        return fail("Invalid mixed repair result count");
    const json& retained = shared_array_or_empty(model->retained);
    const json& layers = shared_array_or_empty(model->layers);
    const std::optional<std::size_t> image_layer = find_visible_layer_by_color(layers, model->image_color);
    if (!image_layer) return fail("Missing mixed repair image color");
    if (model->index_projection.size() != repair_count) return fail("Invalid mixed repair index projection");

    const json::array_t& records = retained.get_ref<const json::array_t&>();
    const json::array_t& stones = proposed.get_ref<const json::array_t&>();
    // A model read when its job began carries the facts; any other has them read here.
    std::shared_ptr<const MixedRetainedFacts> kept = model->retained_facts;
    if (!kept || kept->retained != model->retained) kept = read_retained_facts(model->retained);
    const MixedRetainedFacts& facts = *kept;
    const bool read_before = readings != nullptr && repair_count != 0 && readings->stones.size() == repair_count &&
                             readings->first == &stones[0];
    RebuildPlan plan;
    // The slots double as the set of used projection entries. An entry past the records is refused
    // on the spot, so it can never be the earlier half of a duplicate.
    plan.slots.assign(retained.size(), Slot::Kept);
    for (std::size_t i = 0; i < repair_count; ++i) {
        const std::uint64_t k = model->index_projection[i];
        if (k < retained.size() && plan.slots[static_cast<std::size_t>(k)] != Slot::Kept)
            return fail("Duplicate mixed repair index");
        if (k >= retained.size()) return fail("Invalid mixed repair index");
        const auto at = static_cast<std::size_t>(k);
        plan.slots[at] = Slot::Projected;
        const MixedRetainedFacts::Record& fact = facts.records[at];
        const json* proposed_centre[2];
        bool numbers[2];
        double values[2];
        bool same_id = false;
        if (read_before) {
            const ProposedStoneReading& reading = readings->stones[i];
            proposed_centre[0] = reading.x;
            proposed_centre[1] = reading.y;
            numbers[0] = reading.x_number;
            numbers[1] = reading.y_number;
            values[0] = reading.x_value;
            values[1] = reading.y_value;
            if (reading.id_size != ProposedStoneReading::kNoText && fact.text_size != MixedRetainedFacts::kNoText)
                same_id = same_short_text(std::string_view(facts.texts.data() + fact.text_at, fact.text_size),
                                          std::string_view(reading.id_text, reading.id_size));
            else
                same_id = same_identity(facts, fact, reading.id);
        } else {
            const auto [proposed_id, stone_x, stone_y] = members_from_back(stones[i], kStoneKeys);
            proposed_centre[0] = stone_x;
            proposed_centre[1] = stone_y;
            for (int c = 0; c < 2; ++c) {
                const json* q = proposed_centre[c];
                const auto number = number_value(q);
                numbers[c] = number.has_value();
                values[c] = number.value_or(0.0);
            }
            same_id = same_identity(facts, fact, proposed_id);
        }
        if (!same_id || !fact.untexted) return fail("Mixed repair identity projection changed");
        // A record on a layer that cannot be read is refused unless a lock already keeps it in
        // place; whether a readable one may move matters only once a centre differs. Only then is
        // the record itself read. A record of another owner than the image (a studio layer's stone,
        // handed over so that the repair keeps clear of it) is locked by its owner.
        const json& record = records[at];
        const std::optional<std::uint64_t> color = fact.color;
        std::optional<bool> movable;
        if (!fact.image_owner) movable = false;
        if (!color || *color >= layers.size()) {
            if (fact.image_owner && free_of_record_locks(record)) return fail("Invalid mixed repair color");
            movable = false;
        }
        const double retained_centre[2] = {fact.x, fact.y};
        const json* moved[2] = {nullptr, nullptr};
        for (int c = 0; c < 2; ++c) {
            const json* q = proposed_centre[c];
            if (!numbers[c]) return fail("Invalid mixed repair center");
            const double value = values[c];
            // A centre equal to the retained one is on the grid exactly when that one is (0.0 and
            // -0.0 alike), which the facts tell.
            if (retained_centre[c] == value) {
                if (!fact.centre_on_grid[c]) return fail("Invalid mixed repair center");
                continue;
            }
            if (!on_centre_grid(value)) return fail("Invalid mixed repair center");
            if (!movable) {
                const bool shown = !layer_is_hidden(layers[static_cast<std::size_t>(*color)]);
                movable = shown && *color == *image_layer && free_of_record_locks(record);
            }
            if (!*movable) return fail("Mixed Smart Repair cannot move protected/text/manual records");
            moved[c] = q;
        }
        if (moved[0] != nullptr || moved[1] != nullptr) {
            plan.slots[at] = Slot::Moved;
            plan.moves.push_back({at, moved[0], moved[1]});
        }
    }

    // The identity counter of step 7 takes every retained record's identity once, whichever slot
    // it is in, so the facts' counter over the whole list is the one; a refusal waits until every
    // repair stone has passed step 6.
    if (facts.unsafe_identity) return fail("Unsafe mixed repair identity");
    std::uint64_t counter = facts.largest_identity;
    plan.added.reserve(count - repair_count);
    for (std::size_t j = repair_count; j < count; ++j) {
        const json& stone = proposed[j];
        const std::optional<std::uint64_t> color = unsigned_value(member(stone, "color"));
        if (!color || *color != *image_layer)
            return fail("Mixed Smart Repair added color differs from retained image color");
        if (counter >= kMixedRepairIdentityLimit - 1) return fail("Mixed repair identity exhausted");
        ++counter;
        json record(json::value_t::object);
        json::object_t& members = record.get_ref<json::object_t&>();
        members.emplace("x", added_centre(member(stone, "x")));
        members.emplace("y", added_centre(member(stone, "y")));
        members.emplace("color", *image_layer);
        members.emplace("owner70a", "image");
        members.emplace("id70a", std::string(kMixedRepairIdentityPrefix) + std::to_string(counter));
        members.emplace("placementRole", "packed");
        members.emplace("repairAdded", true);
        plan.added.push_back(std::move(record));
    }
    return plan;
}

void move_centre(json& record, const RebuildPlan::Move& move) {
    if (move.x != nullptr) record["x"] = *move.x;
    if (move.y != nullptr) record["y"] = *move.y;
}

// The text objects' boxes. Records handed to Smart Repair carry no lettering (the rebuild refuses
// a truthy `text65` among them), so only the other positions are read when the slots are known.
std::expected<std::unordered_map<std::string, TextBox>, std::string> collect_text_reserve(
    const MixedRepairModel& model, std::span<const Slot> slots, StoneSizeMemo& sizes) {
    std::unordered_map<std::string, TextBox> boxes;
    const json& retained = shared_array_or_empty(model.retained);
    for (std::size_t v = 0; v < retained.size(); ++v) {
        if (v < slots.size() && slots[v] != Slot::Kept) continue;
        const json& record = retained[v];
        const json* text = member(record, "text65");
        if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
        auto r = repair_hole_radius(record, model, sizes);
        if (!r) return std::unexpected(std::move(r.error()));
        const json* x = member(record, "x");
        const json* y = member(record, "y");
        if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return fail("Invalid text bounds");
        const TextBox hole = {x->get<double>() - *r, y->get<double>() - *r, x->get<double>() + *r,
                              y->get<double>() + *r};
        auto [at, fresh] = boxes.try_emplace(text->get<std::string>(), hole);
        if (fresh) continue;
        TextBox& box = at->second;
        box = {std::min(box[0], hole[0]), std::min(box[1], hole[1]), std::max(box[2], hole[2]),
               std::max(box[3], hole[3])};
    }
    return boxes;
}

std::expected<double, std::string> text_reserve_gap(const MixedRepairModel& model) {
    const json* options = model.radius_options.get();
    if (options == nullptr || !options->is_object() || options->empty()) return fail("Invalid text reserve gap");
    const json* gap = member(*options, "gap");
    if (gap == nullptr || !gap->is_number()) return fail("Invalid text reserve gap");
    return gap->get<double>();
}

// Moved and added image stones must keep clear of every text object's box, widened by their own
// hole radius and the gap. With the rebuild's slots, a record handed to Smart Repair is known to
// be unchanged when it stayed (its centres were equal finite numbers), and an image stone changed
// when it moved.
std::expected<void, std::string> check_text_reserve(const MixedRepairModel& model,
                                                    std::span<const json* const> rebuilt,
                                                    std::span<const Slot> slots) {
    StoneSizeMemo sizes;
    auto boxes = collect_text_reserve(model, slots, sizes);
    if (!boxes) return std::unexpected(std::move(boxes.error()));
    const json& retained = shared_array_or_empty(model.retained);
    std::optional<double> gap;
    for (std::size_t v = 0; v < rebuilt.size(); ++v) {
        const json& record = *rebuilt[v];
        const Slot slot = v < slots.size() ? slots[v] : Slot::Kept;
        if (slot == Slot::Projected) continue;
        if (slot == Slot::Kept) {
            if (!text_equals(member(record, "owner70a"), "image")) continue;
            if (v < retained.size() && same_number_or_neither(member(record, "x"), member(retained[v], "x")) &&
                same_number_or_neither(member(record, "y"), member(retained[v], "y")))
                continue;
        }
        auto rc = repair_hole_radius(record, model, sizes);
        if (!rc) return std::unexpected(std::move(rc.error()));
        if (!gap) {
            auto read = text_reserve_gap(model);
            if (!read) return std::unexpected(std::move(read.error()));
            gap = *read;
        }
        const json* xv = member(record, "x");
        const json* yv = member(record, "y");
        if (xv == nullptr || yv == nullptr || !xv->is_number() || !yv->is_number())
            return fail("Invalid repair text reserve");
        const double x = xv->get<double>();
        const double y = yv->get<double>();
        const double d = *rc + *gap;
        for (const auto& [id, box] : *boxes) {
            if (box[0] - d <= x && x <= box[2] + d && box[1] - d <= y && y <= box[3] + d)
                return fail("Mixed Smart Repair candidate intersects reserved text bounds; project retained");
        }
    }
    return {};
}

// The text reserve and the exact inspection of the rebuilt records.
std::expected<void, std::string> check_rebuilt_records(const MixedRepairModel& model,
                                                       std::span<const json* const> records,
                                                       std::span<const Slot> slots, bool records_listed,
                                                       const CancelFlag& cancel) {
    if (auto reserve = check_text_reserve(model, records, slots); !reserve) return reserve;
    // The request is read without its points: the inspection reads the records where they are,
    // since a copy of 50,000 records would cost more than the inspection.
    auto radius = read_mixed_inspect_request(json::array(), shared_or_null(model.radius_options),
                                             shared_or_null(model.size_model));
    if (!radius || !records_listed) return fail("Invalid mixed Smart Repair physical contract");
    auto report = run_mixed_size_inspection(*radius, records, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!mixed_report_passes_all(*report, records.size()))
        return fail("Final native mixed Smart Repair clearance refused; project retained");
    return {};
}

}  // namespace
}  // namespace mixed_repair_model_steps

using namespace mixed_repair_model_steps;
using nlohmann::json;

std::optional<MixedRepairModel> mixed_repair_model_of(const EditingSource& context) {
    if (!context.mixed_repair_input) return std::nullopt;
    const DocumentOwnerModel& input = *context.mixed_repair_input;
    return MixedRepairModel{context.single_color, context.image_stone_positions, input.stones, input.layers,
                            input.options, input.mixed, nullptr};
}

void keep_retained_facts(MixedRepairModel& model) { model.retained_facts = read_retained_facts(model.retained); }

std::expected<json, std::string> rebuild_mixed_owners(const std::optional<MixedRepairModel>& model,
                                                      std::size_t repair_count, const json& proposed) {
    auto plan = plan_rebuild(model, repair_count, proposed);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const json& retained = shared_array_or_empty(model->retained);
    json out = json::array();
    json::array_t& records = out.get_ref<json::array_t&>();
    records.reserve(retained.size() + plan->added.size());
    records.insert(records.end(), retained.begin(), retained.end());
    for (const RebuildPlan::Move& move : plan->moves) move_centre(records[move.at], move);
    for (json& added : plan->added) records.push_back(std::move(added));
    return out;
}

std::expected<void, std::string> check_rebuilt_mixed_repair(const MixedRepairModel& model, const SharedJson& rebuilt,
                                                            const CancelFlag& cancel) {
    const bool listed = rebuilt && rebuilt->is_array();
    std::vector<const json*> records;
    if (listed) {
        records.reserve(rebuilt->size());
        for (const json& record : *rebuilt) records.push_back(&record);
    }
    return check_rebuilt_records(model, records, {}, listed, cancel);
}

namespace mixed_repair_model_steps {
namespace {

std::expected<void, std::string> check_owned_repair(const std::optional<MixedRepairModel>& model,
                                                    std::size_t repair_count, const json& proposed,
                                                    const ProposalReadings* readings, const CancelFlag& cancel) {
    if (!model) return fail("Missing mixed repair model");
    auto plan = plan_rebuild(model, repair_count, proposed, readings);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The rebuilt list without copying it: the moved records are copied with their new centres,
    // every other position reads its retained record.
    const json& retained = shared_array_or_empty(model->retained);
    std::vector<json> moved;
    moved.reserve(plan->moves.size());
    std::vector<const json*> records;
    records.reserve(retained.size() + plan->added.size());
    for (const json& record : retained.get_ref<const json::array_t&>()) records.push_back(&record);
    for (const RebuildPlan::Move& move : plan->moves) {
        moved.push_back(retained[move.at]);
        move_centre(moved.back(), move);
        records[move.at] = &moved.back();
    }
    for (const json& added : plan->added) records.push_back(&added);
    return check_rebuilt_records(*model, records, plan->slots, true, cancel);
}

}  // namespace
}  // namespace mixed_repair_model_steps

std::expected<void, std::string> run_owned_repair(const std::optional<MixedRepairModel>& model,
                                                  std::size_t repair_count, const json& proposed,
                                                  const CancelFlag& cancel) {
    return check_owned_repair(model, repair_count, proposed, nullptr, cancel);
}

std::expected<void, std::string> run_owned_repair(const std::optional<MixedRepairModel>& model,
                                                  std::size_t repair_count, const json& proposed,
                                                  const ProposalReadings& readings, const CancelFlag& cancel) {
    return check_owned_repair(model, repair_count, proposed, &readings, cancel);
}

}  // namespace corv
