#include "shell/main_window_close.hpp"

#include <memory>

#include "portrait/runtime_pool.hpp"
#include "shell/managed_states.hpp"

namespace corv {

std::expected<void, std::string> confirm_main_window_close(MainWindowControl* window) {
    // The host answers commands only from the main window's top document, so a missing control
    // means no main window is there to close.
    if (window == nullptr) return std::unexpected(std::string(kOnlyMainWindowText));
    return window->destroy_main_window();
}

void handle_exit_event(StateRegistry& states) {
    // A poisoned lock still lets the release below run; the flag is only a courtesy to the job.
    if (auto portraits = states.get<PortraitJobs>()) cancel_running_portrait_job(*portraits);
    release_portrait_runtime();
}

}  // namespace corv
