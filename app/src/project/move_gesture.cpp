#include "project/move_gesture.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/physical_settings.hpp"
#include "common/stone_protection.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/owner_model.hpp"
#include "document/step_label.hpp"
#include "document/stone_deletion.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_context.hpp"
#include "editing/drop_search.hpp"
#include "project/project_edit.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
namespace mr = move_request;

constexpr std::array<std::string_view, 4> kMoveOperations = {"begin", "preview", "drop", "cancel"};
static_assert(kMoveOperations.size() == std::variant_size_v<MoveRequest>);
constexpr RecordForm kMoveVariant = RecordForm::StructVariant;

const std::array<Field<mr::Step>, 4> kStepFields{field<&mr::Step::gesture, read_u64>("gesture"),
                                                 field<&mr::Step::dx, read_f64>("dx"),
                                                 field<&mr::Step::dy, read_f64>("dy"),
                                                 field<&mr::Step::zoom, read_f64>("zoom")};
const RecordDecl<mr::Step, 4> kPreviewDecl{"MoveRequest::Preview", kStepFields, 4, kMoveVariant};
const RecordDecl<mr::Step, 4> kDropDecl{"MoveRequest::Drop", kStepFields, 4, kMoveVariant};
const RecordDecl<mr::Cancel, 1> kCancelDecl{"MoveRequest::Cancel", {field<&mr::Cancel::gesture, read_u64>("gesture")},
                                            1, kMoveVariant};

template <class T, std::size_t N>
std::expected<MoveRequest, std::string> read_move_variant(const RecordDecl<T, N>& decl, const json& v,
                                                          RepeatCursor at) {
    auto read = decl.read_variant(v, "operation", at);
    if (!read) return std::unexpected(std::move(read.error()));
    return MoveRequest(std::move(*read));
}

template <class Variant>
std::expected<MoveRequest, std::string> read_step(const RecordDecl<mr::Step, 4>& decl, const json& v,
                                                  RepeatCursor at) {
    auto read = decl.read_variant(v, "operation", at);
    if (!read) return std::unexpected(std::move(read.error()));
    Variant out;
    static_cast<mr::Step&>(out) = *read;
    return MoveRequest(out);
}

// A stone reduced to the members a move reads: x, y and the generated home (an empty object for a
// stone that is not an object).
json reduce_stone_point(const json& stone) {
    json point = json::object();
    for (const char* key : {"x", "y", "homeX", "homeY"}) {
        if (const json* value = member(stone, key)) point[key] = *value;
    }
    return point;
}

// The reduced point of each selected stone, in selection order: the gesture's origin points.
std::vector<json> collect_selected_points(std::span<const std::uint64_t> selection, const json& stones) {
    std::vector<json> points;
    points.reserve(selection.size());
    for (const std::uint64_t index : selection) points.push_back(reduce_stone_point(stones[static_cast<std::size_t>(index)]));
    return points;
}

std::expected<PhysicalSettings, std::string> movement_settings(const json& body) {
    const json physical = copied_members(member_or_null(body, "options"),
                                         {"width", "height", "diameter", "holeExtra", "gap", "density"});
    auto read = read_style_physical(physical);
    if (!read) return fail("Invalid owned movement settings");
    return *read;
}

std::expected<void, std::string> session_still_at(DocumentSessionsState& sessions, std::string_view owner,
                                                  const MoveGesture& gesture, const MoveGestureWork& work) {
    auto found = read_document_sessions(sessions, [&](DocumentSessions& data) {
        return find_document_session(data, owner, gesture.session, work.revision);
    });
    if (!found) return std::unexpected(std::move(found.error()));
    return {};
}

// The lengths of the old and the new stones' document texts together.
std::expected<std::uint64_t, std::string> stones_text_bytes(const DocumentSession& session,
                                                            const SharedJsonArrayPtr& old_stones,
                                                            const EditOutcome& outcome) {
    if (old_stones && outcome.shared_value) return old_stones->text_size() + outcome.shared_value->text_size();
    std::uint64_t bytes = 0;
    for (const json* stones : {session_stones_value(session), outcome.value.get()}) {
        if (stones == nullptr) continue;
        auto text = encode_ordered_project_json(*stones, nullptr);
        if (!text) return fail("Native history encoding failed");
        bytes += text->size();
    }
    return bytes;
}

