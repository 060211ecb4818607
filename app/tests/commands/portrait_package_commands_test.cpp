// The portrait package commands over the dispatcher: the status of an empty root with the
// compiled-in pins and while an import holds the state, the import through a stand-in dialog and
// the download from a loopback server with its progress events, both with the tests' own pins.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "commands/scratch_data_home.hpp"
#include "common/host_events.hpp"
#include "portrait/package_download.hpp"
#include "portrait/package_fixture.hpp"
#include "portrait/package_import.hpp"
#include "portrait/package_status.hpp"
#include "shell/fake_dialogs.hpp"
#include "support/loopback_https_server.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using testing::LoggedRequest;
using testing::LoopbackHttpsServer;
using testing::ResponseWriter;

// Gives each test a scratch data home, a dialog and an event recorder that the commands share with
// the test, and a small package with matching pins. The compiled-in pins stay in force until a
// test calls `use_test_pins`.
struct PortraitPackageCommandsTest : testing::CommandFixture {
    void SetUp() override {
        testing::CommandFixture::SetUp();
        // Proxy settings in the environment could otherwise divert the loopback download.
        testing::clear_proxy_variables();
        ASSERT_TRUE(home.enter("corv-package-commands"));
        states->add<FileDialogFacility>(dialogs);
        states->add<HostEventSink>(events);
        jobs = states->get<PortraitJobs>();
        // The tests' own package, pinned as the current one.
        package = test::gzip_member(test::tar_stream(test::entries_of(pins.current)));
        // The package is built from `pins.current` first and pinned afterwards, because the
        // pinning takes the finished bytes.
        test::pin_current_package(pins, package);
    }
    // gtest runs TearDown after a failed ASSERT too, so the scratch home is left in that case as
    // well.
    void TearDown() override { home.leave(); }
    // The tests' pins and a root of their own; downloads go to `server` when one is given.
    void use_test_pins(const LoopbackHttpsServer* server = nullptr) {
        auto settings = std::make_shared<PortraitPackageSettings>();
        // The pins are copied here, so a later change to the fixture's `pins` would not reach the
        // commands.
        settings->pins = std::make_shared<const PortraitPins>(pins);
        // The path is captured by value, so the settings do not depend on the fixture object.
        settings->package_root = [root = root()]() -> std::expected<fs::path, std::string> { return root; };
        if (server != nullptr) {
            // The port is known only once the server exists, so a test makes the server before it
            // calls this.
            settings->download_origin = "http://127.0.0.1:" + std::to_string(server->port());
            settings->download_scheme = HttpsScheme::loopback_http;
        }
        jobs->package_settings = std::move(settings);
    }
    fs::path root() const { return home.path / "packages"; }
    // The temporary stream is closed at the end of its statement, so the bytes are written out
    // before the path is returned.
    fs::path write_file(const std::string& name, const std::string& bytes) const {
        const fs::path path = home.path / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Folds success and failure into one text, so a single comparison checks both: a refusal has
    // "failed: " in front and cannot pass for a successful answer.
    std::string reply(const std::string& name) {
        const CommandAnswer answer = call(name, "{}");
        return answer.ok ? answer.text : "failed: " + answer.text;
    }

    testing::ScratchDataHome home;
    std::shared_ptr<testing::FakeDialogs> dialogs = std::make_shared<testing::FakeDialogs>();
    std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
    std::shared_ptr<PortraitJobs> jobs;
    PortraitPins pins = test::small_package_pins(6, 3);
    std::string package;
};

// The import's answer as exact text, with the members in alphabetical order as the commands write
// them.
std::string outcome(std::string_view id, bool already, bool preserved = false) {
    return std::string("{\"alreadyInstalled\":") + (already ? "true" : "false") + ",\"installed\":true,\"packageId\":\"" +
           std::string(id) + "\",\"previousInvalidCopyPreserved\":" + (preserved ? "true" : "false") + "}";
}

TEST_F(PortraitPackageCommandsTest, StatusOfAnEmptyRootAndWhileBusy) {
    // The placeholder pins: fifteen files of one byte in the earlier manifest, no download offered.
    const CommandAnswer empty = call("portrait_package_status", "{}");
    ASSERT_TRUE(empty.ok) << empty.text;
    EXPECT_EQ(empty.text,
              "{\"bytes\":15,\"downloadAvailable\":true,\"downloadBytes\":0,\"installationAvailable\":true,"
              "\"packageId\":\"p06-p12-mi02-v2\",\"privateOnly\":true,\"runtimeReady\":true,\"source\":\"optional-package\","
              "\"state\":\"missing\"}");
    EXPECT_FALSE(fs::exists(home.path / "com.corvensteadstudio.zereraruredevirizuv")) << "the query creates nothing";

    {
        // The returned value stays alive to the end of the block, so the status call runs while
        // the operation is held.
        auto import = begin_package_operation(*jobs);
        ASSERT_TRUE(import.has_value());
        const CommandAnswer busy = call("portrait_package_status", "{}");
        ASSERT_TRUE(busy.ok);
        // Busy is a successful answer, but a shorter one: it has no byte counts and does not say
        // what is available.
        EXPECT_EQ(busy.text, "{\"packageId\":\"p06-p12-mi02-v2\",\"privateOnly\":true,\"state\":\"busy\"}");
    }
    // The busy answer has to leave the query's flag clear too, just as the full answer does below.
    EXPECT_FALSE(is_cancelled(jobs->status_query));
    EXPECT_TRUE(call("portrait_package_status", "{}").ok);
    EXPECT_FALSE(is_cancelled(jobs->status_query)) << "the flag is cleared once the query has answered";

    // A root that cannot be determined fails with the failure object, not a sentence.
    auto settings = std::make_shared<PortraitPackageSettings>();
    settings->package_root = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string(kResourceLocationUnavailableText));
    };
    jobs->package_settings = settings;
    const CommandAnswer failed = call("portrait_package_status", "{}");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.failure_value);
    // The sentence returned by the root function does not reach the caller; the answer carries
    // only the code.
    EXPECT_EQ(failed.text, "{\"code\":\"MONO_STATUS_ROOT\"}");
}

