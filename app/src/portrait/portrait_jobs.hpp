#pragma once
// The one process-wide state that keeps portrait generation and the resource package apart: at most
// one portrait generation at a time (the running-job slot), and no package import or download while
// a generation runs or another package operation holds the package flag. The status query holds a
// flag of its own.

#include "common/job_registry.hpp"
#include "common/poisonable_mutex.hpp"
#include "portrait/package_settings.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

inline constexpr std::string_view kPortraitOperationBusyText =
    "Finish the current portrait operation before installing its resources.";
inline constexpr std::string_view kPortraitOperationUnavailableText = "Portrait operation unavailable";

struct RunningPortraitJob {
    std::uint64_t job_id = 0;
    CancelFlag cancel;  // compared by identity, never by value
};

struct PortraitJobs {
    static constexpr std::string_view kManagedStateName = "PortraitJobs";
    // Set by a package import or download for its whole run; the portrait commands only read it.
    CancelFlag package_operation = make_cancel_flag();
    // Set by the package status command while it runs.
    CancelFlag status_query = make_cancel_flag();
    PoisonableMutex mutex;
    std::optional<RunningPortraitJob> running;  // guarded by mutex
    // The package download's abort flag while its transfer runs; the download's cancel raises it.
    CancelFlag package_transfer_abort;          // guarded by mutex
    // Fixed before any command runs: the program's own unless a test replaces it.
    std::shared_ptr<const PortraitPackageSettings> package_settings = std::make_shared<const PortraitPackageSettings>();
};

// Holds one of the flags set; clears it when dropped, whatever the holder's outcome.
class PortraitFlagHold {
public:
    explicit PortraitFlagHold(CancelFlag flag) noexcept : flag_(std::move(flag)) {}
    ~PortraitFlagHold() {
        if (flag_) flag_->store(false);
    }
    PortraitFlagHold(PortraitFlagHold&& other) noexcept = default;
    PortraitFlagHold& operator=(PortraitFlagHold&&) = delete;
    PortraitFlagHold(const PortraitFlagHold&) = delete;
    PortraitFlagHold& operator=(const PortraitFlagHold&) = delete;

private:
    CancelFlag flag_;
};

// Under the state's lock: refused while a portrait job is recorded or the package flag was already
// set (tested and set in one exchange); a poisoned lock gives "Portrait operation unavailable".
std::expected<PortraitFlagHold, std::string> begin_package_operation(PortraitJobs& jobs);

// The exit handler's step: under the lock, raises the running job's cancel flag if one is recorded;
// a poisoned lock is skipped.
void cancel_running_portrait_job(PortraitJobs& jobs) noexcept;

}  // namespace corv
