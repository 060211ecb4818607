/*
 * Changes a document's stone array: recolours, cleans up, aligns and duplicates stones, and hands
 * back a new value together with its order tree. The entry points for clean-up, align and
 * duplicate first ask whether the layout is mixed; uniform layouts go through one JSON request to
 * the editor actions kernel, mixed ones through the document model, whole-number distances or a
 * placement search with a check callback. Kernels only propose: indices, counts, protection or the
 * resulting geometry are tested here before an outcome is built. Stones and their order nodes are
 * parallel arrays, so whatever picks, appends or drops a stone must do the same to its node.
 * Errors leave as text and carry no partial result.
 */
#include "project/stone_array_edits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/physical_settings.hpp"
#include "common/stone_protection.hpp"
#include "common/stone_sizes.hpp"
#include "document/color_state_order.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/shared_array.hpp"
#include "document/stone_deletion.hpp"
#include "editing/drop_context.hpp"
#include "editing/editor_actions.hpp"
#include "project/color_job_requests.hpp"
#include "project/stone_edit_support.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Shared limit of two different counts: mixed clean-up counts compared pairs, mixed duplicate adds
// up stones, copies and reported comparisons over all tries. Reaching the limit exactly still
// passes; one more is an error.
constexpr std::uint64_t kMixedWorkBudget = 10'000'000;

// The members a copied stone must not take along: it is neither at home nor part of a generation.
constexpr std::string_view kCopyDropsMembers[] = {"homeX", "homeY", "generationId", "anchorId"};

// The physical record of the editor engines, copied from layout options (holeExtra spelt in snake
// case); null where a member is absent.
json editor_physical(const json& options) {
    // All six keys are written even when an option is missing, so it is the reader of the request
    // that decides whether a null is acceptable.
    json physical = json::object();
    physical["width"] = member_or_null(options, "width");
    physical["height"] = member_or_null(options, "height");
    physical["diameter"] = member_or_null(options, "diameter");
    physical["hole_extra"] = member_or_null(options, "holeExtra");
    physical["gap"] = member_or_null(options, "gap");
    physical["density"] = member_or_null(options, "density");
    return physical;
}

// Keeps the order and any repeats of the selection as given. That order matters: callers pair the
// k-th answered point with the k-th selected stone.
json selection_json(std::span<const std::uint64_t> selected) {
    json list = json::array();
    for (const std::uint64_t index : selected) list.push_back(index);
    return list;
}

// A count stored as a signed or floating number is treated like a missing one. The duplicate route
// turns an empty result into an error, because its work budget could not be kept without the
// count.
std::optional<std::uint64_t> report_comparisons(const json& report) {
    const json* value = report.is_object() ? member(report, "comparisons") : nullptr;
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

json rounded_coordinate(double value) {
    // Rounded before the inspection sees it, so the number that is judged is the same number that
    // is later stored: 11.600299999999999 becomes 11.6003.
    const double rounded = round_to_4_decimals(value);
    return finite_or_null(rounded);
}


// Uniform editor actions: a flag, or a whole-number colour naming an existing hidden layer.
bool editor_action_stone_protected(const json& stone, const json& layers) {
    if (!stone.is_object()) return false;
    if (stone_has_protection_flag(stone)) return true;
    // A colour that is missing, not a whole index or past the last layer names no layer, so it
    // gives the stone no protection; with three layers, colour 3 ends here.
    const auto color = whole_index(member(stone, "color"));
    if (!color || *color >= layers.size()) return false;
    return layer_is_hidden(layers[static_cast<std::size_t>(*color)]);
}

// Mixed clean-up: the program's protection rule, a manual colour, or a stone on a hidden layer.
bool mixed_cleanup_stone_protected(const json& stone, const json& layers) {
    if (is_protected_stone(stone)) return true;
    if (!stone.is_object()) return false;
    // The recolour writes this member on each selected stone, so a stone coloured by hand counts
    // as protected in a later mixed clean-up.
    if (json_truthy(member(stone, "perStoneManual59"))) return true;
    const auto color = whole_index(member(stone, "color"));
    return color && *color < layers.size() && layer_is_hidden(layers[static_cast<std::size_t>(*color)]);
}

// Mixed align: a flag, or a non-negative whole-number colour naming a hidden layer. A colour
// written as 2.0 names layer 2 here too: refusing to move such a stone is the safe reading.
bool mixed_align_stone_protected(const json& stone, const json& layers) {
    if (!stone.is_object()) return false;
    if (stone_has_protection_flag(stone)) return true;
    const json* color = member(stone, "color");
    if (color == nullptr || !color->is_number()) return false;
    const double value = color->get<double>();
    // The negated comparison also turns away NaN, and the upper bound is tested while the value is
    // still a double, so the cast below stays in range. With three layers 2.0 passes, while 2.5,
    // -1 and 3 do not.
    if (!(value >= 0) || value != std::floor(value) || value >= static_cast<double>(layers.size())) return false;
    return layer_is_hidden(layers[static_cast<std::size_t>(value)]);
}

// ---- the uniform route's guard ---------------------------------------------------------------

// Above the body an object "mixed" or "mixed70a" counts; at the body only "mixed70a" (a body may
// carry an unrelated "mixed" value); any stone sized on its own counts.
bool uniform_editing_guarded(const json& root, std::span<const std::string> body_path, const json& stones) {
    // Checks each node before stepping down from it, so the root and the ancestors are covered by
    // the loop and the body by the test after it. A path that breaks off counts as not guarded;
    // the caller has by then already found its stones and layers.
    const json* node = &root;
    for (const std::string& key : body_path) {
        if (object_member(*node, "mixed") || object_member(*node, "mixed70a")) return true;
        node = member(*node, key);
        if (node == nullptr) return false;
    }
    if (object_member(*node, "mixed70a")) return true;
    // The presence of the key is enough: a stone with a null size or radius also closes the
    // uniform route.
    return std::any_of(stones.begin(), stones.end(), [](const json& stone) {
        return stone.is_object() && (stone.contains("size70a") || stone.contains("radius"));
    });
}

// ---- mixed clean-up ----------------------------------------------------------------------------

struct CellHash {
    // The column is multiplied before the two are combined; with a plain exclusive or, cells (1,
    // 2) and (2, 1) would share a hash. Negative cell numbers wrap to unsigned values, which is
    // well defined and keeps equal keys equal.
    std::size_t operator()(const CellKey& k) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.column) * 0x9E3779B97F4A7C15ULL ^
                                          static_cast<std::uint64_t>(k.row));
    }
};
using CleanupGrid = std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash>;

}  // namespace