TEST_F(PortraitPackageCommandsTest, ImportThroughTheChooser) {
    use_test_pins();
    // Cancelled: nothing changes and the flag is clear at once for the next import.
    dialogs->cancel();
    // Closing the chooser is a successful answer with a member of its own, not a failure.
    EXPECT_EQ(reply("portrait_package_import"), "{\"cancelled\":true}");
    EXPECT_FALSE(is_cancelled(jobs->package_operation));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    const FileDialogRequest& shown = dialogs->shown[0];
    EXPECT_FALSE(shown.save);
    EXPECT_EQ(shown.selection, FileDialogSelection::one_file);
    EXPECT_EQ(shown.title, "Install downloaded Divererara package");
    EXPECT_EQ(shown.filter_name, "Corvenstead Divererara package");
    EXPECT_EQ(shown.extensions, std::vector<std::string>{"kvmp"});

    // Refused by name before anything is read (none of these files exists).
    for (const char* name : {"x.kvmp.bak", "x", "kvmp", "x.kvm"}) {
        // The last extension decides: `x.kvmp.bak` ends in the wrong one, `x` has none, `kvmp` is
        // a bare name without a dot and `x.kvm` is one letter short.
        SCOPED_TRACE(name);
        dialogs->choose(home.path / name);
        EXPECT_EQ(reply("portrait_package_import"), "failed: " + std::string(kSelectPackageFileText));
    }
    // The refused names must not have created the package's folder either.
    EXPECT_FALSE(fs::exists(root() / kCurrentPackageId));

    // The extension in any case; then the same package over itself.
    const fs::path file = write_file("PKG.KVMP", package);
    dialogs->choose(file);
    EXPECT_EQ(reply("portrait_package_import"), outcome(kCurrentPackageId, false));
    dialogs->choose(file);
    // Importing the same bytes again succeeds and differs only in `alreadyInstalled`.
    EXPECT_EQ(reply("portrait_package_import"), outcome(kCurrentPackageId, true));
    EXPECT_TRUE(fs::exists(file)) << "the chosen file is read in place";

    // Any other package file is checked against the earlier manifest.
    const fs::path earlier = write_file(
        "earlier.Kvmp", test::gzip_member(test::tar_stream(test::entries_of(pins.earlier))));
    dialogs->choose(earlier);
    EXPECT_EQ(reply("portrait_package_import"), outcome(kEarlierPackageId, false));
    // The name is acceptable, so this refusal comes from the content. The cut byte belongs to the
    // length field that ends a gzip member, and without it the file no longer equals the pinned
    // package.
    const fs::path damaged = write_file("damaged.kvmp", package.substr(0, package.size() - 1));
    dialogs->choose(damaged);
    EXPECT_EQ(reply("portrait_package_import"), "failed: " + std::string(kPackageRefusedText));

    // The chooser's own failures.
    dialogs->fail("the portal went away");
    // The dialog's own error text is replaced by the command's fixed sentence.
    EXPECT_EQ(reply("portrait_package_import"), "failed: " + std::string(kPackageChooserUnavailableText));
    // A choice that holds no path is not a cancel: it fails with the location sentence.
    dialogs->choose_many({});
    EXPECT_EQ(reply("portrait_package_import"), "failed: " + std::string(kPackageLocationUnavailableText));
    // This stays set for later calls, so the case comes last.
    dialogs->window = false;
    EXPECT_EQ(reply("portrait_package_import"), "failed: " + std::string(kApplicationWindowUnavailableText));
    // One check after all the refusals: had one of them kept the flag, later imports would be
    // turned away as busy.
    EXPECT_FALSE(is_cancelled(jobs->package_operation));
}