// The drop's commit (steps under the lock, then the commit and the snapshot).
std::expected<JsonText, std::string> commit_move(DocumentSessionsState& sessions, std::string_view owner,
                                                 const MoveGesture& gesture, const MoveGestureWork& work,
                                                 std::span<const json> changes, std::string label) {
    ProjectTransaction transaction;
    // Built from reads of the session, which it changes only by making its stones' shared form
    // (whole or not at all): a build that fails by an exception (no memory for it) gives the lock
    // back by hand instead of poisoning it.
    auto built = read_document_sessions(sessions, [&](DocumentSessions& data) -> std::expected<void, std::string> {
        if (auto live = check_move_gesture_live(gesture, sessions.clock()); !live) {
            return std::unexpected(std::move(live.error()));
        }
        auto found = find_document_session(data, owner, gesture.session, work.revision);
        if (!found) return std::unexpected(std::move(found.error()));
        // The shared form first, so that the new stones are shared too and both texts are sized
        // from their chunks without writing them again.
        const SharedJsonArrayPtr old_stones = session_shared_stones(**found);
        auto outcome = move_selected_stones(**found, work.selection, changes);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // The budget holds for an unchanged array too, and before the history entry is made.
        auto bytes = stones_text_bytes(**found, old_stones, *outcome);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (*bytes > kGestureHistoryBudget) return fail("Native gesture history budget exceeded");
        auto prepared = transaction_for_outcome(**found, *outcome);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        transaction = std::move(*prepared);
        return {};
    });
    if (!built) return std::unexpected(std::move(built.error()));
    transaction.owner = std::string(owner);
    transaction.session = gesture.session;
    transaction.expected_revision = work.revision;
    transaction.entry.label = std::move(label);
    return commit_and_snapshot(sessions, std::move(transaction), gesture.cancel);
}

std::expected<JsonText, std::string> run_gesture_step(DocumentSessionsState& sessions, std::string_view owner,
                                                      const MoveGesture& gesture, const MoveGestureWork& work,
                                                      double dx, double dy, double zoom, bool drop,
                                                      std::string label) {
    if (auto at = session_still_at(sessions, owner, gesture, work); !at) return std::unexpected(std::move(at.error()));
    auto found = search_moved_gesture_slots(gesture, work, dx, dy, zoom, sessions.clock);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!drop) {
        json reply{{"schema", 1},
                   {"algorithm", kMoveGestureAlgorithm},
                   {"gesture", work.number},
                   {"session", gesture.session},
                   {"revision", work.revision},
                   {"preview", std::move(*found)}};
        // A session that moved on while the search ran answers its sentence, not a stale preview.
        if (auto at = session_still_at(sessions, owner, gesture, work); !at) {
            return std::unexpected(std::move(at.error()));
        }
        return JsonText{reply_json_text(reply)};
    }
    const json* changes = member(*found, "changes");
    const json* kind = member(*found, "kind");
    if (!changes || !changes->is_array() || (kind && kind->is_string() && kind->get<std::string>() == "invalid") ||
        changes->size() != work.selection.size()) {
        return fail("No valid ordinary placement; native project retained");
    }
    // Kept, and checked, at the centres the check judges (see judged_drop_change).
    std::vector<json> placed;
    placed.reserve(changes->size());
    for (const json& change : *changes) placed.push_back(judged_drop_change(work.context, change));
    auto fits = check_drop_selection(work.context, placed);
    if (!fits) return std::unexpected(std::move(fits.error()));
    if (!*fits) return fail("Final exact clearance rejected native move");
    if (auto live = check_move_gesture_live(gesture, sessions.clock()); !live) {
        return std::unexpected(std::move(live.error()));
    }
    return commit_move(sessions, owner, gesture, work, placed, std::move(label));
}

}  // namespace

std::expected<MoveRequest, std::string> read_move_request(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "operation", "MoveRequest", kMoveOperations, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: {
            auto begin = read_move_begin(v, at);
            if (!begin) return std::unexpected(std::move(begin.error()));
            return MoveRequest(std::move(*begin));
        }
        case 1: return read_step<mr::Preview>(kPreviewDecl, v, at);
        case 2: return read_step<mr::Drop>(kDropDecl, v, at);
        default: return read_move_variant(kCancelDecl, v, at);
    }
}

bool selection_has_immovable_stone(std::span<const std::uint64_t> selection, const json& stones, const json& layers) {
    for (const std::uint64_t index : selection) {
        if (!stones.is_array() || index >= stones.size()) return true;
        const json& stone = stones[static_cast<std::size_t>(index)];
        if (!stone.is_object() || stone_has_protection_flag(stone)) return true;
        const json* color = member(stone, "color");
        // A stone without a palette index inside the layers cannot be told visible: it stays put.
        if (!color || !color->is_number_unsigned() || !layers.is_array() || color->get<std::uint64_t>() >= layers.size()) {
            return true;
        }
        if (layer_is_hidden(layers[color->get<std::size_t>()])) return true;
    }
    return false;
}