// Returns the ascending indices of the stones to keep, using a grid so that each stone is compared
// with those in its own and the eight surrounding cells. Overlap mode is greedy in array order:
// the earlier stone stays and a later one too close to it goes. Isolated mode keeps a stone that
// has at least one neighbour. Coordinates come in doubled units, holes and gap in single ones.
// Empty input gives an empty list.
std::expected<std::vector<std::size_t>, std::string> select_mixed_cleanup_keepers(
    std::span<const MixedCleanupStone> stones, std::int64_t gap, MixedCleanupMode mode, const CancelFlag& cancel,
    std::uint64_t* work_out) {
    constexpr MixedCleanupMode kOverlap = MixedCleanupMode::remove_overlap;
    // Starts at 1 so that the cell width stays positive for an empty list, given a gap that is not
    // negative.
    std::int64_t largest = 1;
    for (const MixedCleanupStone& s : stones) largest = std::max(largest, s.hole);
    // The cell must be at least as wide as the longest distance that counts, or a partner could
    // lie beyond the nine cells searched. With a largest hole of 30000 and a gap of 2000 that is 2
    // * 32000 = 64000 for overlap and 5 * 32000 = 160000 for isolation, both in doubled units.
    const std::int64_t cell = (mode == kOverlap ? 2 : 5) * (largest + gap);
    const auto cell_of = [cell](const MixedCleanupStone& s) { return CellKey{floor_divide(s.x2, cell), floor_divide(s.y2, cell)}; };

    CleanupGrid grid;
    grid.reserve(stones.size());
    // Isolation is judged against all stones, so the grid is filled beforehand. Overlap is judged
    // against kept stones, so there the grid grows during the scan and a removed stone cannot push
    // out another.
    if (mode != kOverlap) {
        for (std::size_t i = 0; i < stones.size(); ++i) {
            if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
            grid[cell_of(stones[i])].push_back(static_cast<std::uint32_t>(i));
        }
    }

    std::uint64_t work = 0;
    std::vector<std::size_t> kept;
    kept.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (auto live = check_transaction_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        const MixedCleanupStone& a = stones[i];
        const CellKey home = cell_of(a);
        // Ends all three search loops as soon as it is true, since one partner settles the
        // question in either mode.
        bool met = false;  // overlap: a kept stone too close; isolated: a neighbour
        for (std::int64_t dy = -1; dy <= 1 && !met; ++dy) {
            for (std::int64_t dx = -1; dx <= 1 && !met; ++dx) {
                const auto found = grid.find(CellKey{home.column + dx, home.row + dy});
                if (found == grid.end()) continue;
                for (const std::uint32_t j : found->second) {
                    // Needed in isolated mode, where the grid already holds the stone itself and
                    // it would otherwise be its own neighbour. In overlap mode a stone enters the
                    // grid after its own scan.
                    if (j == i) continue;
                    // Crowded cells can make the search quadratic, so pairs are counted as they
                    // are compared. Running over is an error and not a shortened result, because a
                    // partial scan would say nothing about the remaining stones.
                    if (++work > kMixedWorkBudget)
                        return fail("Native mixed cleanup work budget exceeded; project retained");
                    if (auto live = check_transaction_cancelled(cancel); !live)
                        return std::unexpected(std::move(live.error()));
                    const MixedCleanupStone& b = stones[j];
                    const std::int64_t ddx = a.x2 - b.x2;
                    const std::int64_t ddy = a.y2 - b.y2;
                    // Whole numbers make the limit exact. Coordinates that passed
                    // read_cleanup_units are at most 24,000,000 when doubled, so a difference is
                    // at most 48,000,000 and the sum of squares about 4.6e15, well inside 64 bits.
                    const std::int64_t d2 = ddx * ddx + ddy * ddy;
                    const std::int64_t s = a.hole + b.hole + 2 * gap;
                    // Two holes of 30000 with a gap of 2000 give s = 64000. Overlap needs a
                    // doubled distance below that, so stones exactly 3.2 apart both stay. Isolated
                    // mode compares 2 * distance <= 5 * s without a fraction: up to 160000, or 8.0
                    // apart, counts as a neighbour, the limit included.
                    met = mode == kOverlap ? d2 < s * s : 4 * d2 <= 25 * s * s;
                    if (met) break;
                }
            }
        }
        // The neighbour relation is symmetric: if one stone keeps another from being isolated, the
        // reverse holds too. Removing the isolated stones therefore leaves no newly isolated ones,
        // and one pass is enough.
        const bool keep = mode == kOverlap ? !met : met;
        if (!keep) {
            // The whole clean-up fails rather than skipping this stone. In overlap mode that also
            // happens when the protected stone comes later in the array than an unprotected one it
            // touches, because the scan does not go back to drop the earlier stone.
            if (a.protected_stone)
                return fail("Protected, hidden or manual stone would be removed by mixed cleanup; project retained");
            continue;
        }
        kept.push_back(i);
        if (mode == kOverlap) grid[home].push_back(static_cast<std::uint32_t>(i));
    }
    // Written on success alone; after an error the caller's variable keeps its old value.
    if (work_out != nullptr) *work_out = work;
    return kept;
}

