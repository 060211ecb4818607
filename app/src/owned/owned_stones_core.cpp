/*
 * Turns one stone edit into a preview of the whole edited layout, without changing the captured
 * stones. run_owned_stones drives it: build_stone_changes maps the intent to replacements,
 * additions and removals, the result passes the protection and clearance checks, and
 * assemble_repair_stones builds the final list. Stones are identified throughout by their index in
 * the captured list, with -1 for a new stone, so that list must keep its order from the first step
 * to the last. An error or a cancellation at a step ends the run with no preview.
 */
#include "owned/owned_stones_core.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "artwork/source_preparation.hpp"
#include "artwork/source_upload_finish.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/stone_protection.hpp"
#include "editing/edit_checks.hpp"
#include "repair/repair_stones_context.hpp"
#include "repair/repair_stones_settings.hpp"
#include "spacing/even_spacing.hpp"

namespace corv {
namespace owned_stones_steps {
namespace {

using nlohmann::json;
namespace si = stone_intent;

constexpr std::string_view kAddRefused = "Native Add requires an existing visible color and available capacity";
constexpr std::string_view kNoOriginal = "No original position for selected stone; use native Undo or Delete";

// A missing list, or one that is not an array, reads as an empty layout. The fallback is static so
// that the returned reference outlives the call.
const json& stone_list(const RepairStonesPlan& context) {
    static const json empty = json::array();
    return context.stones && context.stones->is_array() ? *context.stones : empty;
}

// round4 written as JSON: a value that is not finite becomes null (and is refused by the checks).
json rounded(double value) {
    const double r = round_to_4_decimals(value);
    return std::isfinite(r) ? json(r) : json(nullptr);
}

// The pointer refers into `stone` and is valid only while that value lives unchanged. Absent,
// non-text and empty values all give null, so two stones with empty identities are never taken for
// the same one.
const std::string* nonempty_text(const json& stone, std::string_view key) {
    const json* value = member(stone, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
    return &value->get_ref<const std::string&>();
}

// Every selected stone shifted by the same rounded offset.
void shift_selection(StoneChangeSet& set, const json& stones, std::span<const std::uint64_t> selected, double dx,
                     double dy) {
    // The offset is rounded once, before the loop, so all selected stones get the same one and
    // keep their arrangement. Each sum is rounded again because adding two four-decimal doubles
    // can leave a binary residue.
    const double ddx = round_to_4_decimals(dx);
    const double ddy = round_to_4_decimals(dy);
    for (const std::uint64_t i : selected) {
        // The change carries the whole stone, not just its new centre, because
        // assemble_repair_stones swaps in the complete record; members left out here would be lost
        // from the layout.
        json copy = stones[i];
        move_stone_centre(copy, rounded(number_or_nan(stones[i], "x") + ddx),
                          rounded(number_or_nan(stones[i], "y") + ddy));
        set.changes.push_back({static_cast<std::int64_t>(i), std::move(copy)});
    }
}

// x is tested first, so its error is the one reported when both values are bad. Move passes its
// offsets here, while Position and Add pass a target point.
std::expected<void, std::string> check_coordinates(double x, double y) {
    if (auto checked = check_repair_coordinate(x); !checked) return std::unexpected(std::move(checked.error()));
    if (auto checked = check_repair_coordinate(y); !checked) return std::unexpected(std::move(checked.error()));
    return {};
}

// The baseline stone a selected stone came from: the first whose anchor or generation identity
// matches (the anchor tested first for each).
const json* baseline_match(const json& baseline, const json& stone) {
    const std::string* anchor = nonempty_text(stone, "anchorId");
    const std::string* id = nonempty_text(stone, "id70a");
    // The baseline order decides before the kind of identity does. If entry 0 matches by "id70a"
    // and entry 3 by "anchorId", entry 0 is returned; the anchor takes precedence only within one
    // entry.
    for (const json& b : baseline) {
        if (anchor != nullptr && text_equals(member(b, "anchorId"), *anchor)) return &b;
        if (id != nullptr && text_equals(member(b, "id70a"), *id)) return &b;
    }
    return nullptr;
}

std::expected<void, std::string> even_changes(StoneChangeSet& set, const json& stones,
                                              std::span<const std::uint64_t> selected, double radius,
                                              const CancelFlag& cancel) {
    // The plan is requested through the same JSON reader that validates any other Even request, so
    // the points built here have to satisfy its schema. A reading failure is replaced by one fixed
    // sentence, while errors of the planner itself are passed on.
    const json request_value = {{"schema", 1},
                                {"algorithm", kEvenAlgorithm},
                                {"operation", "plan"},
                                {"points", build_even_points(selected, stones, radius)}};
    auto request = read_even_request(request_value);
    if (!request) return fail("Unsupported native Even Spacing selection");
    auto plan = plan_even_spacing(*request, cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const json* changes = member(*plan, "changes");
    if (changes == nullptr || !changes->is_array()) return fail("Missing native Even Spacing plan");
    for (const json& c : *changes) {
        const json* i = member(c, "i");
        // "i" must index the full captured list, not the selection: with 10 stones, 9 is accepted
        // and 10 refused. The test is on the stored JSON type, so a signed integer is refused even
        // when it is positive.
        if (i == nullptr || !i->is_number_unsigned() || i->get<std::uint64_t>() >= stones.size()) {
            return fail("Invalid native Even identity");
        }
        const std::uint64_t index = i->get<std::uint64_t>();
        json copy = stones[index];
        // Only x and y are overwritten, and the other members stay as copied. A coordinate missing
        // from the plan becomes null here.
        copy["x"] = member_or_null(c, "x");
        copy["y"] = member_or_null(c, "y");
        set.changes.push_back({static_cast<std::int64_t>(index), std::move(copy)});
    }
    set.strict = true;
    return {};
}

// A – the foreground mask of the uploaded frame, every foreground byte 255.
std::expected<SourcePreview, std::string> source_mask(const RepairStonesPlan& context,
                                                      const SourcePreparationRequest& source,
                                                      const CancelFlag& cancel) {
    const json& options = shared_or_null(context.options);
    const json& source_object = shared_or_null(context.source);
    const json* color_settings = member(source_object, "colorSettings");
    // Only "foreground70d" is taken over from the colour settings. When these are absent or not an
    // object, "config" is null rather than an object with a null member.
    const json policy_value = {
        {"colors", member_or_null(options, "colors")},
        {"foreground70d", nullptr},
        {"independentForeground", true},
        {"config", color_settings != nullptr && color_settings->is_object()
                       ? json{{"foreground70d", member_or_null(*color_settings, "foreground70d")}}
                       : json(nullptr)},
    };
    auto policy = read_preview_policy(policy_value);
    if (!policy) return fail("Invalid native editing preview policy");
    auto artwork = check_preview_foreground_policy(*policy);
    if (!artwork) return std::unexpected(std::move(artwork.error()));
    auto preview = prepare_source_preview70y(source, *artwork, cancel);
    if (!preview) return std::unexpected(std::move(preview.error()));
    for (std::uint8_t& byte : preview->mask) byte = byte != 0 ? 255 : 0;
    return preview;
}

std::vector<SourceFootprint> footprints_of(std::span<const EditStone> stones) {
    std::vector<SourceFootprint> out;
    out.reserve(stones.size());
    for (const EditStone& s : stones) out.push_back({s.x, s.y, s.radius});
    return out;
}

}  // namespace
}  // namespace owned_stones_steps

using namespace owned_stones_steps;

std::expected<void, std::string> check_stones_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kStonesCancelled);
    return {};
}

bool stone_checks_pass(const json& report) {
    const json* pass = member(report, "pass");
    return is_true_boolean(pass);
}

std::expected<json, std::string> check_stone_layout(const OwnedStonesServices& services, const json& stones,
                                                    const json& options, const CancelFlag& cancel) {
    if (services.layout_check) return services.layout_check(stones, options, cancel);
    return build_repair_stones_context(stones, options, cancel);
}

// Each branch validates its input before it indexes a stone, and fills `set` as it goes. A branch
// that fails midway leaves a partial set, which is dropped because only the error is returned.
std::expected<StoneChangeSet, std::string> build_stone_changes(const Intent& intent, const RepairStonesPlan& context,
                                                               double radius, const CancelFlag& cancel) {
    const json& stones = stone_list(context);
    StoneChangeSet set;
    // One flag for each captured stone, all false, so that a checked index can be set directly and
    // the later steps can walk this vector alongside the stones.
    set.removed.assign(stones.size(), false);
    auto selection = [&](const std::vector<std::uint64_t>& selected) {
        return check_stone_selection(stones.size(), selected);
    };
    auto outcome = std::visit(
        [&]<class T>(const T& edit) -> std::expected<void, std::string> {
            if constexpr (std::is_same_v<T, si::Move>) {
                if (auto ok = selection(edit.selected); !ok) return ok;
                if (auto ok = check_coordinates(edit.dx, edit.dy); !ok) return ok;
                shift_selection(set, stones, edit.selected, edit.dx, edit.dy);
            } else if constexpr (std::is_same_v<T, si::Position>) {
                if (auto ok = selection(edit.selected); !ok) return ok;
                if (auto ok = check_coordinates(edit.x, edit.y); !ok) return ok;
                // The first stone in request order is the reference, and the others follow by the
                // same offset. With stones at x = 10 and 14 and a target of 12, the offset is 2
                // and they land at 12 and 16. The selection check has to come before front() and
                // the indexing.
                const json& anchor = stones[edit.selected.front()];
                shift_selection(set, stones, edit.selected, edit.x - number_or_nan(anchor, "x"),
                                edit.y - number_or_nan(anchor, "y"));
            } else if constexpr (std::is_same_v<T, si::Add>) {
                const json& palette = shared_or_null(context.layers);
                const std::size_t colors = palette.is_array() ? palette.size() : 0;
                // The order of the tests matters: the colour is compared with the palette size
                // before it is used as an index. With 4 layers, colour 3 goes on to the hidden
                // test and 4 is refused at once. A layout that already holds 50,000 stones is
                // refused; 49,999 leaves room for one.
                if (stones.size() >= kMaxStonesForAdd || edit.color >= colors ||
                    layer_is_hidden(palette[edit.color])) {
                    return fail(kAddRefused);
                }
                if (auto ok = check_coordinates(edit.x, edit.y); !ok) return ok;
                set.changes.push_back(
                    {-1, json{{"x", rounded(edit.x)}, {"y", rounded(edit.y)}, {"color", edit.color}}});
            } else if constexpr (std::is_same_v<T, si::Delete>) {
                if (auto ok = selection(edit.selected); !ok) return ok;
                // Deletion records no change, only the flag, so an index given twice has no
                // further effect.
                for (const std::uint64_t i : edit.selected) set.removed[i] = true;
            } else if constexpr (std::is_same_v<T, si::Even>) {
                if (auto ok = selection(edit.selected); !ok) return ok;
                return even_changes(set, stones, edit.selected, radius, cancel);
            } else if constexpr (std::is_same_v<T, si::Reset>) {
                if (auto ok = selection(edit.selected); !ok) return ok;
                const json* baseline = context.original.stones.get();
                if (baseline == nullptr || !baseline->is_array()) return fail("Missing native repair baseline");
                // Only the centre comes from the baseline; the stone keeps its index and its own
                // record. A single stone without a match refuses the whole edit, so no partial
                // reset can result.
                for (const std::uint64_t i : edit.selected) {
                    const json* b = baseline_match(*baseline, stones[i]);
                    if (b == nullptr) return fail(kNoOriginal);
                    json copy = stones[i];
                    move_stone_centre(copy, member_or_null(*b, "x"), member_or_null(*b, "y"));
                    set.changes.push_back({static_cast<std::int64_t>(i), std::move(copy)});
                }
            } else {
                // The last alternative restores the original layout. All stones are tested here
                // because all are replaced; the later protection test would also stop this edit,
                // but with its general sentence about moving or removing.
                for (const json& stone : stones) {
                    if (stone_has_protection_flag(stone))
                        return fail("Restore Original is blocked while a stone is protected");
                }
                // Every captured stone is removed and every baseline stone added as new. With 5
                // captured and 3 baseline stones the result holds just those 3, in baseline order,
                // and the list of kept indices is empty.
                set.removed.assign(stones.size(), true);
                const json* baseline = context.original.stones.get();
                if (baseline == nullptr || !baseline->is_array()) return fail("Missing native original layout");
                set.changes.reserve(baseline->size());
                for (const json& b : *baseline) set.changes.push_back({-1, b});
                set.restore = true;
            }
            return {};
        },
        intent);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return set;
}

// For stones A, B, C with B removed, a change of key 2 to C' and a new stone N, the kept indices
// are 0 and 2 and the result is A, C', N. Kept index k thus belongs to result position k, and new
// stones come after the kept ones.
std::pair<std::vector<std::uint64_t>, json> assemble_repair_stones(const json& stones, const StoneChangeSet& set) {
    std::vector<const json*> replacement(stones.size(), nullptr);
    for (const StoneChange& change : set.changes) {
        // The sign is tested before the cast, since -1 as an unsigned number would be huge. Keys
        // beyond the list are ignored.
        if (change.key >= 0 && static_cast<std::uint64_t>(change.key) < stones.size()) {
            replacement[static_cast<std::size_t>(change.key)] = &change.stone;  // the last one wins
        }
    }
    std::vector<std::uint64_t> kept;
    json result = json::array();
    for (std::size_t i = 0; i < stones.size(); ++i) {
        // Removal wins over a replacement of the same stone. A flag vector shorter than the list
        // leaves the remaining stones in place.
        if (i < set.removed.size() && set.removed[i]) continue;
        kept.push_back(i);
        result.push_back(replacement[i] != nullptr ? *replacement[i] : stones[i]);
    }
    for (const StoneChange& change : set.changes) {
        if (change.key < 0) result.push_back(change.stone);
    }
    return {std::move(kept), std::move(result)};
}

// `run` is taken by value because its context is moved into the preview at the end. Cancellation
// is tested at the start and again before the result is handed over, and the flag is also passed
// to the longer steps between.
std::expected<StoneEditPreview, std::string> run_owned_stones(StonesRun run, const OwnedStonesServices& services) {
    const CancelFlag& cancel = run.cancel;
    if (auto ok = check_stones_cancelled(cancel); !ok) return std::unexpected(std::move(ok.error()));
    const RepairStonesPlan& context = run.context;
    const json& options = shared_or_null(context.options);
    const json& stones = stone_list(context);

    // Without an uploaded frame there is no mask, and the warning step is skipped. A null warning
    // in the preview therefore means either that no stone warned or that no frame was there to
    // compare with.
    std::optional<SourcePreview> mask;
    if (run.source) {
        auto prepared = source_mask(context, *run.source, cancel);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        mask = std::move(*prepared);
    }
    auto radius = read_stone_hole_settings(options);
    if (!radius) return std::unexpected(std::move(radius.error()));
    auto set = build_stone_changes(run.intent, context, *radius, cancel);
    if (!set) return std::unexpected(std::move(set.error()));

    // B – protection of every stone the edit touches; a new stone touches none.
    std::vector<bool> touched = set->removed;
    for (const StoneChange& change : set->changes) {
        // The key can be used as an index because keys of zero or more come from checked
        // selections or from the range test on the Even plan, and the vector has one flag for each
        // captured stone.
        if (change.key >= 0) touched[static_cast<std::size_t>(change.key)] = true;
    }
    for (std::size_t i = 0; i < touched.size(); ++i) {
        if (touched[i] && stone_has_protection_flag(stones[i])) {
            return fail("Protected native stones cannot be moved or removed");
        }
    }

    // C – every captured stone, then every change's new stone.
    EditCheckRequest request;
    request.schema = 1;
    request.algorithm = std::string(kEditCheckAlgorithm);
    request.points.reserve(stones.size());
    // No stone is skipped, not even a removed one: position in `points` must equal the original
    // index, since the change keys and the ignore list refer to it. One unreadable stone ends the
    // run.
    for (const json& stone : stones) {
        auto point = read_repair_stone(stone, *radius);
        if (!point) return std::unexpected(std::move(point.error()));
        request.points.push_back(*point);
    }
    request.changes.reserve(set->changes.size());
    for (const StoneChange& change : set->changes) {
        auto point = read_repair_stone(change.stone, *radius);
        if (!point) return std::unexpected(std::move(point.error()));
        request.changes.push_back({change.key, *point});
    }
    // Going through the flags lists each removed or replaced stone once and in ascending order,
    // even if several changes name it.
    for (std::size_t i = 0; i < touched.size(); ++i) {
        if (touched[i]) request.ignore.push_back(i);
    }

    // D – the exact checks; a failed verdict is answered, not refused.
    auto edit_options = read_edit_physical_settings(options);
    if (!edit_options) return std::unexpected(std::move(edit_options.error()));
    request.options = *edit_options;
    auto checks = run_edit_checks(request, cancel);
    if (!checks) return std::unexpected(std::move(checks.error()));

    // E – the source-edge warning, 128 proposed stones a call, until one warns.
    json warning = nullptr;
    if (mask) {
        std::vector<EditStone> before_points;
        std::vector<EditStone> after_points;
        // A moved stone appears in both lists, an added or restored one only in the second.
        // Deleted stones appear in neither, so a pure deletion leaves `after_points` empty and the
        // loop below never runs.
        for (const EditChange& change : request.changes) {
            if (change.i >= 0) before_points.push_back(request.points[static_cast<std::size_t>(change.i)]);
            after_points.push_back(change.stone);
        }
        const std::vector<SourceFootprint> before = footprints_of(before_points);
        const std::vector<SourceFootprint> after = footprints_of(after_points);
        const InkMaskView view{mask->mask, mask->width, mask->height};
        // 300 proposed stones go in groups of 128, 128 and 44; a warning in the second group means
        // the third is not examined. Each call receives the full list of earlier positions, not a
        // matching slice.
        for (std::size_t start = 0; start < after.size() && warning.is_null(); start += kWarningGroup) {
            const std::span<const SourceFootprint> group =
                std::span(after).subspan(start, std::min(kWarningGroup, after.size() - start));
            auto answer = services.warning
                              ? services.warning(edit_options->width, edit_options->height, view, before, group, cancel)
                              : check_source_warning70z(edit_options->width, edit_options->height, view, before, group,
                                                        cancel);
            if (!answer) return std::unexpected(std::move(answer.error()));
            if (*answer) warning = std::move(**answer);
        }
    }

    // F – the resulting layout.
    StoneEditPreview preview;
    auto [kept, result] = assemble_repair_stones(stones, *set);
    preview.kept = std::move(kept);
    preview.stones = std::move(result);
    // A stone's colour is an index into the palette, so restored stones need the palette of the
    // original layout, and other edits keep the captured one.
    if (set->restore) {
        const json* layers = context.original.layers.get();
        if (layers == nullptr || !layers->is_array()) return fail("Missing native baseline palette");
        preview.palette = *layers;
    } else {
        preview.palette = shared_or_null(context.layers);
    }
    if (auto ok = check_stones_cancelled(cancel); !ok) return std::unexpected(std::move(ok.error()));
    // `context` is a reference to run.context, so nothing after this move may read through it. The
    // layout and palette have been filled in by now for that reason.
    preview.context = std::move(run.context);
    preview.warning = std::move(warning);
    // The report is stored whether or not it passed; callers read the verdict with
    // stone_checks_pass.
    preview.checks = std::move(*checks);
    preview.restore = set->restore;
    preview.strict = set->strict;
    return preview;
}

}  // namespace corv
