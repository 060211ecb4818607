/*
 * Registers managed states and prepares the data folders ahead of the window, returning the two
 * folder paths or the first error text. A failed step returns at once, and states added before it
 * stay registered.
 */
#include "host/setup_step.hpp"

#include <memory>

#include "host/library_folders.hpp"
#include "shell/app_context.hpp"
#include "shell/managed_states.hpp"

namespace corv {

std::expected<SetupFolders, std::string> run_setup_before_window(StateRegistry& states, MonotonicClock clock) {
    states.add(std::make_shared<DocumentSessionsState>());

    auto data_folder = local_data_folder(kIdentifier);
    if (!data_folder) return std::unexpected(data_folder.error());
    auto root = prepare_library_folders(*data_folder);
    if (!root) return std::unexpected(root.error());

    auto library = std::make_shared<DesignLibrary>();
    library->library = std::make_shared<LibraryHandle>();
    // The root is set before the library is registered, so whatever takes it from the registry
    // finds the path filled in.
    library->library->root = *root;
    states.add(std::move(library));
    states.add(std::make_shared<UnifiedStudio>());

    auto sweepers = register_owned_job_states_and_sweepers(states, std::move(clock));
    if (!sweepers) return std::unexpected(sweepers.error());

    // The tenth thread, the prepared registry's maintenance, starts here once the prepared
    // pipeline provides maintain_prepared_registry.

    return SetupFolders{*data_folder, *root};
}

}  // namespace corv