namespace {

// Turns the model's stones into whole-number records, lets select_mixed_cleanup_keepers choose by
// index, and then builds the result from the original JSON, so surviving stones keep their members
// and written numbers. Any unreadable stone stops the clean-up before one is chosen.
std::expected<EditOutcome, std::string> cleanup_mixed_stones(const EditActionContext& context, MixedCleanupMode mode) {
    auto model = read_document_owner_model(context.sessions, context.owner, context.session_id, context.revision);
    if (!model) return std::unexpected(std::move(model.error()));
    // The radii themselves are not used here; the call is made for its error, which stops the
    // clean-up early.
    if (auto radii = stone_hole_radii(*model); !radii) return std::unexpected(std::move(radii.error()));
    if (!model->is_mixed()) return fail("Missing mixed cleanup model");
    const json& options = *model->options;
    const json& layers = *model->layers;
    const json& stones = *model->stones;

    auto gap = read_cleanup_units(options.is_object() ? member(options, "gap") : nullptr);
    if (!gap) return std::unexpected(std::move(gap.error()));
    // In units of 0.0001, so gaps from 0.1 to 10 are accepted, both ends included. The lower end
    // also keeps the grid's cell width positive.
    if (*gap < 1000 || *gap > 100000) return fail("Unsupported native mixed cleanup gap");

    std::vector<MixedCleanupStone> records;
    records.reserve(stones.size());
    std::unordered_set<std::string> identities;
    identities.reserve(stones.size());
    for (const json& stone : stones) {
        if (auto live = check_transaction_cancelled(context.cancel); !live)
            return std::unexpected(std::move(live.error()));
        // Each stone needs a text identity that no other stone has, although the selection itself
        // works by index. A stone that is not an object fails here, before its coordinates are
        // read.
        const json* id = stone.is_object() ? member(stone, "id70a") : nullptr;
        if (id == nullptr || !id->is_string()) return fail("Missing mixed cleanup identity");
        if (!identities.insert(id->get<std::string>()).second) return fail("Duplicate mixed cleanup identity");
        auto size = read_stone_size_catalog(stone, *model->mixed);
        if (!size) return std::unexpected(std::move(size.error()));
        MixedCleanupStone record;
        record.hole = size->cutting_hole_units;
        record.protected_stone = mixed_cleanup_stone_protected(stone, layers);
        auto x = read_cleanup_units(member(stone, "x"));
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = read_cleanup_units(member(stone, "y"));
        if (!y) return std::unexpected(std::move(y.error()));
        // Doubled because the limit is hole + hole + 2 * gap, which is twice the half holes plus
        // the gap. An odd hole size then needs no half unit: x = 1.5 becomes 15000 and is stored
        // as 30000.
        record.x2 = 2 * *x;
        record.y2 = 2 * *y;
        records.push_back(record);
    }

    auto kept = select_mixed_cleanup_keepers(records, *gap, mode, context.cancel);
    if (!kept) return std::unexpected(std::move(kept.error()));
    json kept_stones = pick_values(*kept, stones);

    const MixedInspection inspection{options, *model->mixed, context.cancel};
    // The selection compares pair distances alone, and isolated mode keeps stones however close
    // together they are. The retained set is therefore inspected as a whole, and a report that
    // does not pass discards the result.
    auto report = inspect_mixed_stones(inspection, kept_stones, "Invalid retained mixed cleanup contract");
    if (!report) return std::unexpected(std::move(report.error()));
    if (!mixed_report_passes_all(*report, kept->size()))
        return fail("Mixed cleanup cannot produce safe complete geometry; project retained");

    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));
    auto order = stones_order_children(context.session, "Missing native point order");
    if (!order) return std::unexpected(std::move(order.error()));
    // The kept indices refer to the stones array. Equal lengths are what makes them valid in the
    // order array as well, so this must stand before the nodes are picked.
    if (order->size() != stones.size()) return fail("Native point order array missing");
    return stones_outcome(std::move(kept_stones), array_node(pick_order_nodes(*kept, *order)));
}

// ---- mixed align and duplicate: the candidate checks ------------------------------------------

std::expected<bool, std::string> check_mixed_alignment_candidate(const MixedInspection& inspection,
                                                                 const json& stones,
                                                                 std::span<const std::uint64_t> selected,
                                                                 std::span<const EditorPoint> proposal,
                                                                 json& validated_changes) {
    // There are three outcomes: an error for cancellation or a broken contract, false for a layout
    // that does not pass the inspection, and true once validated_changes has been filled. The
    // selected indices must already have been checked against the stones, because they are used
    // here without a range test.
    if (auto live = check_transaction_cancelled(inspection.cancel); !live)
        return std::unexpected(std::move(live.error()));
    const std::size_t n = std::min(proposal.size(), selected.size());

    // The move check: the whole layout with the moved stones where the proposal puts them, proven
    // by the inspection (the validation has no move operation of its own).
    json candidate = stones;
    // Holds whole stones, not just coordinates, in selection order. Entry k belongs to
    // selected[k], which the caller relies on when it compares identities and copies the new
    // centre.
    json changes = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        json& stone = candidate[static_cast<std::size_t>(selected[i])];
        if (!stone.is_object()) return fail("Invalid retained mixed alignment movement");
        stone["x"] = rounded_coordinate(proposal[i].x);
        stone["y"] = rounded_coordinate(proposal[i].y);
        changes.push_back(stone);
    }
    auto report = inspect_mixed_stones(inspection, std::move(candidate), "Invalid retained mixed alignment movement");
    if (!report) return std::unexpected(std::move(report.error()));
    // The expected count is that of the full layout, not of the moved stones, since a moved stone
    // can also conflict with one that stayed.
    if (!mixed_report_passes_all(*report, stones.size())) return false;

    json answer = json::object();
    answer["kind"] = "valid";
    answer["count"] = stones.size();
    answer["moved"] = selected.size();
    answer["changes"] = std::move(changes);

    // The answer was put together just above, so what can differ is the length of the list: a
    // proposal shorter than the selection leaves some stones without a change and is refused here.
    const json* listed = member(answer, "changes");
    if (listed == nullptr || !listed->is_array()) return fail("Missing native mixed alignment changes");
    if (!text_equals(member(answer, "kind"), "valid") || !integer_equals(member(answer, "count"), stones.size()) ||
        !integer_equals(member(answer, "moved"), selected.size()) || listed->size() != selected.size())
        return fail("Invalid native mixed alignment identities");
    // Assigned last, so a refused or failed candidate leaves the previous value alone. If several
    // candidates pass, the latest one stands.
    validated_changes = *listed;
    return true;
}

