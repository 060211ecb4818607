/*
 * Runs the update commands through the dispatcher against a scratch configuration folder, a local
 * HTTPS server and a process object that records restarts. The first fixture covers the version,
 * the history and the stored preference, which answer synchronously. The second adds a signed
 * installer and an installed program, and follows the order the commands need: a check finds the
 * release, an install prepares it, and a restart puts it in place and ends the process. The server
 * holds its first manifest reply until release() is called, so a test that awaits a check must
 * release first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>

#include "command_fixture.hpp"
#include "common/json.hpp"
#include "common/test_file_support.hpp"
#include "support/loopback_https_server.hpp"
#include "support/test_pki.hpp"
#include "updates/update_test_support.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// The paths are built from one another, so scratch, config and file must stay declared in this
// order.
struct UpdateCommands : testing::CommandFixture {
    test::ScratchTestFolder scratch{"corv-update-commands"};
    fs::path config = scratch.path() / "config";
    fs::path file = config / "com.corvensteadstudio.zereraruredevirizuv" / "PrivateUpdater41" / "settings.json";

    // Points the configuration folder at this test's scratch folder before any command runs,
    // replacing a value already set, so the user's real preference is neither read nor written.
    void SetUp() override {
        CommandFixture::SetUp();
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    // Gives the raw text of the file, so the tests compare exactly what was written and not a
    // parsed value.
    std::string stored() const { return test::read_file(file); }
};

TEST_F(UpdateCommands, VersionHistoryAndPreferenceAnswerSynchronously) {
    EXPECT_EQ(call("update_version41", "{}").text, "\"1.0.17\"");
    const auto history = nlohmann::json::parse(call("update_history41", "{}").text);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["date"], "Bundled release");

    EXPECT_EQ(call("update_settings41", "{}").text, R"({"checkOnStartup":true})");
    // Reading the default true must not create the file; only setting the preference does.
    EXPECT_FALSE(fs::exists(file));
    const CommandAnswer set = call("update_set_settings41", R"({"settings":{"checkOnStartup":false}})");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, R"({"checkOnStartup":false})");
    EXPECT_EQ(stored(), R"({"checkOnStartup":false})");
    // The record's array form is accepted too: its one element is checkOnStartup.
    EXPECT_EQ(call("update_set_settings41", R"({"settings":[true]})").text, R"({"checkOnStartup":true})");
}

// The preference is a record of one field: its refusals are the record reader's, named `Settings`.
TEST_F(UpdateCommands, BadSettingsArgumentsNeverTouchTheFile) {
    // Stores false, the opposite of the default. Several refused calls below carry true, so a call
    // that wrote its value or reset the file would show in the last check.
    ASSERT_TRUE(call("update_set_settings41", R"({"settings":{"checkOnStartup":false}})").ok);
    struct Case {
        const char* args;
        const char* reason;
    };
    const Case cases[] = {
        {"{}", "command update_set_settings41 missing required key settings"},
        {R"({"settings":5})", "invalid type: integer `5`, expected struct Settings"},
        {R"({"settings":null})", "invalid type: null, expected struct Settings"},
        {R"({"settings":{}})", "missing field `checkOnStartup`"},
        {R"({"settings":{"checkOnStartup":1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"settings":{"checkOnStartup":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"settings":{"checkOnStartup":true,"other":1}})", "unknown field `other`, expected `checkOnStartup`"},
        {R"({"settings":{"checkOnStartup":true,"checkOnStartup":true}})", "duplicate field `checkOnStartup`"},
        {R"({"settings":[]})", "invalid length 0, expected struct Settings with 1 element"},
        {R"({"settings":[1]})", "invalid type: integer `1`, expected a boolean"},
        {R"({"settings":[true,false]})", "invalid length 2, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        const CommandAnswer refused = call("update_set_settings41", c.args);
        EXPECT_FALSE(refused.ok) << c.args;
        // A refused argument is a plain sentence, while a failure of the update service is an
        // object with code and message; failure_value tells the two apart.
        EXPECT_FALSE(refused.failure_value) << "the host's argument failure is a sentence: " << c.args;
        EXPECT_EQ(refused.text, std::string("invalid args `settings` for command `update_set_settings41`: ") + c.reason);
    }
    EXPECT_EQ(stored(), R"({"checkOnStartup":false})");
}

TEST_F(UpdateCommands, PreferenceFailuresAreCodeAndMessageObjects) {
    fs::create_directories(file.parent_path());
    // The file is valid JSON but lacks the field. Unlike a missing file, which gives the default
    // true, this is a failure. The temporary stream closes at the end of the statement, so the
    // text is on disk before the call.
    std::ofstream(file) << "{}";
    const CommandAnswer refused = call("update_settings41", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.failure_value);
    EXPECT_EQ(refused.text,
              R"({"code":"settings-unavailable","message":"Local update preferences could not be read or saved. Update preferences remain unchanged."})");
}

// The asynchronous update commands over the dispatcher: the failure object, the single-operation
// rule while the service holds a reply, and the restart that ends the process without a reply.
struct UpdateOperationCommands : UpdateCommands {
    corv::testing::LoopbackHttpsServer server;
    std::shared_ptr<Updates41> updates;
    std::shared_ptr<RecordingProcess> process = std::make_shared<RecordingProcess>();
    // The server's manifest handler waits on the shared future, which is taken from this promise
    // and so must be declared after it.
    std::promise<void> release_manifest;
    std::shared_future<void> manifest_released = release_manifest.get_future().share();
    std::atomic<int> manifest_requests{0};
    std::string installer = std::string(4096, 'i');
    fs::path folder = config / "bin";

    void SetUp() override {
        UpdateCommands::SetUp();
        // A proxy set in the environment would take the requests away from the loopback server.
        corv::testing::clear_proxy_variables();
        // This is the registry's own object, so the channel and process set here are the ones the
        // commands use.
        updates = states->get<Updates41>();
        updates->channel = test_update_channel();
        updates->channel.net.ca_file = corv::testing::TestPki::get().ca_file().string();
        // Sends connections for updates.test to the local server while the URLs keep that host
        // name. The test authority's file lets its certificate be verified.
        updates->channel.net.connect_to = {server.connect_to("updates.test")};
        updates->process = process;
        fs::create_directories(folder);
        updates->installed_program = folder / "corvenstead70u";
        std::ofstream(updates->installed_program) << "old";
        fs::permissions(folder, fs::perms(0755));
        fs::permissions(updates->installed_program, fs::perms(0755));
        // Only root may give files to another user, so in a root run the folder and program are
        // handed to the test owner; otherwise they stay with the user running the tests.
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(folder.c_str(), test_program_owner(), 0), 0);
            EXPECT_EQ(::chown(updates->installed_program.c_str(), test_program_owner(), 0), 0);
        }
        // Must be read before the manifest is built: the signature covers these bytes, and the
        // second route serves the same member.
        installer = test::read_file(CORV_COMMANDS_INSTALLER);
        const std::string manifest =
            nlohmann::json{{"version", "1.0.18"},
                           {"url", "https://updates.test/generator/corvenstead70u-1.0.18.bin"},
                           {"signature", sign_update_installer(run_key_pair(), native_platform_key(), "1.0.18", installer)}}
                .dump();
        server.route("/generator/latest.json", [this, manifest](const corv::testing::LoggedRequest&,
                                                                corv::testing::ResponseWriter& out) {
            // The count rises before the wait, which lets a test see that the request has arrived.
            // Only the first request sees 0 and waits; later ones are answered at once.
            if (manifest_requests++ == 0) manifest_released.wait();
            out.reply(200, manifest);
        });
        server.route("/generator/corvenstead70u-1.0.18.bin",
                     [this](const corv::testing::LoggedRequest&, corv::testing::ResponseWriter& out) {
                         out.reply(200, installer);
                     });
    }
    void TearDown() override { release(); }
    // A promise can be set only once, and a second set_value would throw. The flag lets a test
    // release early and TearDown release again.
    void release() {
        if (!released) release_manifest.set_value();
        released = true;
    }
    bool released = false;
};

TEST_F(UpdateOperationCommands, AnUnconfiguredChannelRejectsWithTheCodeAndMessage) {
    release();
    // Replaces the test channel from SetUp with the build's own, which is expected to be
    // unconfigured, so the check is refused.
    updates->channel = update_channel_of_build();
    const CommandAnswer refused = call("update_check41", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.failure_value);
    EXPECT_EQ(refused.text,
              R"({"code":"customer-update-unconfigured","message":"The customer update channel has not been approved or configured for this build."})");
}

TEST_F(UpdateOperationCommands, OneOperationAtATimeWhileTheServiceHoldsItsReply) {
    auto first = std::make_shared<std::promise<CommandAnswer>>();
    // Sent straight to the dispatcher because call() waits for the answer, which cannot come
    // before release().
    dispatcher->call(testing::json_call("update_check41", "{}"),
                     [first](CommandAnswer answer) { first->set_value(std::move(answer)); });
    while (manifest_requests.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Install and restart answer busy although nothing has been selected or prepared yet, so the
    // running operation is checked before their own conditions.
    for (const auto& [name, args] : {std::pair{"update_check41", "{}"}, {"update_install41", R"({"expectedVersion":"1.0.18"})"},
                                     {"update_restart41", "{}"}}) {
        const CommandAnswer busy = call(name, args);
        EXPECT_TRUE(busy.failure_value) << name;
        EXPECT_EQ(busy.text, R"({"code":"busy","message":"An update operation is already running."})") << name;
    }
    EXPECT_EQ(call("update_version41", "{}").text, "\"1.0.17\"") << "the synchronous commands stay available";
    EXPECT_EQ(call("update_cancel41", "{}").text, R"({"cancelled":false})") << "so does the cancel: a check downloads nothing";
    release();
    const CommandAnswer checked = first->get_future().get();
    ASSERT_TRUE(checked.ok) << checked.text;
    EXPECT_TRUE(checked.text.find(R"("available":true)") != std::string::npos) << checked.text;

    // The selection the busy calls did not touch prepares, and the restart ends the process: the
    // page hears nothing back.
    const CommandAnswer prepared = call("update_install41", R"({"expectedVersion":"1.0.18"})");
    ASSERT_TRUE(prepared.ok) << prepared.text;
    EXPECT_EQ(prepared.text, "null");
    // The promise is shared with the callback, which may outlive this test. The local copy keeps
    // it from being broken, so the wait below times out only because no answer came.
    auto restart = std::make_shared<std::promise<CommandAnswer>>();
    dispatcher->call(testing::json_call("update_restart41", "{}"),
                     [restart](CommandAnswer answer) { restart->set_value(std::move(answer)); });
    // Waits at most 400 times 10 ms, about 4 seconds, for the process to be asked to end.
    for (int i = 0; i < 400 && process->ends == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(process->ends, 1);
    // The file held "old" before, so equal bytes prove that the restart replaced the program.
    EXPECT_EQ(test::read_file(updates->installed_program), installer);
    EXPECT_EQ(restart->get_future().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
}

// A restart whose process keeps running once asked to end (the browser test host's stand-in
// window stays open, or the window could not close) answers null instead of leaving the page
// waiting for ever; the new program is in place and started all the same, and the operation ended.
TEST_F(UpdateOperationCommands, ARestartWhoseProcessKeepsRunningAnswersNull) {
    // The check below blocks until it is answered, so the manifest has to be released first.
    release();
    process->stays = true;
    ASSERT_TRUE(call("update_check41", "{}").ok);
    ASSERT_TRUE(call("update_install41", R"({"expectedVersion":"1.0.18"})").ok);
    auto restart = std::make_shared<std::promise<CommandAnswer>>();
    dispatcher->call(testing::json_call("update_restart41", "{}"),
                     [restart](CommandAnswer answer) { restart->set_value(std::move(answer)); });
    auto answered = restart->get_future();
    // The bounded wait makes a missing answer a failure; get() alone would block for ever.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the restart never answered";
    const CommandAnswer answer = answered.get();
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(process->ends, 1);
    // The list has exactly one entry: the new program was started once, from the installed path.
    EXPECT_EQ(process->started, std::vector<fs::path>{updates->installed_program});
    EXPECT_EQ(test::read_file(updates->installed_program), installer);
    // The prepared update has been used up, so a second restart asks for a verified one. That it
    // does not answer busy shows that the first operation ended.
    const CommandAnswer again = call("update_restart41", "{}");
    EXPECT_TRUE(again.failure_value);
    EXPECT_NE(again.text.find("verified-update-required"), std::string::npos) << again.text;
}

}  // namespace
}  // namespace corv
