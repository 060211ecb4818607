#pragma once
// Live move gestures of an open project: a gesture is begun on a selection (the exact drop context
// of the document's stones is built once, under the sessions lock), serves previews that shift the
// selection and let the drop context find the nearest admissible place, and ends with a drop that
// commits the placed centres as one undoable transaction, or with a cancel or its expiry. Gestures
// live beside the sessions in DocumentSessions; the move command claims one for a step at a time.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_reply_text.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "editing/drop_context.hpp"
#include "project/project_requests.hpp"

namespace corv {

inline constexpr std::string_view kMoveGestureAlgorithm = "owned-move-g141-v1";
inline constexpr std::size_t kMaxResidentGestures = 2;
inline constexpr std::uint64_t kMaxResidentGesturePoints = 100'000;
inline constexpr double kMaxGestureOffset = 1200;
inline constexpr std::uint64_t kGestureHistoryBudget = 64'000'000;
inline constexpr std::string_view kGestureMismatchText = "Native gesture owner/handle mismatch";

// What a gesture captured at its begin, beside the registry's own members of MoveGesture.
struct MoveGestureWork {
    std::vector<std::uint64_t> selection;      // request order
    std::vector<nlohmann::json> origin_points;  // x, y, homeX, homeY of each selected stone at begin
    OrdinaryDropContext context;
    std::uint64_t revision = 0;
    std::uint64_t number = 0;
    std::uint64_t point_count = 0;  // stones of the document at begin
    std::atomic<bool> running{false};
};

// ---- the command's request

namespace move_request {
using Begin = MoveBegin;
struct Step {  // "preview" and "drop"
    std::uint64_t gesture = 0;
    double dx = 0;
    double dy = 0;
    double zoom = 0;
};
struct Preview : Step {};
struct Drop : Step {};
struct Cancel {
    std::uint64_t gesture = 0;
};
}  // namespace move_request

using MoveRequest = std::variant<move_request::Begin, move_request::Preview, move_request::Drop, move_request::Cancel>;

// "internally tagged enum MoveRequest" by "operation"; unknown members are refused.
std::expected<MoveRequest, std::string> read_move_request(const nlohmann::json& v, RepeatCursor at = {});

// ---- the gesture jobs

// Whether a selected stone is locked or protected in any way, sits on a hidden layer, or is not a
// stone object with a palette index below the number of layers.
bool selection_has_immovable_stone(std::span<const std::uint64_t> selection, const nlohmann::json& stones,
                                   const nlohmann::json& layers);

// The begin job: {schema 1, algorithm, gesture, session, revision, points} with the new gesture
// resident, or the sentence of the step that refused (no gesture added, no number used).
std::expected<nlohmann::json, std::string> begin_move_gesture(DocumentSessionsState& sessions, std::string_view owner,
                                                              std::uint64_t session, std::uint64_t revision,
                                                              std::span<const std::uint64_t> selection);

// The slot search's answer for the gesture's selection moved by (dx, dy); the gesture must be live
// before and after the search.
std::expected<nlohmann::json, std::string> search_moved_gesture_slots(const MoveGesture& gesture,
                                                                      const MoveGestureWork& work, double dx,
                                                                      double dy, double zoom,
                                                                      const MonotonicClock& clock);

// The preview or drop step of a claimed gesture: the text of the preview reply, or of the session
// snapshot after the drop's commit. Clears the running mark on every path; a drop also ends the
// gesture. The drop's step takes `label`, the page's name for it (step_label.hpp; a label that
// breaks the rule is refused with "Unsupported native step label").
std::expected<JsonText, std::string> preview_or_drop_move_gesture(DocumentSessionsState& sessions,
                                                                  std::string_view owner,
                                                                  const MoveGesturePtr& gesture, double dx,
                                                                  double dy, double zoom, bool drop,
                                                                  const std::optional<std::string>& label = {});

// The move command's checks before a step: the gesture is the caller's, live, its session still at
// the gesture's revision, and no other step runs on it; then it is marked running.
std::expected<MoveGesturePtr, std::string> claim_move_gesture(DocumentSessionsState& sessions, std::string_view owner,
                                                              std::uint64_t gesture_number);

// The command's cancel: raises the gesture's flag and removes it; an unknown or foreign gesture is
// "Native gesture owner/handle mismatch".
std::expected<void, std::string> cancel_move_gesture(DocumentSessionsState& sessions, std::string_view owner,
                                                     std::uint64_t gesture_number);

}  // namespace corv
