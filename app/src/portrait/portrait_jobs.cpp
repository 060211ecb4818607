/*
 * Claims the package flag for an import or download and signals a running portrait job to stop,
 * both under the jobs mutex.
 */
#include "portrait/portrait_jobs.hpp"

#include "common/failure.hpp"

namespace corv {

std::expected<PortraitFlagHold, std::string> begin_package_operation(PortraitJobs& jobs) {
    auto guard = jobs.mutex.lock();
    if (!guard) return fail(kPortraitOperationUnavailableText);
    if (jobs.running.has_value()) return fail(kPortraitOperationBusyText);
    // Comes after the job check, so a refusal there leaves the flag untouched.
    if (jobs.package_operation->exchange(true)) return fail(kPortraitOperationBusyText);
    return PortraitFlagHold(jobs.package_operation);
}

void cancel_running_portrait_job(PortraitJobs& jobs) noexcept {
    if (auto guard = jobs.mutex.lock(); guard && jobs.running) raise_cancel_flag(jobs.running->cancel);
}

}  // namespace corv