// State shared by all tries of one duplicate search. The references point at the caller's data,
// which must outlive the search; work keeps growing from try to try, and validated holds the
// complete layout of the latest candidate that passed.
struct DuplicateSearch {
    const MixedInspection& inspection;
    const json& stones;
    const json& copies;
    std::uint64_t work = 0;
    json validated;  // null until a candidate passes
};

// Builds the full layout with the copies at the proposed centres and has it inspected. False means
// that this proposal does not pass; an error means that the search is cancelled, over budget or
// got an unusable report.
std::expected<bool, std::string> check_mixed_duplicate_candidate(DuplicateSearch& search,
                                                                 std::span<const EditorPoint> proposal) {
    if (auto live = check_transaction_cancelled(search.inspection.cancel); !live)
        return std::unexpected(std::move(live.error()));
    // The cost of copying the layout is charged before the copying, the comparisons once the
    // report gives them. With 900 stones, 100 copies and 5000 comparisons one try costs 6000.
    search.work += search.stones.size() + search.copies.size();
    if (search.work > kMixedWorkBudget) return fail("Native mixed duplicate work budget exceeded; project retained");

    json candidate = search.stones;
    const std::size_t placed = std::min(proposal.size(), search.copies.size());
    // Copies go behind the originals in selection order. duplicate_stones_g138 appends the order
    // nodes in that same sequence, so the two must change together.
    for (std::size_t j = 0; j < placed; ++j) {
        json copy = search.copies[j];
        copy["x"] = rounded_coordinate(proposal[j].x);
        copy["y"] = rounded_coordinate(proposal[j].y);
        candidate.push_back(std::move(copy));
    }
    const std::size_t count = candidate.size();
    auto report = inspect_mixed_stones(search.inspection, candidate, "Invalid retained mixed duplicate contract");
    if (!report) return std::unexpected(std::move(report.error()));
    const auto comparisons = report_comparisons(*report);
    if (!comparisons) return fail("Missing mixed duplicate work count");
    // The budget is tested before the report's verdict, so a candidate that passes but overruns
    // the limit is still an error and is not stored.
    search.work += *comparisons;
    if (search.work > kMixedWorkBudget) return fail("Native mixed duplicate work budget exceeded; project retained");
    if (!mixed_report_passes_all(*report, count)) return false;
    search.validated = std::move(candidate);
    return true;
}

// Field table behind read_selection_request. The mixed align and duplicate routes build requests
// with exactly these seven members, so a change of key or type here has to be matched in both.
const RecordDecl<TransformRequest, 7> kSelectionRequest{
    "Request",
    {field<&TransformRequest::schema, read_u32>("schema"), field<&TransformRequest::algorithm, read_string>("algorithm"),
     field<&TransformRequest::operation, read_string>("operation"), field<&TransformRequest::mode, read_string>("mode"),
     field<&TransformRequest::points, read_editor_points>("points"),
     field<&TransformRequest::selected, read_u64_sequence>("selected"),
     field<&TransformRequest::physical, read_editor_physical>("physical")}};

std::expected<json, std::string> run_document_editor_actions(const json& request, const CancelFlag& cancel) {
    // The reader's own error text is replaced by one fixed sentence, so a caller does not learn
    // from the message which member was refused.
    auto typed = read_editor_action_request(request);
    if (!typed) return fail("Unsupported native editor document physical contract");
    // The project keeps each new stone at the centre the check judged (see the mapping of the
    // answer), so the candidates of a try are judged against each other there.
    return run_editor_actions_judging(std::move(*typed), cancel, EditorCandidateCentres::where_kept);
}

std::expected<json, std::string> run_document_transform(const json& request, std::string_view contract_failure,
                                                        const PlacementCheck& check) {
    // The caller supplies the sentence for an unreadable request, because align and duplicate
    // report it differently. The check is handed on to the transform, which gives each route its
    // own judgement of a proposal.
    auto typed = read_selection_request(request);
    if (!typed) return fail(contract_failure);
    return transform_editor_points(*typed, check);
}

// The stones as they were, after a search that found no place for the ones asked for.
EditOutcome unplaced_outcome(json stones, OrderNodePtr order) {
    // Finding no place is a successful outcome with a flag, not an error. The flag is what tells
    // it apart from an edit that happens to leave the stones equal.
    EditOutcome outcome = stones_outcome(std::move(stones), std::move(order));
    outcome.found_no_placement = true;
    return outcome;
}

