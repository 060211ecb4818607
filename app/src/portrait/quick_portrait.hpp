#pragma once
// The quick portrait's one job at a time: admitting a call into the portrait slot and the
// cancellation table (so that the general job-cancel command can stop it), its blocking run from
// the installed package, and its clean-up, which clears only what still belongs to this call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "portrait/checked_portrait.hpp"
#include "portrait/package_settings.hpp"
#include "portrait/portrait_engine.hpp"
#include "portrait/portrait_jobs.hpp"
#include "portrait/portrait_request.hpp"

namespace corv {

// Job ids travel as script numbers, exact only below 2^53.
inline constexpr std::uint64_t kPortraitJobIdLimit = std::uint64_t{1} << 53;
inline constexpr std::string_view kPortraitStillFinishingText =
    "A native portrait is still finishing. Cancel and wait before retrying.";
inline constexpr std::string_view kPortraitResourcesInstallingText =
    "Portrait resources are being installed. Wait and retry.";
inline constexpr std::string_view kCancelledPortraitDiscardedText = "Cancelled portrait result discarded";

// The job as it is listed while it runs: its id and this call's own flag.
using QuickPortraitRegistration = RunningPortraitJob;

// The contract first (its sentence wins over a bad id), then the id, then under the PortraitJobs
// lock and then the FilledJobs lock: the package flag, a running portrait, this id or four entries
// already listed. Nothing is registered on a refusal.
std::expected<QuickPortraitRegistration, std::string> register_quick_portrait(PortraitJobs& portraits,
                                                                              FilledJobs& filled,
                                                                              const PortraitRequest& request,
                                                                              std::uint64_t job_id);

// In the same lock order: the table entry and the slot are cleared only while they still hold this
// call's flag. A poisoned lock: "poisoned lock: another task failed inside".
std::expected<void, std::string> release_quick_portrait(PortraitJobs& portraits, FilledJobs& filled,
                                                        const QuickPortraitRegistration& registration);

// The blocking task: the verified asset folder of the package installed under the settings' root,
// then the checked portrait of the whole frame (this command never crops), with the settings'
// engine setup.
std::expected<CheckedPortrait, std::string> run_quick_portrait_task(std::string_view identifier,
                                                                   const PortraitPackageSettings& settings,
                                                                   PortraitRequest request,
                                                                   const CancelFlag& cancel);

// The reply once the task has ended and the registration is released: a cancelled call is
// discarded whatever the task returned; otherwise the failure, or the result with `jobId`.
std::expected<CheckedPortrait, std::string> finish_quick_portrait(const QuickPortraitRegistration& registration,
                                                                  std::expected<CheckedPortrait, std::string> task);

// How the quick portrait reaches its caller: the runner of its one blocking task (which may drop
// the task unrun) and the one answer, whose text is checked_portrait_text's.
struct QuickPortraitCall {
    std::function<void(std::function<void()>)> run_blocking;
    std::function<void(std::expected<CheckedPortrait, std::string>)> answer;
};

// The whole quick portrait: registration (a refusal is answered at once), the task on the blocking
// runner under the portrait state's package settings, then the release and the reply. The answer
// is given exactly once, also when the task throws ("Portrait task ended abnormally: {what}") or is
// dropped unrun.
void run_quick_portrait(std::shared_ptr<PortraitJobs> portraits, std::shared_ptr<FilledJobs> filled,
                        PortraitRequest request, std::uint64_t job_id, std::string_view identifier,
                        QuickPortraitCall call);

}  // namespace corv
