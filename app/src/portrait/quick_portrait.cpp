#include "portrait/quick_portrait.hpp"

#include <optional>

#include "common/json.hpp"
#include "portrait/checked_portrait.hpp"
#include "portrait/package_folder.hpp"

namespace corv {
namespace {

// Releases the registration exactly once and answers exactly once, also when the runner drops the
// task without running it.
struct QuickPortraitBoundary {
    std::shared_ptr<PortraitJobs> portraits;
    std::shared_ptr<FilledJobs> filled;
    QuickPortraitRegistration registration;
    std::function<void(std::expected<CheckedPortrait, std::string>)> answer;
    bool finished = false;

    QuickPortraitBoundary(std::shared_ptr<PortraitJobs> p, std::shared_ptr<FilledJobs> f, QuickPortraitRegistration g,
                          std::function<void(std::expected<CheckedPortrait, std::string>)> a)
        : portraits(std::move(p)), filled(std::move(f)), registration(std::move(g)), answer(std::move(a)) {}
    QuickPortraitBoundary(const QuickPortraitBoundary&) = delete;
    QuickPortraitBoundary& operator=(const QuickPortraitBoundary&) = delete;
    ~QuickPortraitBoundary() {
        if (!finished) finish(std::nullopt);
    }

    // None: the task never ran. Its sentence is made here, inside the try: a destructor that let
    // a failure to make it escape would end the program.
    void finish(std::optional<std::expected<CheckedPortrait, std::string>> task) noexcept {
        finished = true;
        try {
            if (auto released = release_quick_portrait(*portraits, *filled, registration); !released) {
                return answer(std::unexpected(std::move(released.error())));
            }
            if (!task) task.emplace(std::unexpected(std::string("Portrait task ended abnormally: not run")));
            answer(finish_quick_portrait(registration, std::move(*task)));
        } catch (...) {
            try {
                answer(std::unexpected(std::string("Portrait task ended abnormally: reply not written")));
            } catch (...) {
            }
        }
    }
};

}  // namespace

std::expected<QuickPortraitRegistration, std::string> register_quick_portrait(PortraitJobs& portraits,
                                                                              FilledJobs& filled,
                                                                              const PortraitRequest& request,
                                                                              std::uint64_t job_id) {
    if (auto contract = check_portrait_contract(request); !contract) return std::unexpected(std::move(contract.error()));
    if (job_id >= kPortraitJobIdLimit) return std::unexpected(std::string("Unsupported portrait job identity"));
    QuickPortraitRegistration registration{job_id, make_cancel_flag()};
    auto slot = portraits.mutex.lock();
    if (!slot) return std::unexpected(std::move(slot.error()));
    // A refusal is worded once both locks are given back: its sentence needs memory too, and so does
    // the job table's poison text, which is not made while the slot is held.
    auto table = filled.mutex.lock_unless_poisoned();
    std::string_view refused;
    if (!table) {
        refused = kPoisonedLockText;
    } else if (is_cancelled(portraits.package_operation)) {
        refused = kPortraitResourcesInstallingText;
    } else if (portraits.running || filled.jobs.size() >= kFilledJobLimit || filled.jobs.contains(job_id)) {
        refused = kPortraitStillFinishingText;
    }
    if (!refused.empty()) {
        table.unlock();
        slot->unlock();
        return std::unexpected(std::string(refused));
    }
    try {
        filled.jobs.emplace(job_id, registration.cancel);
    } catch (...) {
        // No room for the listing: both tables are unchanged, so they are given back by hand
        // instead of being poisoned.
        table.unlock();
        slot->unlock();
        throw;
    }
    portraits.running = registration;
    return registration;
}

std::expected<void, std::string> release_quick_portrait(PortraitJobs& portraits, FilledJobs& filled,
                                                        const QuickPortraitRegistration& registration) {
    auto slot = portraits.mutex.lock();
    if (!slot) return std::unexpected(std::move(slot.error()));
    // The job table's poison text is worded once the slot is given back, as the registration does.
    auto table = filled.mutex.lock_unless_poisoned();
    if (!table) {
        slot->unlock();
        return std::unexpected(std::string(kPoisonedLockText));
    }
    remove_job_if_current_locked(filled.jobs, registration.job_id, registration.cancel);
    if (portraits.running && portraits.running->job_id == registration.job_id &&
        portraits.running->cancel == registration.cancel) {
        portraits.running.reset();
    }
    return {};
}

std::expected<CheckedPortrait, std::string> run_quick_portrait_task(std::string_view identifier,
                                                                   const PortraitPackageSettings& settings,
                                                                   PortraitRequest request, const CancelFlag& cancel) {
    const PortraitEngineSetup& setup = settings.engine ? *settings.engine : default_engine_setup();
    auto root = package_settings_root(settings, identifier);
    if (!root) return std::unexpected(std::string("Resource location unavailable"));
    auto pins = package_settings_pins(settings);
    if (!pins) return std::unexpected(std::move(pins.error()));
    auto assets = resolve_portrait_assets(*root, *pins);
    if (!assets) return std::unexpected(std::move(assets.error()));
    return check_native_portrait(*assets, std::move(request), cancel, framing::Original{}, setup);
}

std::expected<CheckedPortrait, std::string> finish_quick_portrait(const QuickPortraitRegistration& registration,
                                                                  std::expected<CheckedPortrait, std::string> task) {
    if (is_cancelled(registration.cancel)) return std::unexpected(std::string(kCancelledPortraitDiscardedText));
    if (!task) return task;
    task->result["jobId"] = registration.job_id;
    return task;
}

void run_quick_portrait(std::shared_ptr<PortraitJobs> portraits, std::shared_ptr<FilledJobs> filled,
                        PortraitRequest request, std::uint64_t job_id, std::string_view identifier,
                        QuickPortraitCall call) {
    auto registration = register_quick_portrait(*portraits, *filled, request, job_id);
    if (!registration) return call.answer(std::unexpected(std::move(registration.error())));
    std::shared_ptr<const PortraitPackageSettings> settings = portraits->package_settings;
    // Until the boundary holds it, the registration is released here: a boundary that cannot be made
    // (no memory) must not leave the portrait slot taken, refusing every later portrait.
    std::shared_ptr<QuickPortraitBoundary> boundary;
    try {
        boundary = std::make_shared<QuickPortraitBoundary>(portraits, filled, *registration, std::move(call.answer));
    } catch (...) {
        (void)release_quick_portrait(*portraits, *filled, *registration);
        throw;
    }
    call.run_blocking([boundary, settings, request = std::move(request), identifier = std::string(identifier)]() mutable {
        std::expected<CheckedPortrait, std::string> task = std::unexpected(std::string());
        try {
            task = run_quick_portrait_task(identifier, *settings, std::move(request), boundary->registration.cancel);
        } catch (const std::exception& e) {
            task = std::unexpected("Portrait task ended abnormally: " + std::string(e.what()));
        } catch (...) {
            task = std::unexpected(std::string("Portrait task ended abnormally: unknown failure"));
        }
        boundary->finish(std::move(task));
    });
}

}  // namespace corv
