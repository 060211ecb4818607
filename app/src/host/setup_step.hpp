#pragma once
// The setup step's work that comes before the window: its twelve managed states, the library and
// collection-cache folders, and the background threads. Run once, on the main thread, at the
// event loop's first event (the browser test host runs it at start).

#include <expected>
#include <filesystem>
#include <string>

#include "common/job_registry.hpp"
#include "common/state_registry.hpp"

namespace corv {

struct SetupFolders {
    std::filesystem::path data_folder;   // the application's local data folder
    std::filesystem::path library_root;  // data_folder/PersonalLibrary
};

// In order: DocumentSessions; the data folder and the four library folders (the first failure
// ends the step with its sentence; nothing after it is attempted); DesignLibrary; UnifiedStudio;
// the nine owned-job registries, each followed by its sweeper thread; the prepared-registry
// maintenance thread. The start-up states must be registered already.
std::expected<SetupFolders, std::string> run_setup_before_window(StateRegistry& states, MonotonicClock clock = {});

}  // namespace corv
