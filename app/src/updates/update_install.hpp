#pragma once
// Installing verified installer bytes over the running program. On this system the installer is
// the new program file itself: it is staged beside the installed program, proven to start with the
// self-check switch, swapped in by one rename (the old program kept as `<name>.previous`), started
// detached, and then this process ends through its normal exit path.
//
// Only a per-user installation is ever replaced: the process must not run as root, and the program
// file and its folder must belong to the effective user, the folder writable by nobody else. A
// system-wide or packaged program is never touched.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "updates/update_channel.hpp"
#include "updates/update_failure.hpp"
#include "updates/update_manifest.hpp"

namespace corv {

// The one argument the installed program is started with to check its numerics; start-up answers it.
inline constexpr std::string_view kSelfCheckSwitch = "--rr22-verify-native-numerics";
inline constexpr std::chrono::seconds kSelfCheckTimeLimit{30};
inline constexpr std::string_view kPreviousProgramSuffix = ".previous";

// Starting a program and ending this process. The shipped form does both for real; tests record.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    virtual uid_t effective_user() const = 0;
    // Starts `program` with no arguments in a session of its own, without waiting for it.
    virtual std::expected<void, std::string> start_detached(const std::filesystem::path& program) = 0;
    // Asks this process to end through its normal exit path; returns at once.
    virtual void end_process() = 0;
    // Whether the process is ending since end_process. Not when the ending was refused, or a
    // stand-in main window stays open (the browser test host's): the process keeps running, so a
    // caller that was to go unanswered hears back after all.
    virtual bool ending() const { return true; }
};

class SystemProcessControl final : public ProcessControl {
public:
    // `end` asks for the ending and answers whether the process is ending.
    explicit SystemProcessControl(std::function<bool()> end) : end_(std::move(end)) {}
    uid_t effective_user() const override;
    std::expected<void, std::string> start_detached(const std::filesystem::path& program) override;
    void end_process() override;
    bool ending() const override { return ending_.load(std::memory_order_acquire); }

private:
    std::function<bool()> end_;
    std::atomic<bool> ending_{false};
};

// `.<program name>.update-`: the new program is staged under this prefix and six letters or digits.
std::string staged_program_prefix(const std::filesystem::path& installed_program);

// Removes the staged programs that an install of `installed_program` left in its folder when its
// process ended before the swap. Only this program's staged files whose maker has ended are
// removed (see remove_leftover_temporary_files); one of an install still running, another
// program's and anything not marked as staged by this program stay. Best effort.
void remove_leftover_staged_programs(const std::filesystem::path& installed_program) noexcept;

// The running program's own file, resolved through /proc/self/exe (empty when it cannot be read).
std::filesystem::path running_program_path();

// The place checks made before anything is written; a failure of the other class names the miss.
std::expected<void, UpdaterFailure> check_install_target(const std::filesystem::path& installed_program,
                                                         const ProcessControl& process);

// Runs `program` with the self-check switch and no input; true when it exits with status 0 within
// the time limit (it is killed after that).
bool program_passes_self_check(const std::filesystem::path& program,
                               std::chrono::milliseconds limit = kSelfCheckTimeLimit);

// Verifies the bytes again and installs them over `installed_program`, then starts the new
// program and ends the process. Returns only on failure (or when `process` merely records): the
// signature class when the bytes do not verify, the other class for every other miss. A failure
// before the swap leaves no staged file, and staging first removes what an install of an ended
// process left; a failure to start the new program puts the old one back and leaves
// `<name>.previous` as it was.
std::expected<void, UpdaterFailure> install_verified_bytes(const UpdateChannel& channel, const UpdateRecord& record,
                                                           std::string_view bytes,
                                                           const std::filesystem::path& installed_program,
                                                           ProcessControl& process);

}  // namespace corv
