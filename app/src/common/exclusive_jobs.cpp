#include "common/exclusive_jobs.hpp"

#include "common/poisonable_mutex.hpp"

namespace corv {

std::expected<CancelFlag, std::string> begin_exclusive_job(std::atomic<bool>& busy, FilledJobs& jobs,
                                                           std::uint64_t job_id, const ExclusiveJobTexts& texts) {
    if (job_id == 0 || job_id > kPageJobIdLimit) return std::unexpected(std::string(texts.identity));
    // Made before the flag is taken: nothing but this begin and the run's boundary gives the flag
    // back, so a begin that fails (no memory for the run's flag or its listing) must give it back
    // on its way out, an exception too.
    CancelFlag flag = make_cancel_flag();
    if (busy.exchange(true, std::memory_order_acq_rel)) return std::unexpected(std::string(texts.busy));
    struct GivenBackUnlessListed {
        std::atomic<bool>* busy;
        ~GivenBackUnlessListed() {
            if (busy != nullptr) busy->store(false, std::memory_order_release);
        }
    } given_back{&busy};
    {
        auto guard = jobs.mutex.lock();
        if (guard && jobs.jobs.size() < kFilledJobLimit && !jobs.jobs.contains(job_id)) {
            // No room for the listing leaves the table unchanged: it is given back by hand instead of
            // being poisoned for every kind of job.
            release_on_throw(*guard, [&] { jobs.jobs.emplace(job_id, flag); });
            given_back.busy = nullptr;
            return flag;
        }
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
