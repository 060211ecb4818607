#pragma once
// The command side of an exclusive listed job (common/exclusive_jobs): the run is checked, its busy
// flag taken and its job listed before the work is posted; afterwards it is unlisted, a late cancel
// discards the result, the flag is cleared and the page answered, in that order, on every path.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "common/exclusive_jobs.hpp"
#include "common/json.hpp"
#include "shell/command_jobs.hpp"

namespace corv {

// An exclusive listed run between its start and its answer (see begin_exclusive_job): whatever
// happens to the blocking task, the run is unlisted, a flag raised by then discards the result, the
// busy flag is cleared, and the page gets exactly one answer, in that order.
struct ExclusiveJobBoundary {
    CommandReply reply;
    ExclusiveJobTexts texts;
    std::string failure;  // texts.failure, made with the boundary so that the last answer needs no memory
    std::shared_ptr<std::atomic<bool>> busy;
    std::shared_ptr<FilledJobs> jobs;
    std::uint64_t job_id = 0;
    CancelFlag cancel;
    bool finished = false;

    ExclusiveJobBoundary(CommandReply r, const ExclusiveJobTexts& t)
        : reply(std::move(r)), texts(t), failure(t.failure) {}
    ExclusiveJobBoundary(const ExclusiveJobBoundary&) = delete;
    ExclusiveJobBoundary& operator=(const ExclusiveJobBoundary&) = delete;
    ~ExclusiveJobBoundary() {
        if (!finished) finish(std::nullopt);
    }

    void finish(std::optional<std::expected<nlohmann::json, std::string>> result) noexcept {
        finished = true;
        // None: the failure sentence, made only where its making may fail.
        std::optional<std::expected<nlohmann::json, std::string>> answer_value;
        try {
            if (auto unlisted = unlist_exclusive_job(*jobs, job_id, cancel, texts); !unlisted) {
                answer_value = std::unexpected(std::move(unlisted.error()));
            } else if (is_cancelled(cancel)) {
                answer_value = std::unexpected(std::string(texts.cancelled));
            } else if (result) {
                auto& value = answer_value.emplace(std::move(*result));
                if (value && value->is_object()) (*value)["jobId"] = job_id;
            }
        } catch (...) {
            answer_value.reset();
        }
        busy->store(false, std::memory_order_release);
        try {
            if (!answer_value) answer_value = std::unexpected(failure);
            command_jobs_detail::answer(reply, std::move(*answer_value));
        } catch (...) {
            reply.fail_quietly(std::move(failure));
        }
    }
};

// One run of a command that allows a single run at a time in the whole process: checks the page's
// job id, takes `busy`, lists the run in FilledJobs, runs `work(cancel)` on the blocking pool and
// answers its JSON object with `jobId` added, or the sentence of the step that refused it. `busy`
// is the command's managed flag, shared so that it outlives the call.
template <class Work>
void run_exclusive_job(CommandContext& context, std::shared_ptr<std::atomic<bool>> busy,
                       std::shared_ptr<FilledJobs> jobs, std::uint64_t job_id, const ExclusiveJobTexts& texts,
                       Work work) {
    // The boundary's answer is this exact type, so the work's result is never converted outside the
    // task's catch.
    static_assert(std::is_same_v<std::invoke_result_t<Work&, CancelFlag&>, std::expected<nlohmann::json, std::string>>);
    // Made before the run is begun: once it holds the flag and the listing, nothing but the
    // boundary gives them back, so nothing that may fail comes between.
    auto boundary = std::make_shared<ExclusiveJobBoundary>(context.reply, texts);
    boundary->finished = true;  // nothing to give back yet
    auto cancel = begin_exclusive_job(*busy, *jobs, job_id, texts);
    if (!cancel) return context.reply.fail(std::move(cancel.error()));
    boundary->finished = false;
    boundary->busy = std::move(busy);
    boundary->jobs = std::move(jobs);
    boundary->job_id = job_id;
    boundary->cancel = std::move(*cancel);
    run_into_boundary(context, std::move(boundary), std::move(work));
}

// The arguments of a command run by run_exclusive_engine: the engine's request and the page's job id.
template <class Request>
struct ExclusiveEngineArgs {
    Request request;
    std::uint64_t job_id = 0;
};

// run_exclusive_job of a command whose busy flag is the managed state `Busy` and whose work is
// engine(request, cancel): the request travels to the blocking task behind a shared pointer (the task
// is copyable, the request need not be).
template <class Busy, class Request, class Engine>
void run_exclusive_engine(CommandContext& context, Request&& request, std::uint64_t job_id,
                          const ExclusiveJobTexts& texts, Engine engine) {
    auto states = fetch_states<Busy, FilledJobs>(context);
    if (!states) return;
    auto [state, jobs] = *states;
    std::shared_ptr<std::atomic<bool>> busy(state, &state->busy);
    auto shared = std::make_shared<std::decay_t<Request>>(std::move(request));
    run_exclusive_job(context, std::move(busy), std::move(jobs), job_id, texts,
                      [shared, engine](const CancelFlag& cancel) { return engine(std::move(*shared), cancel); });
}

}  // namespace corv