// The kernel's `found`, read strictly.
bool answer_found(const json& answer) {
    const json* found = answer.is_object() ? member(answer, "found") : nullptr;
    return is_true_boolean(found);
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------------------------

bool layout_is_mixed(const json& root, std::span<const std::string> body_path) {
    // Looks at the root, every step and the body itself: a path of two keys means three nodes.
    // Unlike the uniform guard, "mixed" at the body counts here. Stones are not looked at, so a
    // layout with nothing but individually sized stones goes the uniform way and is refused by
    // that guard.
    const json* node = &root;
    for (std::size_t step = 0;; ++step) {
        if (object_member(*node, "mixed") || object_member(*node, "mixed70a")) return true;
        if (step == body_path.size()) return false;
        node = node->is_object() ? member(*node, body_path[step]) : nullptr;
        if (node == nullptr) return false;
    }
}

// Turns a decimal number into whole units of 0.0001, for example 3.2 into 32000. A missing value,
// text and a number outside the rules share one error sentence.
std::expected<std::int64_t, std::string> read_cleanup_units(const json* value) {
    constexpr std::string_view kSentence = "Mixed cleanup requires finite four-decimal coordinates/settings";
    if (value == nullptr || !value->is_number()) return fail(kSentence);
    const double v = value->get<double>();
    // The finite test comes first because the comparisons after it would not catch NaN reliably.
    // Equality with the rounded value is exact: 11.6003 passes, 11.600299999999999 does not. The
    // range of 1200 either way bounds the result to 12,000,000 units.
    if (!std::isfinite(v) || std::fabs(v) > 1200 || round_to_4_decimals(v) != v) return fail(kSentence);
    // The product can land just beside a whole number, so it is taken to the nearest one and not
    // cut off. Floor works for negatives too: -0.25 gives -2499.5 after the addition and then
    // -2500.
    return static_cast<std::int64_t>(std::floor(v * 10000 + 0.5));
}

// The sequence of the indices becomes the sequence of the result. They are not range-checked, so
// each must be below the length of values.
json pick_values(std::span<const std::size_t> indices, const json& values) {
    json picked = json::array();
    picked.get_ref<json::array_t&>().reserve(indices.size());
    for (const std::size_t index : indices) picked.push_back(values[index]);
    return picked;
}

// Counterpart of pick_values for the order tree; called with the same indices it keeps the two
// arrays parallel. The nodes are shared, not cloned, and the indices are again unchecked.
std::vector<OrderNodePtr> pick_order_nodes(std::span<const std::size_t> indices, std::span<const OrderNodePtr> nodes) {
    std::vector<OrderNodePtr> picked;
    picked.reserve(indices.size());
    for (const std::size_t index : indices) picked.push_back(nodes[index]);
    return picked;
}

const StoneArrayKernels& shipped_stone_array_kernels() {
    // A local static is built once, on first use, and C++ makes that initialisation thread-safe.
    // Callers receive the kernels as a parameter, so the edits do not depend on this particular
    // set.
    static const StoneArrayKernels kernels{
        .recolor = [](ColorSelectionRequest request,
                      const CancelFlag& cancel) { return recolor_manual_g140(std::move(request), cancel); },
        .editor_actions = run_document_editor_actions,
        .transform = run_document_transform,
    };
    return kernels;
}

std::expected<TransformRequest, std::string> read_selection_request(const json& v, RepeatCursor at) {
    // Any failure text from the table is dropped by run_document_transform, which reports the
    // sentence of its route.
    return kSelectionRequest.read(v, at);
}

// ---- recolour --------------------------------------------------------------------------------

std::expected<EditOutcome, std::string> recolor_stones_g138(const EditActionContext& context,
                                                            std::span<const std::uint64_t> selected,
                                                            std::string_view hex, const RecolorJob& job) {
    // The job sees colours, layers and selection, and answers with a plan: which layers to keep,
    // whether to append or replace one, and a colour number per stone. The rest of the method
    // applies that plan to the stones, the layers and the order tree in step, so that colour
    // numbers still name the right layers.
    const DocumentSession& session = context.session;
    auto body = resolve_session_body(session);
    if (!body) return std::unexpected(std::move(body.error()));
    const json* stones = array_member(**body, "stones");
    if (stones == nullptr) return fail("Missing native points");
    // Must come before the marking of chosen stones further down, which uses the indices without a
    // test.
    if (auto valid = validate_point_selection(selected, stones->size()); !valid)
        return std::unexpected(std::move(valid.error()));
    const json* layers = array_member(**body, "layers");
    if (layers == nullptr) return fail("Missing native layers");

    // Built as the job's JSON and read back, so a stone without a usable colour is refused here.
    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = kManualRecolorAlgorithm;
    json colors = json::array();
    colors.get_ref<json::array_t&>().reserve(stones->size());
    for (const json& stone : *stones) colors.push_back(member_or_null(stone, "color"));
    request["colors"] = std::move(colors);
    request["layers"] = *layers;
    request["selected"] = selection_json(selected);
    request["hex"] = hex;
    auto typed = read_color_selection_request(request);
    if (!typed) return fail("Invalid native recolor state");

    auto plan = job(std::move(*typed), context.cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));

    // Captured before the plan is looked at, because both ways out need it: the no-op returns it
    // as it is, the normal route replaces its layers first.
    auto state_order = capture_color_state_order(session);
    if (!state_order) return std::unexpected(std::move(state_order.error()));

    EditOutcome outcome;
    outcome.target = EditTarget::stones_and_layers;
    const json* noop = member(*plan, "noop");
    // A no-op still returns complete stones and layers, unchanged, and leaves before the plan's
    // other members are required.
    if (is_true_boolean(noop)) {
        outcome.value = make_history_value(json{{"stones", *stones}, {"layers", *layers}});
        outcome.order = std::move(*state_order);
        return outcome;
    }

    const json* keep = member(*plan, "keep");
    if (keep == nullptr || !keep->is_array()) return fail("Missing native recolor identities");
    // Old layer numbers in their new sequence. With three layers and keep = [0, 2], old layer 1 is
    // dropped and old layer 2 becomes layer 1; the plan's colours carry the matching new numbers
    // for the stones.
    std::vector<std::size_t> kept_layers;
    kept_layers.reserve(keep->size());
    for (const json& entry : *keep) {
        const auto index = whole_index(&entry);
        if (!index || *index >= layers->size()) return fail("Missing native recolor identities");
        kept_layers.push_back(static_cast<std::size_t>(*index));
    }
    json new_layers = pick_values(kept_layers, *layers);
    // Counts in the list after dropping, as the test against new_layers shows: with keep = [0, 2],
    // target 1 means old layer 2. It is required for a replacement only.
    const auto target = whole_index(member(*plan, "target"));
    const json* plan_hex = member(*plan, "hex");
    const json hex_value = plan_hex != nullptr ? *plan_hex : json(nullptr);

    std::vector<std::string> palette_path(session.body_path.begin(), session.body_path.end());
    palette_path.emplace_back("layers");
    auto palette_children = order_array_nodes(session.order, palette_path, "Missing native palette order");
    if (!palette_children) return std::unexpected(std::move(palette_children.error()));
    // The kept numbers index both the layers and their order nodes, so unequal lengths would pair
    // a layer with the wrong node or read past the end.
    if (palette_children->size() != layers->size()) return fail("Missing native palette order");
    std::vector<OrderNodePtr> layer_order = pick_order_nodes(kept_layers, *palette_children);

    const json* append = member(*plan, "append");
    const json* replace = member(*plan, "replace");
    // Append wins if both flags are set. With neither, the palette is just the kept layers and the
    // stones' colour numbers do the work.
    if (is_true_boolean(append)) {
        new_layers.push_back(json{{"color", hex_value}, {"hidden", false}});
        // The node must list the same members as the layer pushed above; a member added to one has
        // to be added to the other.
        auto layer_template = parse_project_order_tree(R"({"color":"","hidden":false})");
        if (!layer_template) return std::unexpected(std::move(layer_template.error()));
        layer_order.push_back(std::make_shared<OrderNode>(std::move(*layer_template)));
    } else if (is_true_boolean(replace)) {
        if (!target || *target >= new_layers.size() || !new_layers[static_cast<std::size_t>(*target)].is_object())
            return fail("Missing native recolor identities");
        json& layer = new_layers[static_cast<std::size_t>(*target)];
        layer["color"] = hex_value;
        // Replacing also shows the layer again, so a hidden layer that is reused does not hide its
        // stones.
        layer["hidden"] = false;
    }
    // The captured state has its layers directly at the top, unlike the document, where they stand
    // below the body path. The key is a named variable because the span only points at it.
    const std::string layers_key = "layers";
    if (auto set = order_tree_set(**state_order, std::span<const std::string>(&layers_key, 1),
                                  array_node(std::move(layer_order)));
        !set)
        return std::unexpected(std::move(set.error()));

    std::vector<bool> chosen(stones->size(), false);
    for (const std::uint64_t index : selected) chosen[static_cast<std::size_t>(index)] = true;
    const json* plan_colors = member(*plan, "colors");
    // Stands outside the lambda because color_of returns a reference, which must stay valid after
    // the call. It is the answer for a stone beyond the plan's colour list, whose colour then
    // becomes null.
    const json no_color;
    const auto color_of = [&](std::size_t i) -> const json& {
        return plan_colors != nullptr && plan_colors->is_array() && i < plan_colors->size() ? (*plan_colors)[i] : no_color;
    };
    // The format check admits only object stones; anything else is left as it is.
    const auto recolor = [&](std::size_t i, json& stone) {
        if (!stone.is_object()) return true;
        stone["color"] = color_of(i);
        // Only selected stones get the manual mark. A stone that was merely renumbered, say from 2
        // to 1 after a layer was dropped, gets its new colour number and nothing else.
        if (chosen[i]) stone["perStoneManual59"] = hex_value;
        return true;
    };
    // Only the stones whose text changes are touched: the selected ones and those a dropped colour
    // renumbers. A copy of every stone cost most of the recolour of a few on a large design.
    std::vector<std::size_t> touched;
    for (std::size_t i = 0; i < stones->size(); ++i) {
        const json& stone = (*stones)[i];
        if (!stone.is_object()) continue;
        const json* current = member(stone, "color");
        // Selected stones are listed even if their number stays the same, because the manual mark
        // is written on them. A stone without a colour is listed as well, since it has nothing to
        // compare.
        if (chosen[i] || current == nullptr || !json_equal_exact(*current, color_of(i))) touched.push_back(i);
    }
    return stones_and_layers_outcome(session, *stones, touched, recolor, std::move(new_layers), std::move(*state_order));
}

