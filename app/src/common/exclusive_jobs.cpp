#include "common/exclusive_jobs.hpp"

namespace corv {

std::expected<CancelFlag, std::string> begin_exclusive_job(std::atomic<bool>& busy, FilledJobs& jobs,
                                                           std::uint64_t job_id, const ExclusiveJobTexts& texts) {
    if (job_id == 0 || job_id > kPageJobIdLimit) return std::unexpected(std::string(texts.identity));
    if (busy.exchange(true, std::memory_order_acq_rel)) return std::unexpected(std::string(texts.busy));
    CancelFlag flag = make_cancel_flag();
    {
        auto guard = jobs.mutex.lock();
        if (guard && jobs.jobs.size() < kFilledJobLimit && !jobs.jobs.contains(job_id)) {
            jobs.jobs.emplace(job_id, flag);
            return flag;
        }
        busy.store(false, std::memory_order_release);
        if (!guard) return std::unexpected(std::string(texts.lock));
    }
    return std::unexpected(std::string(kFilledJobLimitText));
}

std::expected<void, std::string> unlist_exclusive_job(FilledJobs& jobs, std::uint64_t job_id, const CancelFlag& flag,
                                                      const ExclusiveJobTexts& texts) {
    auto guard = jobs.mutex.lock();
    if (!guard) return std::unexpected(std::string(texts.lock));
    remove_job_if_current_locked(jobs.jobs, job_id, flag);
    return {};
}

}  // namespace corv
