/*
 * Reads the page's import request, starts the import as a job and hands the slow part to the
 * blocking pool, from where the page is answered. `import_body` works through its checks on the
 * command thread and replies itself when the request or the start fails; once an `ImportRun`
 * exists, the reply is that object's duty. Its `run()` and its destructor both end in `finish()`,
 * which settles the job and answers. The grant taker passed to the start step shares ownership of
 * the file table, so the table lives as long as the taker does.
 */
#include "shell/artwork_import_command.hpp"

#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/command_args.hpp"
#include "shell/file_commands.hpp"
#include "shell/managed_states.hpp"
#include "shell/project_commands.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr int kArtworkSubsystem = 5;

// Binds the JSON keys to the request's members, with `jobId` filling `job_id`. Keep the order in
// step with the one the header gives, since the values may also come as a bare array.
const RecordDecl<ImageImportRequest, 4> kImportRequest{
    "ImportRequest",
    {field<&ImageImportRequest::session, read_u64>("session"),
     field<&ImageImportRequest::revision, read_u64>("revision"),
     field<&ImageImportRequest::grant, read_u64>("grant"), field<&ImageImportRequest::job_id, read_u64>("jobId")},
    4};

// One registered import between its start and its answer. Whatever happens to the blocking task -
// it fails, throws, or is dropped by a pool that shuts down - the job leaves `FilledJobs` and the
// page gets exactly one answer.
class ImportRun {
public:
    ImportRun(std::shared_ptr<DocumentSessionsState> sessions, std::shared_ptr<FilledJobs> jobs,
              StartedImageImport started, CommandReply reply)
        : sessions_(std::move(sessions)),
          jobs_(std::move(jobs)),
          job_id_(started.job_id),
          cancel_(started.task.cancel),
          task_(std::move(started.task)),
          reply_(std::move(reply)) {}
    // A copy would carry its own `finished_`, and its destructor would then answer the page a
    // second time.
    ImportRun(const ImportRun&) = delete;
    ImportRun& operator=(const ImportRun&) = delete;
    ~ImportRun() {
        if (!finished_) finish(std::nullopt);
    }

    void run() {
        std::optional<std::expected<json, std::string>> result;
        try {
            // This moves `task_` away, so `run()` can do its work only once per object.
            result = run_project_image_import(*sessions_, std::move(task_));
        } catch (...) {
            result.reset();  // ended without a result
        }
        finish(std::move(result));
    }

private:
    void finish(std::optional<std::expected<json, std::string>> result) noexcept {
        // Set before anything else so that the destructor, which runs later, sees the answer as
        // given.
        finished_ = true;
        try {
            auto answer = finish_project_image_import(*jobs_, job_id_, cancel_, std::move(result));
            if (answer) {
                reply_.ok(*answer);
            } else {
                reply_.fail(std::move(answer.error()));
            }
        } catch (...) {
            reply_.fail("Native image import worker failed");
        }
    }

    std::shared_ptr<DocumentSessionsState> sessions_;
    std::shared_ptr<FilledJobs> jobs_;
    std::uint64_t job_id_ = 0;
    // Declared before `task_` because members are initialised in this order: the flag has to be
    // copied out of `started.task` before the task is moved, and `finish()` still needs it
    // afterwards.
    CancelFlag cancel_;
    ProjectImageImport task_;
    CommandReply reply_;
    bool finished_ = false;
};

void import_body(CommandContext& context) {
    auto files = fetch_state<Files>(context, "Files");
    if (!files) return;
    auto sessions = fetch_state<DocumentSessionsState>(context, "DocumentSessions");
    if (!sessions) return;
    auto jobs = fetch_state<FilledJobs>(context, "FilledJobs");
    if (!jobs) return;
    ArgReader args(context.name, context.payload);
    auto request = args.record("request", read_image_import_request);
    if (!request) return context.reply.fail(std::move(request.error()));

    auto started = start_project_image_import(*sessions, *jobs, std::string(project_owner_text()), *request,
                                              artwork_grant_taker(files));
    if (!started) return context.reply.fail(std::move(started.error()));

    auto run = std::make_shared<ImportRun>(std::move(sessions), std::move(jobs), std::move(*started), context.reply);
    // `ImportRun` cannot be copied, so the closure shares it. Resetting the pointer after the run
    // gives up the closure's hold at once, however long the pool keeps the closure itself.
    context.run_blocking([run]() mutable {
        run->run();
        run.reset();
    });
}

}  // namespace

std::expected<ImageImportRequest, std::string> read_image_import_request(const json& v, RepeatCursor at) {
    return kImportRequest.read(v, at);
}

TakeFileGrant artwork_grant_taker(std::shared_ptr<Files> files) {
    return [files = std::move(files)](std::uint64_t grant) -> std::expected<UniqueFd, std::string> {
        auto file = take_file_grant(*files, grant);
        // The grant module answers only the expiry sentence or its lock's failure.
        if (!file && file.error() != kGrantExpiredText) return std::unexpected(std::string(kArtworkGrantUnavailable));
        return file;
    };
}

std::expected<void, std::string> register_artwork_import_command(CommandTable& table) {
    return table.add(CommandRow{"native_project_import_image_g147", CommandMode::async, {"request"}, false,
                                {"files", "sessions", "jobs"}, kArtworkSubsystem, import_body});
}

}  // namespace corv
