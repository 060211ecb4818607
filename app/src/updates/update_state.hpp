#pragma once
// What the update commands share for the life of the process: the channel and the installed
// program (fixed at start-up), the slots of the selected and the prepared release, the
// single-operation flag, and the lock of the preference file.
//
// Slot states: Empty (nothing), Selected (a checked release), Prepared (verified installer bytes),
// Retry (verified bytes kept after a failed installation).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/job_registry.hpp"
#include "common/poisonable_mutex.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_install.hpp"
#include "updates/update_manifest.hpp"

namespace corv {

inline constexpr std::uint64_t kInstallerSizeLimit = 134'217'728;

// A downloaded and verified installer waiting for the restart: the release and its bytes.
struct PreparedUpdate {
    UpdateRecord record;
    std::string bytes;
};

struct UpdateState {
    // Fixed before any command runs.
    UpdateChannel channel = update_channel_of_build();
    std::filesystem::path installed_program;
    // Null: the command layer's own (starts programs for real, ends through the exit path).
    std::shared_ptr<ProcessControl> process;

    PoisonableMutex slots_lock;
    std::optional<UpdateRecord> selected_update;    // guarded by slots_lock
    std::optional<PreparedUpdate> prepared_update;  // guarded by slots_lock
    bool install_retry_available = false;           // guarded by slots_lock
    // The running installer download's abort flag, present only while its bytes are awaited; the
    // cancel command raises it.
    CancelFlag download_abort;                       // guarded by slots_lock

    PoisonableMutex settings_lock;  // the preference file only
    std::atomic<bool> operation_running{false};
};

}  // namespace corv
