/*
 * Judges an editor action request in a fixed order and hands it to one of two kernels, with the
 * first refusal's sentence as the answer. The order is cancel flag, contract, mixed sizes,
 * physical settings, then the operation's own rules. Each kernel gets a request built here from
 * the caller's, so its own checks run again on the copied values. The transform also gets a
 * callback that judges every try against one drop context, which lives only as long as that call.
 * A successful answer is relabelled last, after a second look at the cancel flag.
 */
#include "editing/editor_actions.hpp"

#include <cmath>
#include <utility>

#include "color/color_math_profile.hpp"
#include "common/json.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_context.hpp"
#include "editing/drop_records.hpp"
#include "editing/editor_cleanup.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using R = EditorActionRequest;

// Keys are the page's spelling, not always the member's: "protected" fills protected_stones and
// "mathProfile" fills math_profile. Reading settles only the shape; ranges and matching lengths
// are left to check_action_contract.
const RecordDecl<R, 10> kEditorActionRequest{
    "Request",
    {field<&R::schema, read_u32>("schema"), field<&R::algorithm, read_string>("algorithm"),
     field<&R::operation, read_string>("operation"), field<&R::mode, read_string>("mode"),
     field<&R::points, read_editor_points>("points"), field<&R::selected, read_u64_sequence>("selected"),
     field<&R::protected_stones, read_protected_flags>("protected"),
     field<&R::physical, read_editor_physical>("physical"), field<&R::math_profile, read_string>("mathProfile"),
     field<&R::mixed, read_bool>("mixed")}};

// The limit is inclusive on both sides: 1200 and -1200 pass, 1200.5 does not.
bool within_action_bounds(const EditorPoint& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::abs(p.x) <= kMaxEditorActionCoordinate &&
           std::abs(p.y) <= kMaxEditorActionCoordinate;
}

// Everything refused here gets the same sentence, so the caller cannot tell which rule failed. An
// empty layout passes. One flag per point is required because later code indexes protected_stones
// by a point's position without looking at its length.
std::expected<void, std::string> check_action_contract(const R& request) {
    const bool fits = request.schema == 1 && request.algorithm == kEditorActionsAlgorithm &&
                      request.points.size() <= kMaxEditorActionPoints &&
                      request.selected.size() <= kMaxEditorActionPoints &&
                      request.protected_stones.size() == request.points.size();
    if (!fits) return std::unexpected(std::string(kUnsupportedEditorActionText));
    for (const EditorPoint& p : request.points) {
        if (!within_action_bounds(p)) return std::unexpected(std::string(kUnsupportedEditorActionText));
    }
    // Only whether the name parses matters here; the parsed profile is dropped and
    // init_drop_context is given the name again.
    if (!parse_color_math_profile(request.math_profile)) {
        return std::unexpected(std::string(kUnsupportedEditorActionText));
    }
    return {};
}

// Stones go over in page order, so the kernel's keptIndices are positions in the request's points.
// Schema and algorithm stay at CleanupRequest's defaults, which are the values the kernel insists
// on.
std::expected<json, std::string> run_cleanup_route(R& request, const CancelFlag& cancel) {
    CleanupRequest cleanup;
    cleanup.operation = request.operation;
    cleanup.stones.reserve(request.points.size());
    for (std::size_t i = 0; i < request.points.size(); ++i) {
        cleanup.stones.push_back({request.points[i].x, request.points[i].y, request.protected_stones[i]});
    }
    cleanup.diameter = request.physical.diameter;
    cleanup.hole_extra = request.physical.hole_extra;
    cleanup.gap = request.physical.gap;
    return run_editor_cleanup(cleanup, cancel);
}