std::expected<json, std::string> begin_move_gesture(DocumentSessionsState& sessions, std::string_view owner,
                                                    std::uint64_t session, std::uint64_t revision,
                                                    std::span<const std::uint64_t> selection) {
    // Held for the whole job: the limits and the insertion must see one map, and no commit may
    // change the document while its drop context is built.
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Until the gesture is listed the step changes nothing but dropping expired gestures, which
    // leaves the map sound: a step that fails by an exception (no memory for the context or the
    // reply) gives the lock back by hand instead of poisoning it.
    return release_on_throw(*guard, [&]() -> std::expected<json, std::string> {
        DocumentSessions& data = sessions.data;
        const MonotonicInstant now = sessions.clock();
        std::erase_if(data.gestures, [&](const auto& entry) {
            return !entry.second || !check_move_gesture_live(*entry.second, now);
        });
        if (data.gestures.size() >= kMaxResidentGestures || data.last_gesture_number >= kMaxPageIdentifier) {
            return fail("Native gesture resident limit reached");
        }
        auto found = find_document_session(data, owner, session, revision);
        if (!found) return std::unexpected(std::move(found.error()));
        const DocumentSession& held = **found;
        if (!held.document) return fail(kDocumentPathCorrupted);
        auto body = resolve_document_path(*held.document, held.body_path);
        if (!body) return std::unexpected(std::move(body.error()));
        const json* stones = member(**body, "stones");
        if (!stones || !stones->is_array()) return fail("Missing native points");
        const json* layers = member(**body, "layers");
        if (!layers || !layers->is_array()) return fail("Missing native palette");
        if (auto valid = validate_point_selection(selection, stones->size()); !valid) {
            return std::unexpected(std::move(valid.error()));
        }

        constexpr std::string_view kSelectionOrLimit = "Unsupported native gesture selection or resident limit";
        if (selection.empty()) return fail(std::string(kSelectionOrLimit));
        std::uint64_t resident_points = stones->size();
        for (const auto& [number, gesture] : data.gestures) {
            if (gesture->owner == owner && gesture->session == session) return fail(std::string(kSelectionOrLimit));
        }
        for (const auto& [number, gesture] : data.gestures)
            resident_points += gesture->work ? gesture->work->point_count : 0;
        if (resident_points > kMaxResidentGesturePoints) return fail(std::string(kSelectionOrLimit));

        // Only the layout's kind is needed here: the checks of the owner model without its copy of
        // every stone, which the lock would otherwise be held for. Its scan for sizes of their own walks
        // every stone's members, and so does the drop context: one walk reads both, and the context is
        // built from the centres it read (the context's sentences still come in their place below).
        DropPointsRead read;
        bool read_whole = false;
        const auto scan_and_read = [&](const json& scanned, bool mixed_layout) {
            if (&scanned == stones) read.centres.reserve(scanned.size());
            for (const json& stone : scanned) {
                const DropPointMembers members = read_drop_point_members(stone);
                if (members.radius || members.hole_diameter || (!mixed_layout && members.size70a)) return true;
                if (read.refusal.empty()) (void)read_drop_point(read, members);
            }
            read_whole = &scanned == stones;
            return false;
        };
        auto mixed = check_document_owner_model(data, owner, session, revision, scan_and_read);
        if (!mixed) return std::unexpected(std::move(mixed.error()));
        if (*mixed) return fail("Retained mixed gestures require private application QA");
        if (selection_has_immovable_stone(selection, *stones, *layers)) {
            return fail("Protected or hidden stones cannot be moved");
        }
        auto physical = movement_settings(**body);
        if (!physical) return std::unexpected(std::move(physical.error()));

        // The context reads a point's x and y and refuses per-stone size members, which the owner
        // model check has already refused on a uniform layout; so the stones themselves answer it
        // exactly as their reduced points would, and only the selection is reduced and kept.
        auto work = std::make_shared<MoveGestureWork>();
        work->selection.assign(selection.begin(), selection.end());
        work->origin_points = collect_selected_points(selection, *stones);
        CancelFlag cancel = make_cancel_flag();
        auto context = read_whole
                           ? build_ordinary_drop_context(stones->size(), std::move(read), selection, *physical, cancel)
                           : build_ordinary_drop_context(stones_of(*stones), selection, *physical, cancel);
        if (!context) return std::unexpected(std::move(context.error()));
        auto profile = select_default_color_math_profile();
        if (!profile) return std::unexpected(std::move(profile.error()));
        if (auto set = init_drop_context(*context, color_math_profile_name(*profile)); !set) {
            return std::unexpected(std::move(set.error()));
        }
        work->context = std::move(*context);
        work->revision = revision;
        work->number = data.last_gesture_number + 1;
        work->point_count = stones->size();

        // The reply and the gesture are made before the gesture is listed, and the counter moves only
        // once it is: nothing after the listing may fail.
        json reply{{"schema", 1},        {"algorithm", kMoveGestureAlgorithm}, {"gesture", work->number},
                   {"session", session}, {"revision", revision},              {"points", work->point_count}};
        auto gesture = std::make_shared<MoveGesture>(MoveGesture{std::string(owner), session, cancel, now, work});
        data.gestures.insert_or_assign(work->number, std::move(gesture));
        data.last_gesture_number = work->number;
        return reply;
    });
}

