#pragma once
// The pieces of process start-up that do not need the window system: the verification switch, the
// environment clean-up and the context thread with its large stack.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_context.hpp"

namespace corv {

// Tuning variables of the portrait engine: removed first, so it always takes its defaults.
inline constexpr std::array<std::string_view, 7> kTuningVariables{
    "KV_ALGO_STAGE", "KV_ORT_INTRA_THREADS", "KV_ORT_SEM_THREADS", "KV_ORT_ARENA",
    "KV_ORT_SPIN",   "KV_PARALLEL_FACE",     "KV_CACHE_DISABLE",
};

// Variables that would steer the embedded web view or the library's dialog tasks: removed after
// the TLS provider is in place.
inline constexpr std::array<std::string_view, 3> kHostVariables{
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
    "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
    "QMS70U_DIALOG_QUEUE",
};

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// The start-up failure of a program that could not set itself up.
inline constexpr std::string_view kDesktopStartFailed = "Corvenstead desktop could not start";

// True only for exactly one argument after the program path that equals the switch byte for byte.
bool is_verification_request(int argc, const char* const* argv);

// Removes each variable in order (an unset one is no error). The failure names the variable and
// the operating system's description.
std::expected<void, std::string> remove_environment_variables(std::span<const std::string_view> names);

// The environment step of start-up, in its order: the tuning variables go, the TLS provider is
// installed, a write past the file-size limit becomes a failed write instead of the end of the
// process, then the host variables go. The desktop program and the browser test host both take
// it at start, so the page's checks meet the environment the program runs in.
std::expected<void, std::string> prepare_startup_environment();

// Runs `work` on a new thread with an 8 MiB stack and waits for it. Failure to start the thread:
// "unable to create thread with 8MiB stack"; work that throws: kDesktopStartFailed, a start-up
// failure like any other instead of the end of the process from that thread.
std::expected<void, std::string> run_on_context_thread(const std::function<void()>& work);

// build_app_context on the context thread.
std::expected<AppContext, std::string> build_app_context_on_context_thread(const AssetTable& assets);

}  // namespace corv
