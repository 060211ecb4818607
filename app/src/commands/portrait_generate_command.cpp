#include "commands/portrait_generate_command.hpp"

#include <memory>

#include "common/json.hpp"
#include "portrait/quick_portrait.hpp"
#include "shell/app_context.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

struct PortraitGenerateArgs {
    std::uint64_t job_id = 0;
    PortraitRequest request;
};

// Releases the registration exactly once and answers exactly once, also when the pool drops the
// task without running it.
struct QuickPortraitBoundary {
    CommandReply reply;
    std::shared_ptr<PortraitJobs> portraits;
    std::shared_ptr<FilledJobs> filled;
    QuickPortraitRegistration registration;
    bool finished = false;

    QuickPortraitBoundary(CommandReply r, std::shared_ptr<PortraitJobs> p, std::shared_ptr<FilledJobs> f,
                          QuickPortraitRegistration g)
        : reply(std::move(r)), portraits(std::move(p)), filled(std::move(f)), registration(std::move(g)) {}
    QuickPortraitBoundary(const QuickPortraitBoundary&) = delete;
    QuickPortraitBoundary& operator=(const QuickPortraitBoundary&) = delete;
    ~QuickPortraitBoundary() {
        if (!finished) finish(std::unexpected(std::string("Portrait task ended abnormally: not run")));
    }

    void finish(std::expected<nlohmann::json, std::string> task) noexcept {
        finished = true;
        try {
            if (auto released = release_quick_portrait(*portraits, *filled, registration); !released) {
                return reply.fail(std::move(released.error()));
            }
            auto answer = finish_quick_portrait(registration, std::move(task));
            if (!answer) return reply.fail(std::move(answer.error()));
            reply.ok(*answer);
        } catch (...) {
            reply.fail("Portrait task ended abnormally: reply not written");
        }
    }
};

void portrait_generate_body(CommandContext& context, const PortraitGenerateArgs& args) {
    auto states = fetch_states<PortraitJobs, FilledJobs>(context);
    if (!states) return;
    auto [portraits, filled] = *states;
    auto registration = register_quick_portrait(*portraits, *filled, args.request, args.job_id);
    if (!registration) return context.reply.fail(std::move(registration.error()));
    auto boundary = std::make_shared<QuickPortraitBoundary>(context.reply, portraits, filled, std::move(*registration));
    std::shared_ptr<const PortraitPackageSettings> settings = portraits->package_settings;
    context.run_blocking([boundary, settings, request = args.request]() mutable {
        std::expected<nlohmann::json, std::string> task = std::unexpected(std::string());
        try {
            task = run_quick_portrait_task(kIdentifier, *settings, std::move(request), boundary->registration.cancel);
        } catch (const std::exception& e) {
            task = std::unexpected("Portrait task ended abnormally: " + std::string(e.what()));
        } catch (...) {
            task = std::unexpected(std::string("Portrait task ended abnormally: unknown failure"));
        }
        boundary->finish(std::move(task));
    });
}

}  // namespace

std::expected<void, std::string> register_portrait_generate_command(CommandTable& table) {
    return table.add(declare_command<PortraitGenerateArgs>(
        {.name = "native_portrait_generate", .mode = CommandMode::async, .owner = Subsystem::portrait_features},
        {arg<&PortraitGenerateArgs::job_id>("jobId"),
         arg_record<&PortraitGenerateArgs::request, read_portrait_request>("request")},
        portrait_generate_body));
}

}  // namespace corv