std::expected<json, std::string> search_moved_gesture_slots(const MoveGesture& gesture, const MoveGestureWork& work,
                                                            double dx, double dy, double zoom,
                                                            const MonotonicClock& clock) {
    if (auto live = check_move_gesture_live(gesture, clock()); !live) return std::unexpected(std::move(live.error()));
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::abs(dx) > kMaxGestureOffset ||
        std::abs(dy) > kMaxGestureOffset) {
        return fail("Unsupported native gesture offset");
    }
    // On the 0.0001 mm grid the check rounds each stone it judges but measures it against the others
    // as given: a block of stones one pitch apart, shifted by an offset off the grid, would come out
    // closer than the pitch on one side. The offset and the shifted centres are put on the grid
    // first, so every stone keeps its exact distance to the others.
    const double grid_dx = judged_drop_coordinate(work.context, dx);
    const double grid_dy = judged_drop_coordinate(work.context, dy);
    std::vector<json> moved;
    moved.reserve(work.origin_points.size());
    for (const json& origin : work.origin_points) {
        json point = origin;
        point["x"] = finite_or_null(judged_drop_coordinate(work.context, number_or_nan(origin, "x") + grid_dx));
        point["y"] = finite_or_null(judged_drop_coordinate(work.context, number_or_nan(origin, "y") + grid_dy));
        moved.push_back(std::move(point));
    }
    auto found = search_drop_slot(work.context, moved, zoom);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto live = check_move_gesture_live(gesture, clock()); !live) return std::unexpected(std::move(live.error()));
    return found;
}

std::expected<JsonText, std::string> preview_or_drop_move_gesture(DocumentSessionsState& sessions,
                                                                  std::string_view owner, const MoveGesturePtr& gesture,
                                                                  double dx, double dy, double zoom, bool drop,
                                                                  const std::optional<std::string>& label) {
    if (!gesture || !gesture->work) return fail(std::string(kGestureMismatchText));
    MoveGestureWork& work = *gesture->work;
    // Every ending, a thrown one included: a drop ends its gesture, and the running mark is cleared
    // so that a gesture is never left claimed.
    struct Ending {
        DocumentSessionsState& sessions;
        std::string_view owner;
        MoveGestureWork& work;
        bool drop;
        ~Ending() {
            if (drop) {
                try {
                    if (auto guard = lock_document_sessions(sessions)) {
                        release_on_throw(*guard, [&] { (void)cancel_project_job(sessions.data, owner, work.number); });
                    }
                } catch (...) {
                    // Nothing more can be done for a gesture whose lock is broken; it expires.
                }
            }
            work.running.store(false, std::memory_order_release);
        }
    } ending{sessions, owner, work, drop};
    auto step_label = read_step_label(label);
    if (!step_label) return std::unexpected(std::move(step_label.error()));
    return run_gesture_step(sessions, owner, *gesture, work, dx, dy, zoom, drop, std::move(*step_label));
}

std::expected<MoveGesturePtr, std::string> claim_move_gesture(DocumentSessionsState& sessions, std::string_view owner,
                                                              std::uint64_t gesture_number) {
    MoveGesturePtr gesture;
    {
        using Claimed = std::expected<void, std::string>;
        auto claimed = read_document_sessions(sessions, [&](DocumentSessions& data) -> Claimed {
            const auto it = data.gestures.find(gesture_number);
            if (it == data.gestures.end() || !it->second || !it->second->work || it->second->owner != owner) {
                return fail(std::string(kGestureMismatchText));
            }
            gesture = it->second;
            if (auto live = check_move_gesture_live(*gesture, sessions.clock()); !live) {
                return std::unexpected(std::move(live.error()));
            }
            auto found = find_document_session(data, owner, gesture->session, gesture->work->revision);
            if (!found) return std::unexpected(std::move(found.error()));
            return {};
        });
        if (!claimed) return std::unexpected(std::move(claimed.error()));
    }
    if (auto live = check_move_gesture_live(*gesture, sessions.clock()); !live) {
        return std::unexpected(std::move(live.error()));
    }
    bool idle = false;
    if (!gesture->work->running.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        return fail("Native gesture already has a running request");
    }
    return gesture;
}

std::expected<void, std::string> cancel_move_gesture(DocumentSessionsState& sessions, std::string_view owner,
                                                     std::uint64_t gesture_number) {
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The cancel writes only once it has found the gesture: a refusal that fails by an exception (no
    // memory for its sentence) gives the lock back by hand.
    return release_on_throw(*guard, [&] { return cancel_project_job(sessions.data, owner, gesture_number); });
}

}  // namespace corv
