/*
 * Turns a begin record into a retained drop context and later answers questions against it.
 * Opening hands two callbacks to the registry: a contract check, and a build that checks the
 * stones, indexes the layout and gathers the selected originals. A query works from that record
 * and the asked positions: it makes moved copies of the originals, passes them to the operation it
 * names, and tests the context's freshness before and after. Failures travel as text in the
 * expected result.
 */
#include "editing/retained_drop.hpp"

#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_search.hpp"
#include "editing/drop_validation.hpp"
#include "editing/retained_opened_reply.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxSelectedDropStones = 50'000;
constexpr double kMaxQueryCoordinate = 1200;

// newStone may be absent, which the false on its field allows; has_template then treats a null
// pointer and a JSON null alike.
const RecordDecl<DropBegin, 4> kDropBegin{
    "Begin",
    {field<&DropBegin::identity, read_edit_identity>("identity"),
     field<&DropBegin::request, read_drop_request>("request"),
     field<&DropBegin::protected_points, read_protected_flags>("protected"),
     field<&DropBegin::new_stone, read_any_json>("newStone", false)}};

bool has_template(const SharedJson& stone) { return stone && !stone->is_null(); }

// Folds every condition into one flag, so they all fail with the same text. The stone checks index
// by the selected numbers without testing them again, so they rely on this having passed.
std::expected<void, std::string> check_begin_contract(const DropBegin& begin,
                                                      const std::unordered_set<std::uint64_t>& selected) {
    const DropRequest& request = begin.request;
    const std::size_t points = request.points ? request.points->size() : 0;
    // The selected set is made from the ignore list, so a smaller set means a repeated index: {3,
    // 3} gives 1 < 2 and is refused. Changes must be absent or empty because positions come with
    // each query, and a template excludes a selection.
    bool bad = !retained_identity_accepted(begin.identity) || request.schema != 1 || request.algorithm != kOrdinaryDropAlgorithm ||
               (request.changes && !request.changes->empty()) || begin.protected_points.size() != points ||
               selected.size() > kMaxSelectedDropStones || selected.size() < request.ignore.size() ||
               (has_template(begin.new_stone) && !request.ignore.empty());
    // An absent layout counts as 0 points, so any selected index is then out of range; with 10
    // points, 9 passes and 10 fails.
    for (const std::uint64_t i : selected) bad = bad || i >= points;
    if (bad) return fail(kRetainedDropContractText);
    return {};
}

// Measures the compact serialised text in bytes, 8192 still being accepted; a value that is not an
// object is refused before it is serialised.
bool is_small_object(const json& value) {
    return value.is_object() && value.dump().size() <= kMaxDropMetadataBytes;
}

// The selection may be moved and the template placed: nothing protected, every selected stone and
// the template small objects, the template without a size of its own.
std::expected<void, std::string> check_begin_stones(const DropBegin& begin,
                                                    const std::unordered_set<std::uint64_t>& selected) {
    // Protection is tested over the whole selection before any metadata, so the text returned does
    // not depend on the set's unspecified iteration order.
    for (const std::uint64_t i : selected) {
        if (begin.protected_points[static_cast<std::size_t>(i)]) return fail(kProtectedDropStonesText);
    }
    const json& points = *begin.request.points;
    for (const std::uint64_t i : selected) {
        if (!is_small_object(points[static_cast<std::size_t>(i)])) return fail(kDropMetadataText);
    }
    if (has_template(begin.new_stone)) {
        const json& stone = *begin.new_stone;
        // A radius or size70a member refuses the template even when its value is null, since
        // contains looks only for the key.
        if (!is_small_object(stone) || stone.contains("radius") || stone.contains("size70a")) {
            return fail(kDropMetadataText);
        }
    }
    return {};
}