TEST_F(PortraitPackageCommandsTest, ImportRefusedWhileAPortraitOperationRuns) {
    use_test_pins();
    const std::string busy = "failed: " + std::string(kPortraitOperationBusyText);
    {
        // The running job is written into the slot by hand. The lock ends with the block, before
        // the calls, because the commands have to look at the slot themselves.
        auto guard = jobs->mutex.lock();
        ASSERT_TRUE(guard);
        jobs->running = RunningPortraitJob{11, make_cancel_flag()};
    }
    EXPECT_EQ(reply("portrait_package_import"), busy);
    EXPECT_EQ(reply("portrait_package_download"), busy);
    EXPECT_TRUE(dialogs->shown.empty()) << "no dialog while a portrait job runs";
    {
        // With the slot emptied, the refusals in the next block can come only from the package
        // operation.
        auto guard = jobs->mutex.lock();
        jobs->running.reset();
    }
    {
        auto other = begin_package_operation(*jobs);
        ASSERT_TRUE(other.has_value());
        // The sentence is the same whether a portrait job or another package operation is in the
        // way.
        EXPECT_EQ(reply("portrait_package_import"), busy);
        EXPECT_EQ(reply("portrait_package_download"), busy);
    }
    EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(PortraitPackageCommandsTest, DownloadWithProgressEvents) {
    LoopbackHttpsServer server(LoopbackHttpsServer::Security::plain);
    // The path is derived from the pins, so the route answers the very address the command works
    // out from its settings.
    server.route(package_download_path(pins),
                 [&](const LoggedRequest&, ResponseWriter& out) { out.reply(200, package); });
    use_test_pins(&server);
    EXPECT_EQ(reply("portrait_package_download"), outcome(kCurrentPackageId, false));
    const auto seen = events->events();
    ASSERT_FALSE(seen.empty());
    // Only the last event is fixed: received and total both equal the package size. How many come
    // before it is left open.
    EXPECT_EQ(seen.back().first, "corvenstead-portrait-download-progress");
    EXPECT_EQ(seen.back().second, "{\"receivedBytes\":" + std::to_string(package.size()) +
                                      ",\"totalBytes\":" + std::to_string(package.size()) + "}");
    // A repeated download answers with a shorter object than the first, without the package id.
    EXPECT_EQ(reply("portrait_package_download"), "{\"alreadyInstalled\":true,\"installed\":true}");
    // Still one request after two calls: the second was answered from the installed copy and did
    // not go to the server.
    EXPECT_EQ(server.requests().size(), 1u);
    const CommandAnswer status = call("portrait_package_status", "{}");
    ASSERT_TRUE(status.ok);
    EXPECT_NE(status.text.find("\"state\":\"installed\""), std::string::npos) << status.text;
    // The status takes this size from the tests' pins; with the compiled-in ones it was 0.
    EXPECT_NE(status.text.find("\"downloadBytes\":" + std::to_string(package.size())), std::string::npos);
}

}  // namespace
}  // namespace corv