// ---- uniform layouts -------------------------------------------------------------------------

std::expected<EditOutcome, std::string> apply_ordinary_editor_action_g138(const EditActionContext& context,
                                                                          std::string_view operation,
                                                                          std::string_view mode,
                                                                          std::span<const std::uint64_t> selected,
                                                                          const EditorActionsKernel& kernel) {
    // One request serves clean-up, align and duplicate. Clean-up answers with the indices to keep,
    // the other two with one point per selected stone, and the branches below check each answer
    // before the stones change.
    const DocumentSession& session = context.session;
    auto lists = read_stones_and_layers(session);
    if (!lists) return std::unexpected(std::move(lists.error()));
    const auto [body, stones, layers] = *lists;
    if (uniform_editing_guarded(*session.document, session.body_path, *stones))
        return fail("Mixed-size native project editing remains guarded");
    const json* options = member(*body, "options");

    // Held twice on purpose of use: the flags go to the kernel with the request, and this list is
    // compared with the kernel's answer afterwards.
    std::vector<bool> protection;
    protection.reserve(stones->size());
    json flags = json::array();
    for (const json& stone : *stones) {
        protection.push_back(editor_action_stone_protected(stone, *layers));
        flags.push_back(protection.back());
    }

    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = "editor-actions-g134-v1";
    request["operation"] = operation;
    request["mode"] = mode;
    request["points"] = collect_stone_points(*stones);
    request["selected"] = selection_json(selected);
    request["protected"] = std::move(flags);
    request["physical"] = editor_physical(options != nullptr ? *options : null_json());
    auto profile = select_default_color_math_profile();
    if (!profile) return std::unexpected(std::move(profile.error()));
    request["mathProfile"] = color_math_profile_name(*profile);
    // True to the layout here, because the guard above has already turned mixed sizes away.
    request["mixed"] = false;

    auto answer = kernel(request, context.cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));

    json new_stones = *stones;
    auto order = stones_order_children(session, "Missing native point order");
    if (!order) return std::unexpected(std::move(order.error()));
    if (order->size() != stones->size()) return fail("Native point order array missing");

    // Every operation other than align and duplicate is read as a clean-up, so a new operation
    // that moves stones needs its own branch before this point.
    if (operation != "align" && operation != "duplicate") {
        const json* kept = answer->is_object() ? member(*answer, "keptIndices") : nullptr;
        if (kept == nullptr || !kept->is_array()) return fail("Missing native cleanup result");
        std::vector<std::size_t> indices;
        indices.reserve(kept->size());
        for (const json& entry : *kept) {
            const auto index = whole_index(&entry);
            if (!index) return fail("Invalid native cleanup identity");
            // Indices must rise strictly, which rules out repeats and reordering in one
            // comparison: [0, 3, 5] is accepted, [0, 3, 3] and [0, 3, 2] are not.
            if (*index >= stones->size() || (!indices.empty() && *index <= indices.back()))
                return fail("Invalid native cleanup identities");
            indices.push_back(static_cast<std::size_t>(*index));
        }
        // The kernel was told which stones are protected, but its answer is checked again: if one
        // of them is missing from the kept list, the entire clean-up is refused.
        std::vector<bool> kept_marks(stones->size(), false);
        for (const std::size_t index : indices) kept_marks[index] = true;
        for (std::size_t i = 0; i < protection.size(); ++i) {
            if (protection[i] && !kept_marks[i]) return fail("Native cleanup removed a protected identity");
        }
        return stones_outcome(pick_values(indices, *stones), array_node(pick_order_nodes(indices, *order)));
    }

    if (!answer_found(*answer)) return unplaced_outcome(std::move(new_stones), array_node(std::move(*order)));
    const json* points = member(*answer, "points");
    if (points == nullptr || !points->is_array()) return fail("Missing native editor proposal");
    const bool duplicate = operation == "duplicate";
    // One point per selected stone, since they are paired by position below. For a duplicate, the
    // originals and the copies together must fit the capacity; an align adds no stones.
    if (points->size() != selected.size() ||
        stones->size() + (duplicate ? selected.size() : 0) > kMaxSelectedStones)
        return fail("Unsupported native editor result count");
    // The engine answers plain sums (8.0003 + 3.6 is 11.600299999999999) but judged each centre on
    // the 0.0001 mm grid: the stone keeps the centre that was judged, which the save check accepts.
    const auto physical = read_editor_physical(request["physical"]);
    // If the physical record cannot be read, the points are stored as answered. Otherwise the same
    // rule that the check follows decides whether to round.
    const bool on_grid = physical && drop_check_rounds_to_grid(*physical);
    auto judged = [on_grid](const json& point, const char* key) {
        json value = member_or_null(point, key);
        // Whole numbers are left alone, so an answered 20 is not rewritten as 20.0.
        if (on_grid && value.is_number_float()) value = round_to_4_decimals(value.get<double>());
        return value;
    };
    for (std::size_t k = 0; k < selected.size(); ++k) {
        // This route has not validated the selection against the stones, so every index is tested
        // here before it is used for a stone or an order node.
        const std::uint64_t i = selected[k];
        if (i >= stones->size() || !(*stones)[static_cast<std::size_t>(i)].is_object())
            return fail("Unsupported native stone record");
        json copy = (*stones)[static_cast<std::size_t>(i)];
        if (duplicate) {
            copy["x"] = judged((*points)[k], "x");
            copy["y"] = judged((*points)[k], "y");
            for (const std::string_view key : kCopyDropsMembers) copy.erase(std::string(key));
            new_stones.push_back(std::move(copy));
            // The copy shares its source's order node. The index lies among the original stones,
            // so nodes appended in earlier rounds do not shift it.
            order->push_back((*order)[static_cast<std::size_t>(i)]);
        } else {
            // An aligned stone already in its place stays as it is written.
            move_stone_centre(copy, judged((*points)[k], "x"), judged((*points)[k], "y"));
            // The edited copy goes into the new array, while reading continues from the untouched
            // originals.
            new_stones[static_cast<std::size_t>(i)] = std::move(copy);
        }
    }
    return stones_outcome(std::move(new_stones), array_node(std::move(*order)));
}