// Copies of the selected originals (or of the template for -1) at the asked positions.
std::expected<std::vector<json>, std::string> build_query_stones(const RetainedDropContext& record,
                                                                 const std::vector<DropChange>& changes) {
    std::vector<json> stones;
    stones.reserve(changes.size());
    std::unordered_set<std::int64_t> seen;
    for (const DropChange& change : changes) {
        // A NaN compares false against the limit and would pass it, hence the finite test; exactly
        // 1200 or -1200 is accepted. The insert refuses an index already seen in this query.
        if (!std::isfinite(change.x) || !std::isfinite(change.y) || std::fabs(change.x) > kMaxQueryCoordinate ||
            std::fabs(change.y) > kMaxQueryCoordinate || !seen.insert(change.i).second) {
            return fail("Unsupported native drop coordinates or duplicate identities");
        }
        const json* original = nullptr;
        if (change.i == -1) {
            if (!record.selected_originals.empty()) return fail("New drop cannot replace selected identities");
            if (!has_template(record.add_template)) return fail("Missing native add template");
            original = record.add_template.get();
        } else if (change.i < -1) {
            return fail("Unsupported native drop identity");
        } else {
            const auto found = record.selected_originals.find(static_cast<std::uint64_t>(change.i));
            if (found == record.selected_originals.end()) return fail("Native drop changed an unselected identity");
            original = found->second.get();
        }
        // The retained original serves later queries too, so the position is written to a copy,
        // which keeps the other members.
        json stone = *original;
        stone["x"] = change.x;
        stone["y"] = change.y;
        stones.push_back(std::move(stone));
    }
    // Repeated and unselected indices were refused above, so an equal count proves the whole
    // selection is present: with 2 and 5 selected, asking for 2 alone gives 1 stone against 2 and
    // fails. A template expects exactly one stone.
    const std::size_t expected = has_template(record.add_template) ? 1 : record.selected_originals.size();
    if (stones.size() != expected) return fail("Native drop selection membership changed");
    return stones;
}

std::expected<json, std::string> answer_drop_query(const OrdinaryDropContext& context, const DropQuery& query,
                                                   std::span<const json> stones) {
    if (query.operation == "check") {
        auto pass = check_drop_selection(context, stones);
        if (!pass) return std::unexpected(std::move(pass.error()));
        return json(*pass);
    }
    if (query.operation == "preview") return search_drop_slot(context, stones, query.zoom);
    if (query.operation == "resolve") return resolve_drop_slot(context, stones, query.zoom);
    if (query.operation == "home") return propose_drop_home(context, stones, query.zoom);
    return fail(kUnsupportedDropOperationText);
}

}  // namespace

std::expected<DropBegin, std::string> read_drop_begin(const json& v, RepeatCursor at) { return kDropBegin.read(v, at); }

std::expected<json, std::string> begin_drop_context(DropEditing& registry, const DropBegin& begin,
                                                    const MonotonicClock& clock) {
    const std::unordered_set<std::uint64_t> selected(begin.request.ignore.begin(), begin.request.ignore.end());
    const std::uint64_t point_count = begin.request.points ? begin.request.points->size() : 0;
    auto opened = open_drop_context(
        registry, begin.identity, point_count, clock, [&] { return check_begin_contract(begin, selected); },
        [&](const CancelFlag& cancel) -> std::expected<DropContextParts, std::string> {
            // Protection and metadata are settled before the index is built, so a refused
            // selection costs no build.
            if (auto stones = check_begin_stones(begin, selected); !stones) {
                return std::unexpected(std::move(stones.error()));
            }
            const StoneSpan points = stones_of(*begin.request.points);
            auto context = build_ordinary_drop_context(points, begin.request.ignore, begin.request.options, cancel);
            if (!context) return std::unexpected(std::move(context.error()));
            if (auto profiled = init_drop_context(*context, begin.request.math_profile); !profiled) {
                return std::unexpected(std::move(profiled.error()));
            }
            SharedJson add_template = has_template(begin.new_stone) ? begin.new_stone : nullptr;
            return DropContextParts{std::move(*context), std::move(add_template),
                                    collect_selected_originals(selected, points)};
        });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return retained_opened_reply(kRetainedDropContractName, *opened, point_count);
}

std::expected<json, std::string> run_drop_query(const RetainedDropContext& record, const EditIdentity& identity,
                                                const DropQuery& query, const MonotonicClock& clock) {
    if (auto fresh = check_drop_context_fresh(record, identity, clock()); !fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    if (query.changes.size() > kMaxDropChanges) return fail(kDropSelectionLimitText);
    auto stones = build_query_stones(record, query.changes);
    if (!stones) return std::unexpected(std::move(stones.error()));
    auto reply = answer_drop_query(record.context, query, *stones);
    if (!reply) return reply;
    // The clock is read again, so a query that starts at 119 s of the context's life and ends at
    // 121 s is judged at 121 s. An error from the operation itself is returned before this test.
    if (auto fresh = check_drop_context_fresh(record, identity, clock()); !fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    return reply;
}

}  // namespace corv
