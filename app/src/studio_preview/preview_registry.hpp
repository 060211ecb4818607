#pragma once
// The studio's one preview slot for the whole application: a preview runs under the page's rising
// token, at most one computes at a time, its candidate is kept only when it can be applied, and a
// cancel or a newer preview ends it. Also the task that gathers a preview's design, from the bound
// project session or as new standalone lettering, and runs the engine on it; and the apply that
// turns a kept candidate into the bound session's next revision or into a new session.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded_slot.hpp"
#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/json.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "lettering/lettering_placement.hpp"
#include "project/project_create.hpp"
#include "project/project_requests.hpp"
#include "studio/studio_records.hpp"
#include "studio_preview/studio_preview_engine.hpp"

namespace corv {

inline constexpr std::string_view kInvalidPreviewIdentity = "Invalid preview identity.";
inline constexpr std::string_view kPreviewUnavailable = "Preview is unavailable.";
inline constexpr std::string_view kWaitForCurrentPreview = "Wait for the current preview or cancel it.";
inline constexpr std::string_view kPreviewSuperseded = "Preview superseded.";
inline constexpr std::string_view kPreviewWorkerFailed = "The preview worker could not finish.";
inline constexpr std::string_view kLegacyStudioDocument =
    "This legacy document can still be edited or exported. Save a current design before adding unified layers.";
inline constexpr std::string_view kStandaloneNeedsLettering = "Create lettering or open artwork before adding effects.";
inline constexpr std::string_view kDesignDefaultsUnavailable = "The design defaults are unavailable.";
inline constexpr std::string_view kStandaloneExpansion =
    "Set the design dimensions when creating standalone lettering.";
// The page's tokens are integers a JavaScript number holds exactly.
inline constexpr std::uint64_t kMaxPreviewToken = 9'007'199'254'740'991ULL;
// The design standalone lettering gets when the page names no size, in mm.
inline constexpr double kStandaloneSide = 254;

// The open project a preview works on, and the revision the page showed.
using Binding = SessionBegin;

struct StudioPreviewRequest {
    std::uint64_t token = 0;
    std::optional<Binding> binding;  // none: standalone lettering
    std::optional<double> width;     // standalone lettering only
    std::optional<double> height;
    std::optional<std::array<double, 2>> expansion;
    StudioIntent intent;
};

// "session" and "revision", both required, nothing else (also as the array of the two).
std::expected<Binding, std::string> read_binding(const nlohmann::json& v, RepeatCursor at = {});
// The six members (also as the array of the six values); null stands for an absent optional one.
std::expected<StudioPreviewRequest, std::string> read_studio_preview_request(const nlohmann::json& v,
                                                                             RepeatCursor at = {});

// The slot's one entry. `busy` runs from the acceptance of the preview until its command has
// collected the computation's outcome; `result` is held only while it may be applied.
struct StudioPreviewEntry {
    std::optional<Binding> binding;
    std::string owner;
    std::optional<StudioPreviewOutcome> result;
    CancelFlag cancel;
    std::uint64_t token = 0;
    bool busy = false;
};

// The slot: empty until the first preview, then always holding the latest entry.
using StudioPreviewRegistry = GuardedSlot<StudioPreviewEntry>;

// What one preview computes from: the request less its token, and who asked.
struct StudioPreviewTask {
    std::optional<Binding> binding;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::array<double, 2>> expansion;
    StudioIntent intent;
    std::string owner;
};

// The computation a preview command runs between accepting the preview and collecting its outcome:
// run_studio_preview_task in the program, something a test holds at will in the tests.
using StudioPreviewComputation =
    std::function<std::expected<StudioPreviewOutcome, std::string>(const StudioPreviewTask&, const CancelFlag&)>;

// The design of the preview (the bound session's, copied out under the sessions lock, or a new
// standalone one) through compute_studio_preview. No lock is held while the engine runs.
std::expected<StudioPreviewOutcome, std::string> run_studio_preview_task(const StudioPreviewTask& task,
                                                                         DocumentSessionsState& sessions,
                                                                         LetteringCache& cache,
                                                                         const StudioPreviewEngines& engines,
                                                                         const CancelFlag& cancel);

// One preview command from its request to its reply {"token", "preview"}, answered as its JSON text
// (studio_preview_reply_text): the token checked, the entry registered (a busy entry, another
// owner's or a token not above the entry's refuses), the computation run, and its outcome collected
// unless the entry was replaced meanwhile. A fault of the computation is collected as "The preview
// worker could not finish.".
std::expected<std::string, std::string> run_studio_preview_command(StudioPreviewRegistry& registry,
                                                                   std::string_view owner,
                                                                   StudioPreviewRequest request,
                                                                   const StudioPreviewComputation& compute);

// Raises the flag of the owner's entry under `token` and drops its kept candidate; any other token
// or owner changes nothing.
std::expected<void, std::string> cancel_studio_preview(StudioPreviewRegistry& registry, std::string_view owner,
                                                       std::uint64_t token);

inline constexpr std::string_view kRefreshPreview = "Refresh the current preview before applying.";
inline constexpr std::string_view kCannotEncodeUnifiedProject = "Cannot encode the unified project.";
inline constexpr std::string_view kCannotEncodeDesign = "Cannot encode the design.";
inline constexpr std::string_view kApplyWorkerFailed = "The design could not be applied.";

// Called by a bound apply once its undo entry is recorded, before the commit: a test holds the
// apply there. Empty in the program.
using StudioApplyHook = std::function<void()>;

// Turns the candidate kept under `token` into project state: the bound session's next revision
// (one undo step), or a new session for standalone lettering; answers the text of the session's
// snapshot (a bound session's written before its commit counts). The kept candidate is taken by
// this call whatever its outcome, but for a refused machine. `machine`, when given and not null, is
// the page's cutting machine: a new session's document holds it in its root from its creation, as a
// new project's does (kInvalidNewProjectCutter for one that is no object or too large, refused before
// the candidate is taken, so that the same token may be applied again); a bound apply ignores it.
// The bound session's step takes `label`, the page's name for it (step_label.hpp; one that breaks
// the rule is refused with "Unsupported native step label"); a new session has no step to name.
std::expected<JsonText, std::string> apply_studio_preview_task(std::uint64_t token, std::string_view owner,
                                                               StudioPreviewRegistry& registry,
                                                               DocumentSessionsState& sessions,
                                                               const StudioApplyHook& after_history = {},
                                                               const nlohmann::json* machine = nullptr,
                                                               const std::optional<std::string>& label = {});

// Inserts a standalone design as a new session while the registry is locked, so that a preview
// cancelled or replaced meanwhile never becomes a session ("Preview superseded.").
std::expected<std::uint64_t, std::string> register_studio_session(DocumentSession parsed, std::uint64_t token,
                                                                  const CancelFlag& cancel,
                                                                  StudioPreviewRegistry& registry,
                                                                  DocumentSessionsState& sessions);

}  // namespace corv
