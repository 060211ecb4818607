#pragma once
// The one boundary between a command body and its work: the managed states it fetches, and the
// blocking work it hands to the runtime's blocking pool. A fault inside the work never ends the
// process (a desktop user would lose unsaved work): the work's exceptions are caught here and
// answered with the command's own sentence, a job-listed work unlists its job only while the
// listing still holds that job's own flag, and the reply is answered exactly once.
//
// A work function returns std::expected<R, std::string> whose error is the failure sentence, with R
// one of: nlohmann::json (answered as ordered JSON), JsonText (an already written JSON text), void
// (answered null) or std::string bytes through BytesReply.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/state_registry.hpp"
#include "shell/command_table.hpp"

namespace corv {

// A reply of raw bytes (a file's content).
struct BytesReply {
    std::string bytes;
};

// A task's record written by its reply writer; the task's or the writer's failure sentence passes on.
template <class T, class Writer>
std::expected<JsonText, std::string> written_reply(std::expected<T, std::string> result, Writer write) {
    if (!result) return std::unexpected(std::move(result.error()));
    return json_text_reply(write(*result));
}

// Every state `Ts...`, or nothing after answering "managed state {Name} is not registered" for the
// first missing one (a start-up fault: every state is registered before the page exists).
template <class... Ts>
std::optional<std::tuple<std::shared_ptr<Ts>...>> fetch_states(CommandContext& context) {
    std::tuple<std::shared_ptr<Ts>...> states{context.state<Ts>()...};
    bool missing = false;
    auto check = [&]<class T>(const std::shared_ptr<T>& state) {
        if (!missing && !state) {
            missing = true;
            context.reply.fail("managed state " + std::string(managed_state_name<T>) + " is not registered");
        }
    };
    std::apply([&](const auto&... each) { (check(each), ...); }, states);
    if (missing) return std::nullopt;
    return states;
}

namespace command_jobs_detail {

template <class R>
void answer(const CommandReply& reply, std::expected<R, std::string>&& result) {
    if (!result) return reply.fail(std::move(result.error()));
    if constexpr (std::is_void_v<R>) {
        reply.ok_null();
    } else if constexpr (std::is_same_v<R, JsonText>) {
        reply.ok_json_text(std::move(result->text));
    } else if constexpr (std::is_same_v<R, BytesReply>) {
        reply.ok_bytes(std::move(result->bytes));
    } else {
        reply.ok(nlohmann::json(std::move(*result)));
    }
}

}  // namespace command_jobs_detail

// Answers a result the body computed itself (synchronous work).
template <class R>
void answer(const CommandReply& reply, std::expected<R, std::string> result) {
    command_jobs_detail::answer(reply, std::move(result));
}

// Answers true for a step that has nothing else to say (a chunk taken, metrics recorded), or the
// step's failure sentence.
inline void answer_true(const CommandReply& reply, std::expected<void, std::string> done) {
    if (!done) return reply.fail(std::move(done.error()));
    reply.ok_json_text("true");
}

// The sentence a command gives for a poisoned registry lock, where it has one of its own.
inline std::string poisoned_as(std::string error, std::string_view sentence) {
    if (error == kPoisonedLockText) return std::string(sentence);
    return error;
}

// A job-listed work between its start and its answer: whatever happens to the blocking task (it
// fails, throws, or is dropped by a pool that shuts down), the job is unlisted and the page gets
// exactly one answer.
struct JobBoundary {
    CommandReply reply;
    std::string failure;
    std::shared_ptr<FilledJobs> jobs;  // null: nothing listed
    std::uint64_t job_id = 0;
    CancelFlag cancel;
    bool finished = false;

    JobBoundary(CommandReply r, std::string f) : reply(std::move(r)), failure(std::move(f)) {}
    JobBoundary(const JobBoundary&) = delete;
    JobBoundary& operator=(const JobBoundary&) = delete;
    ~JobBoundary() {
        if (!finished) finish(std::nullopt);
    }

    template <class Result>
    void finish(std::optional<Result> result) noexcept {
        finished = true;
        try {
            // Only this job's own listing: a newer job that reused the id keeps its entry.
            if (jobs) remove_job_if_current(*jobs, job_id, cancel);
            // A copy: the text stays for the quiet answer below, should this one fail.
            if (!result) return reply.fail(failure);
            command_jobs_detail::answer(reply, std::move(*result));
        } catch (...) {
            reply.fail_quietly(std::move(failure));
        }
    }
    void finish(std::nullopt_t) noexcept { finish<std::expected<void, std::string>>(std::nullopt); }
};

// Runs `work(cancel)` on the blocking pool with the boundary's cancel flag and hands the boundary
// its result, or nothing when it threw. A task the pool drops unrun leaves the answer to the
// boundary's last copy.
template <class Boundary, class Work>
void run_into_boundary(CommandContext& context, std::shared_ptr<Boundary> boundary, Work work) {
    context.run_blocking([boundary = std::move(boundary), work = std::move(work)]() mutable {
        std::optional<decltype(work(boundary->cancel))> result;
        try {
            result.emplace(work(boundary->cancel));
        } catch (...) {
            result.reset();
        }
        boundary->finish(std::move(result));
    });
}

// Runs `work()` on the blocking pool and answers its result; an exception inside answers `failure`.
template <class Work>
void run_job(CommandContext& context, std::string failure, Work work) {
    run_into_boundary(context, std::make_shared<JobBoundary>(context.reply, std::move(failure)),
                      [work = std::move(work)](const CancelFlag&) mutable { return work(); });
}

// A job listed in FilledJobs under `id` with its own flag.
struct ListedJob {
    std::shared_ptr<FilledJobs> jobs;
    std::uint64_t id = 0;
    CancelFlag cancel;
};

// Runs `work(cancel)` on the blocking pool; whatever happens (success, failure, exception, a dropped
// task), the job is unlisted while the listing still holds its own flag, before the answer goes out.
template <class Work>
void run_listed_job(CommandContext& context, ListedJob job, std::string failure, Work work) {
    auto boundary = std::make_shared<JobBoundary>(context.reply, std::move(failure));
    boundary->jobs = std::move(job.jobs);
    boundary->job_id = job.id;
    boundary->cancel = std::move(job.cancel);
    run_into_boundary(context, std::move(boundary), std::move(work));
}

}  // namespace corv