// ---- clean-up, align, duplicate ---------------------------------------------------------------

std::expected<EditOutcome, std::string> cleanup_project_stones_g138(const EditActionContext& context,
                                                                    std::string_view mode,
                                                                    const StoneArrayKernels& kernels) {
    if (!context.session.document) return fail(kDocumentPathCorrupted);
    // For a uniform layout the clean-up mode becomes the operation and the selection is empty, so
    // all stones are considered. An unknown mode is judged by the kernel there, but by the
    // comparisons below for a mixed layout.
    if (!layout_is_mixed(*context.session.document, context.session.body_path))
        return apply_ordinary_editor_action_g138(context, mode, "", {}, kernels.editor_actions);
    if (mode == "remove_overlap") return cleanup_mixed_stones(context, MixedCleanupMode::remove_overlap);
    if (mode == "remove_isolated") return cleanup_mixed_stones(context, MixedCleanupMode::remove_isolated);
    return fail("Unsupported native mixed cleanup mode");
}

// Uniform layouts take the shared route. For mixed ones the transform proposes centres,
// check_mixed_alignment_candidate judges the whole layout for each proposal it is given, and the
// stones are moved by the changes that check stored, not by the points in the answer.
std::expected<EditOutcome, std::string> align_stones_g138(const EditActionContext& context,
                                                          std::span<const std::uint64_t> selected,
                                                          std::string_view mode, const StoneArrayKernels& kernels) {
    if (!context.session.document) return fail(kDocumentPathCorrupted);
    if (!layout_is_mixed(*context.session.document, context.session.body_path))
        return apply_ordinary_editor_action_g138(context, "align", mode, selected, kernels.editor_actions);

    auto model = read_document_owner_model(context.sessions, context.owner, context.session_id, context.revision);
    if (!model) return std::unexpected(std::move(model.error()));
    const json& stones = *model->stones;
    // Must precede the protection loop, which uses the selected indices without a range test.
    if (auto valid = validate_point_selection(selected, stones.size()); !valid)
        return std::unexpected(std::move(valid.error()));
    if (auto radii = stone_hole_radii(*model); !radii) return std::unexpected(std::move(radii.error()));
    // One protected stone in the selection refuses the entire alignment, before any placement is
    // tried.
    for (const std::uint64_t index : selected) {
        if (mixed_align_stone_protected(stones[static_cast<std::size_t>(index)], *model->layers))
            return fail("Protected or hidden stones cannot be aligned");
    }

    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = "editor-transform-g102-v1";
    request["operation"] = "align";
    request["mode"] = mode;
    request["points"] = collect_stone_points(stones);
    request["selected"] = selection_json(selected);
    request["physical"] = editor_physical(*model->options);

    // Without a mixed record the inspection receives null and decides for itself; the mixed
    // clean-up, by contrast, stops with an error of its own.
    const json& mixed_record = model->is_mixed() ? *model->mixed : null_json();
    const MixedInspection inspection{*model->options, mixed_record, context.cancel};
    // Filled from inside the transform through the check, which holds it by reference. It stays
    // null until a candidate passes.
    json validated = nullptr;
    const PlacementCheck check = [&](std::span<const EditorPoint> proposal) {
        return check_mixed_alignment_candidate(inspection, stones, selected, proposal, validated);
    };
    auto answer = kernels.transform(request, "Invalid retained mixed alignment contract", check);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Align reports a missing placement as an error, whereas duplicate returns the stones
    // unchanged with a flag. The next test covers an answer that claims success although no
    // candidate passed the check.
    if (!answer_found(*answer)) return fail("Mixed alignment has no safe placement");
    if (!validated.is_array()) return fail("Missing validated mixed alignment");

    json aligned = stones;
    const std::size_t pairs = std::min(selected.size(), validated.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        json& stone = aligned[static_cast<std::size_t>(selected[k])];
        const json& change = validated[k];
        const json* before_id = stone.is_object() ? member(stone, "id70a") : nullptr;
        const json* after_id = change.is_object() ? member(change, "id70a") : nullptr;
        // Both stones lack an identity, or both have the same one; an identity on one side alone
        // is a mismatch. This confirms that change k really belongs to selected stone k before its
        // centre is taken over.
        const bool same_id = (before_id == nullptr && after_id == nullptr) ||
                             (before_id != nullptr && after_id != nullptr && json_equal_exact(*before_id, *after_id));
        if (!same_id) return fail("Mixed alignment identity changed");
        if (!stone.is_object()) continue;
        for (const char* key : {"x", "y"}) {
            const json* next = change.is_object() ? member(change, key) : nullptr;
            // An unchanged coordinate keeps its written form (20 stays 20, not 20.0).
            if (same_number_or_neither(member(stone, key), next)) continue;
            stone[key] = next != nullptr ? *next : json(nullptr);
        }
    }
    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));
    return stones_outcome_in_session_order(context.session, std::move(aligned), "Missing native stone order");
}

