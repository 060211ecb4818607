/*
 * Exercises what the program does before its window work: recognising the verification switch,
 * clearing two groups of environment variables, surviving a file-size limit and installing secure
 * networking. The environment tests change the variables of the test process itself, so they set
 * what they need first and clear their own marker afterwards. The file-size test runs in a forked
 * child, because the limit it sets could not be raised again for the tests that follow.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file_save.hpp"
#include "common/secure_network.hpp"
#include "common/test_file_support.hpp"
#include "shell/startup.hpp"

namespace corv {
namespace {

TEST(Startup, VerificationSwitchOnlyAlone) {
    struct Case {
        std::vector<const char*> argv;
        bool verify;
    };
    // The switch counts only as the sole argument and only when it matches exactly: an extra
    // argument on either side, other letter case, a trailing space or one missing letter turns it
    // off.
    const std::vector<Case> cases{
        {{"corvenstead70u", "--rr22-verify-native-numerics"}, true},
        {{"corvenstead70u"}, false},
        {{"corvenstead70u", "--rr22-verify-native-numerics", "x"}, false},
        {{"corvenstead70u", "x", "--rr22-verify-native-numerics"}, false},
        {{"corvenstead70u", "--RR22-verify-native-numerics"}, false},
        {{"corvenstead70u", "--rr22-verify-native-numerics "}, false},
        {{"corvenstead70u", "--rr22-verify-native-numeric"}, false},
    };
    for (const Case& c : cases) {
        // The vector holds no null pointer after the last argument, unlike the argv of main, so
        // the function has to stay within argc.
        EXPECT_EQ(is_verification_request(static_cast<int>(c.argv.size()), c.argv.data()), c.verify)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}

TEST(Startup, AllTenVariablesAreRemovedAndUnsetOnesAreNoError) {
    for (const auto name : kTuningVariables) ::setenv(std::string(name).c_str(), "1", 1);
    for (const auto name : kHostVariables) ::setenv(std::string(name).c_str(), "--remote-debugging-port=9222", 1);
    ::setenv("KV_KEEP_ME", "1", 1);
    ASSERT_TRUE(remove_environment_variables(kTuningVariables).has_value());
    for (const auto name : kTuningVariables) EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
    // The two groups are removed by separate calls, so the host variables must still be set after
    // the tuning call.
    for (const auto name : kHostVariables) EXPECT_NE(std::getenv(std::string(name).c_str()), nullptr) << name;
    ASSERT_TRUE(remove_environment_variables(kHostVariables).has_value());
    for (const auto name : kHostVariables) EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
    EXPECT_NE(std::getenv("KV_KEEP_ME"), nullptr);
    ::unsetenv("KV_KEEP_ME");
    // Again, with nothing set.
    EXPECT_TRUE(remove_environment_variables(kTuningVariables).has_value());
    EXPECT_TRUE(remove_environment_variables(kHostVariables).has_value());
}

TEST(Startup, TheEnvironmentStepRemovesAllTenVariablesAndKeepsOthers) {
    for (const auto name : kTuningVariables) ::setenv(std::string(name).c_str(), "1", 1);
    for (const auto name : kHostVariables) ::setenv(std::string(name).c_str(), "--remote-debugging-port=9222", 1);
    ::setenv("KV_KEEP_ME", "1", 1);
    ASSERT_TRUE(prepare_startup_environment().has_value());
    for (const auto name : kTuningVariables) EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
    for (const auto name : kHostVariables) EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
    EXPECT_NE(std::getenv("KV_KEEP_ME"), nullptr);
    ::unsetenv("KV_KEEP_ME");
}

// The browser test host stands in for the desktop program in the page tests: both start with the
// same environment step.
TEST(Startup, TheDesktopProgramAndTheBrowserTestHostTakeTheEnvironmentStep) {
    // Going two levels up from the data folder gives the app folder. A trailing slash on the
    // macro's value would use up one of the two parent_path() calls.
    const std::filesystem::path app = std::filesystem::path(CORV_TEST_DATA_DIR).parent_path().parent_path();
    for (const auto& source : {app / "src" / "host" / "desktop_program.cpp", app / "test_host" / "main.cpp"}) {
        // This searches the source text for the exact spelling of the call, so renaming the
        // function or moving the call behind a wrapper means updating this test as well.
        EXPECT_NE(test::read_file(source).find("prepare_startup_environment()"), std::string::npos) << source;
    }
}

// A user's file-size limit (ulimit -f) below a project's size: the save fails with the system's
// text and leaves nothing behind, and the program, with the other open projects, goes on.
TEST(Startup, AWritePastTheFileSizeLimitFailsTheSaveAndNotTheProgram) {
    const test::ScratchTestFolder scratch("corv-file-size-limit");
    const std::filesystem::path destination = scratch.path() / "design.qmsproject";
    // The child reports through its exit status: 2 for the environment step, 3 for setrlimit, 4
    // for a save that succeeded, 5 for a different error text, 6 for leftover files and 0 when all
    // is as expected.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain calls and _exit here: the child of a threaded test program.
        if (!prepare_startup_environment()) ::_exit(2);
        // Soft and hard limit are both 4096 bytes, so the 20,000-byte text below cannot be written
        // in full.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        const std::string text(20000, 'x');
        auto saved = save_file_atomically(destination, std::span<const char>(text.data(), text.size()), text.size());
        if (saved) ::_exit(4);
        if (!saved.error().starts_with("File too large at path " + scratch.path().string() + "/.tmp")) ::_exit(5);
        ::_exit(std::filesystem::is_empty(scratch.path()) ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Only when the
    // signal is ignored or handled does write return EFBIG, the "File too large" error expected
    // above.
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Startup, RemovalFailureNamesTheVariable) {
    // POSIX unsetenv refuses a name that contains '=', which makes this a dependable way to reach
    // the failure branch.
    const std::string_view bad[] = {"BAD=NAME"};
    auto removed = remove_environment_variables(bad);
    ASSERT_FALSE(removed.has_value());
    EXPECT_NE(removed.error().find("BAD=NAME"), std::string::npos) << removed.error();
}

TEST(Startup, SecureNetworkIsInstalledOnceFromAnyThread) {
    std::vector<std::thread> threads;
    // Each thread writes its own int, and the vector keeps its size while they run, so no lock is
    // needed. A vector<bool> would pack neighbouring results into one byte and make these writes a
    // data race.
    std::vector<int> results(8, 0);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = ensure_secure_network().has_value() ? 1 : 0; });
    }
    for (auto& thread : threads) thread.join();
    for (const int ok : results) EXPECT_EQ(ok, 1);
    // A call after the installation has finished must report success too, not an error about being
    // installed already.
    EXPECT_TRUE(ensure_secure_network().has_value());
}

}  // namespace
}  // namespace corv