// The transform with its placement check: an ordinary drop context over every stone, whose moving
// stones are the selection for "align" (judged against the stones that stay) and none for
// "duplicate" (the copies are judged against every stone). Candidates `where_kept` are rounded as
// the context judges them before the check, so each is also met there by the ones after it.
std::expected<json, std::string> prepare_editor_transform(R& request, const CancelFlag& cancel,
                                                          EditorCandidateCentres centres_judged) {
    // Copied out before the points are moved into the transform request below; the context has to
    // be built while they are still here.
    std::vector<json> stones;
    stones.reserve(request.points.size());
    for (const EditorPoint& p : request.points) stones.push_back(json{{"x", p.x}, {"y", p.y}});
    const std::vector<std::uint64_t> none;
    const bool align = request.operation == "align";
    auto context = build_ordinary_drop_context(stones, align ? request.selected : none, request.physical, cancel);
    if (!context) return std::unexpected(std::move(context.error()));
    // Must come before the first try, since the callback judges with this context.
    if (auto profiled = init_drop_context(*context, request.math_profile); !profiled) {
        return std::unexpected(std::move(profiled.error()));
    }
    std::vector<std::pair<double, double>> centres;
    PlacementCheck admissible = [&](std::span<const EditorPoint> candidates) {
        // The buffer is shared by all tries to reuse its memory. Without the clear, a duplicate's
        // second offset would be judged together with the copies of the first.
        centres.clear();
        const bool kept = centres_judged == EditorCandidateCentres::where_kept;
        for (const EditorPoint& p : candidates) {
            if (kept) {
                centres.emplace_back(judged_drop_coordinate(*context, p.x), judged_drop_coordinate(*context, p.y));
            } else {
                centres.emplace_back(p.x, p.y);
            }
        }
        return check_drop_points(*context, centres);
    };
    // From here on the caller's request has lost its mode, points and selection. The callback
    // refers to locals of this function, which is sound because the transform calls it before
    // returning and the context outlives that call.
    TransformRequest transform;
    transform.operation = request.operation;
    transform.mode = std::move(request.mode);
    transform.points = std::move(request.points);
    transform.selected = std::move(request.selected);
    transform.physical = request.physical;
    return transform_editor_points(transform, admissible);
}

}  // namespace

std::expected<EditorActionRequest, std::string> read_editor_action_request(const json& v, RepeatCursor at) {
    return kEditorActionRequest.read(v, at);
}

std::expected<json, std::string> run_editor_actions(EditorActionRequest request, const CancelFlag& cancel) {
    return run_editor_actions_judging(std::move(request), cancel, EditorCandidateCentres::as_given);
}

std::expected<json, std::string> run_editor_actions_judging(EditorActionRequest request, const CancelFlag& cancel,
                                                            EditorCandidateCentres centres) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kEditorActionCancelledText));
    if (auto contract = check_action_contract(request); !contract) return std::unexpected(std::move(contract.error()));
    if (request.mixed) return std::unexpected(std::string(kMixedEditorActionText));
    // The length itself is not passed on: the kernels derive their spacing again from the same
    // settings. Deriving it here makes bad settings refuse before the operation is looked at.
    auto clearance = derive_g102_clearance(request.physical);
    if (!clearance) return std::unexpected(std::move(clearance.error()));
    // Unreachable after the ranges above; kept so that a later change of them cannot hand the
    // kernels a spacing that is not a positive length.
    if (!std::isfinite(*clearance) || *clearance <= 0) return std::unexpected(std::string("Invalid clearance"));

    // Stays the answer when no branch below matches, so an unknown operation is refused only after
    // the contract and the settings have passed.
    std::expected<json, std::string> answer = std::unexpected(std::string("Unsupported native editor operation"));
    if (request.operation == "align") {
        for (std::uint64_t index : request.selected) {
            // The range test must come first, as it guards the lookup in protected_stones. Only
            // "align" needs this loop: "duplicate" leaves its sources where they are, so protected
            // stones may be copied. A repeated index passes here and is refused by the transform.
            if (index >= request.points.size() || request.protected_stones[index]) {
                return std::unexpected(std::string("Protected or hidden stones cannot be moved"));
            }
        }
        answer = prepare_editor_transform(request, cancel, centres);
    } else if (request.operation == "duplicate") {
        answer = prepare_editor_transform(request, cancel, centres);
    } else if (request.operation == "remove_overlap" || request.operation == "remove_isolated") {
        // The clean-ups judge the whole layout, so a selection or a mode is refused rather than
        // ignored.
        if (!request.selected.empty() || !request.mode.empty()) {
            return std::unexpected(std::string("Unsupported cleanup selection"));
        }
        answer = run_cleanup_route(request, cancel);
    }
    // A kernel's refusal wins over a late cancel. The transform takes no flag of its own, so a
    // cancel set during its search can still be noticed below, and the finished result is then
    // dropped.
    if (!answer) return answer;
    if (is_cancelled(cancel)) return std::unexpected(std::string("Cancelled native editor result discarded"));
    json& object = *answer;
    // The kernel's name has to be saved before "algorithm" is overwritten; a kernel answer without
    // one gets a null "kernelAlgorithm".
    auto kernel = object.find("algorithm");
    object["kernelAlgorithm"] = kernel == object.end() ? json() : *kernel;
    object["algorithm"] = kEditorActionsAlgorithm;
    return answer;
}

}  // namespace corv