// Uniform layouts take the shared route. For mixed ones the copies are finished first, with new
// identities but the old centres, and the search then only varies where they stand. The result is
// the very layout that the check passed.
std::expected<EditOutcome, std::string> duplicate_stones_g138(const EditActionContext& context,
                                                              std::span<const std::uint64_t> selected,
                                                              const StoneArrayKernels& kernels) {
    if (!context.session.document) return fail(kDocumentPathCorrupted);
    if (!layout_is_mixed(*context.session.document, context.session.body_path))
        return apply_ordinary_editor_action_g138(context, "duplicate", "", selected, kernels.editor_actions);

    auto model = read_document_owner_model(context.sessions, context.owner, context.session_id, context.revision);
    if (!model) return std::unexpected(std::move(model.error()));
    const json& stones = *model->stones;
    if (auto valid = validate_point_selection(selected, stones.size()); !valid)
        return std::unexpected(std::move(valid.error()));
    // The limit applies to the layout after duplicating: originals plus copies. An empty selection
    // is an error here and not a no-op.
    if (selected.empty() || selected.size() + stones.size() > kMaxSelectedStones)
        return fail("Native mixed duplicate selection exceeds capacity");
    if (auto radii = stone_hole_radii(*model); !radii) return std::unexpected(std::move(radii.error()));

    const json& mixed_record = model->is_mixed() ? *model->mixed : null_json();
    const MixedInspection inspection{*model->options, mixed_record, context.cancel};
    // The originals must pass on their own first. Otherwise every candidate would contain the same
    // conflict, and the search would be spent on a fault that no position of the copies can cure.
    auto first = inspect_mixed_stones(inspection, stones, "Invalid retained mixed duplicate contract");
    if (!first) return std::unexpected(std::move(first.error()));
    if (!mixed_report_passes_all(*first, stones.size()))
        return fail("Original mixed-size layout has unsafe holes; nothing duplicated");

    auto highest = highest_stable_identity(stones, context.cancel, "Unsafe native mixed duplicate identity");
    if (!highest) return std::unexpected(std::move(highest.error()));
    json copies = json::array();
    // Numbers continue after the highest one in use, in selection order: with 41 as the highest
    // and three stones selected, the copies get 42, 43 and 44. They are given once, so all
    // candidates of the search carry the same identities.
    std::uint64_t next = *highest;
    for (const std::uint64_t index : selected) {
        const json& source = stones[static_cast<std::size_t>(index)];
        if (!source.is_object()) return fail("Invalid mixed duplicate record");
        json copy = source;
        for (const std::string_view key : kCopyDropsMembers) copy.erase(std::string(key));
        // Tested before the increment, so the largest number may still be handed out but is never
        // passed.
        if (next >= kLargestStableNumber) return fail("Native mixed duplicate identity exhausted");
        ++next;
        copy["id70a"] = std::string(kStableIdentityPrefix) + std::to_string(next);
        copies.push_back(std::move(copy));
    }

    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = "editor-transform-g102-v1";
    request["operation"] = "duplicate";
    request["mode"] = "";
    request["points"] = collect_stone_points(stones);
    request["selected"] = selection_json(selected);
    request["physical"] = editor_physical(*model->options);

    const auto comparisons = report_comparisons(*first);
    if (!comparisons) return fail("Missing mixed duplicate work count");
    // The inspection already made counts towards the budget: 900 stones with 4000 comparisons
    // start the search at 4900. The struct refers to local variables, which all live until the
    // transform has returned.
    DuplicateSearch search{inspection, stones, copies, stones.size() + *comparisons, nullptr};
    const PlacementCheck check = [&search](std::span<const EditorPoint> proposal) {
        return check_mixed_duplicate_candidate(search, proposal);
    };
    auto answer = kernels.transform(request, "Invalid retained mixed duplicate search", check);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto live = check_transaction_cancelled(context.cancel); !live) return std::unexpected(std::move(live.error()));

    auto order = stones_order_children(context.session, "Missing native stone order");
    if (!order) return std::unexpected(std::move(order.error()));
    // No place found: the stones go back as they were, with their own order nodes and the flag
    // set, and no identity is used up.
    if (!answer_found(*answer)) return unplaced_outcome(stones, array_node(std::move(*order)));
    if (!search.validated.is_array()) return fail("Missing validated mixed duplicate");
    if (order->size() != stones.size()) return fail("Native point order array missing");
    // The same sequence in which the check appended the copies, so each copy stands opposite the
    // node of its source. The length test above makes the indices valid here.
    for (const std::uint64_t index : selected) order->push_back((*order)[static_cast<std::size_t>(index)]);
    return stones_outcome(std::move(search.validated), array_node(std::move(*order)));
}

}  // namespace corv
