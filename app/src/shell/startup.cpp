#include "shell/startup.hpp"

#include "common/secure_network.hpp"
#include "updates/update_install.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace corv {

bool is_verification_request(int argc, const char* const* argv) {
    return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == kSelfCheckSwitch;
}

std::expected<void, std::string> remove_environment_variables(std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
        const std::string text(name);
        if (::unsetenv(text.c_str()) != 0) {
            const int error = errno;
            return std::unexpected("cannot remove environment variable " + text + ": " + std::strerror(error));
        }
    }
    return {};
}

std::expected<void, std::string> prepare_startup_environment() {
    if (auto removed = remove_environment_variables(kTuningVariables); !removed) return removed;
    if (auto network = ensure_secure_network(); !network) return network;
    // A write past the user's file-size limit (ulimit -f) fails that one save with the system's
    // "File too large"; by default the signal would end the program, and every unsaved project
    // with it, and leave the save's temporary file behind.
    ::signal(SIGXFSZ, SIG_IGN);
    return remove_environment_variables(kHostVariables);
}

namespace {

struct ContextWork {
    const std::function<void()>* work;
    bool threw = false;
};

void* run_work(void* argument) {
    auto* context = static_cast<ContextWork*>(argument);
    // An exception leaving a thread's start routine ends the process; start-up reports it instead.
    try {
        (*context->work)();
    } catch (...) {
        context->threw = true;
    }
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_context_thread(const std::function<void()>& work) {
    const std::string failure = "unable to create thread with 8MiB stack";
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::unexpected(failure);
    pthread_t thread;
    ContextWork context{&work};
    const bool started = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes) == 0 &&
                         pthread_create(&thread, &attributes, run_work, &context) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return std::unexpected(failure);
    pthread_join(thread, nullptr);
    if (context.threw) return std::unexpected(std::string(kDesktopStartFailed));
    return {};
}

std::expected<AppContext, std::string> build_app_context_on_context_thread(const AssetTable& assets) {
    std::optional<std::expected<AppContext, std::string>> built;
    auto started = run_on_context_thread([&] { built = build_app_context(assets); });
    if (!started) return std::unexpected(started.error());
    return std::move(*built);
}

}  // namespace corv
