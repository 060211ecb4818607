/*
 * Runs the file commands against real files in a scratch folder, first by calling their functions
 * directly and then through a dispatcher as the page does. A pick, or bytes handed over by the
 * page, puts one open file into Files under a new number, and a read or take with that number
 * removes it again. A later grant pushes out the earlier one, so the order of picks and reads
 * decides what each test sees. Saves go the other way: they check name and body, ask a scripted
 * dialog and write the file. The last tests cover closing the main window and cancelling a running
 * job on exit.
 */
#include "shell/file_grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include <chrono>
#include <fstream>

#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "common/test_file_support.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/fake_dialogs.hpp"
#include "shell/main_window_close.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;

// Holds the state that the direct calls share: the grant table, the scripted dialogs and the
// scratch folder. A dialog answer has to be set before the call that uses it.
class FileCommandsTest : public ::testing::Test {
protected:
    // Writes the bytes, replacing a file of that name, and returns its path. The stream is a
    // temporary, so the file is closed before the path is used.
    fs::path file(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    // A file of `size` bytes that takes no disk space.
    fs::path sparse(const std::string& name, std::uint64_t size) const {
        const fs::path path = dir_ / name;
        std::ofstream(path).close();
        fs::resize_file(path, size);
        return path;
    }
    // Returns the new grant number, or 0 for a failed or cancelled pick. No real grant has that
    // number, since counting starts at 1.
    std::uint64_t pick(const fs::path& path, std::string_view kind = "image") {
        dialogs_.choose(path);
        auto picked = pick_file(files_, &dialogs_, kind);
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // pick that worked.
        EXPECT_TRUE(picked.has_value()) << picked.error();
        return picked && *picked ? (*picked)->grant : 0;
    }
    std::string pick_failure(const fs::path& path, std::string_view kind = "image") {
        dialogs_.choose(path);
        auto picked = pick_file(files_, &dialogs_, kind);
        // The placeholder matches no failure text, so an unexpected success shows up as a plain
        // mismatch.
        return picked ? "(picked)" : picked.error();
    }
    // Counts everything directly in the folder, temporary files and subfolders too, which is how
    // the save tests notice leftovers.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    // Must stay above dir_ and library_: members are initialised in the order they are declared,
    // and both paths come from this folder.
    test::ScratchTestFolder scratch_{"corv-file-commands"};
    const fs::path dir_ = scratch_.path();
    Files files_;
    FakeDialogs dialogs_;
    // The library folder every save here must stay out of; these saves never aim into it.
    const fs::path library_ = dir_ / "library";
};

TEST_F(FileCommandsTest, GrantsCountFromOneAndAreUsedUpByOneRead) {
    const fs::path a = file("a.png", "first");
    dialogs_.choose(a);
    auto picked = pick_file(files_, &dialogs_, "image");
    ASSERT_TRUE(picked.has_value() && picked->has_value());
    EXPECT_EQ((*picked)->grant, 1u);
    EXPECT_EQ((*picked)->name, "a.png");
    EXPECT_EQ((*picked)->path, a.string());
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Open artwork");

    EXPECT_EQ(read_selected(files_, 1).value(), "first");
    // The first read took the grant out of the table, so the same number now gives the same answer
    // as 0, which was never issued.
    EXPECT_EQ(read_selected(files_, 1).error(), "File grant expired; select it again");
    EXPECT_EQ(read_selected(files_, 0).error(), "File grant expired; select it again");
}

TEST_F(FileCommandsTest, ANewerPickExpiresTheOlderGrantACancelledOneDoesNot) {
    const std::uint64_t first = pick(file("a.png", "A"));
    dialogs_.cancel();
    auto cancelled = pick_file(files_, &dialogs_, "image");
    // A cancelled dialog is a success without a file: the outer result has a value and the
    // optional inside it is empty. A dialog that fails gives an error instead.
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    dialogs_.fail("portal gone");
    EXPECT_EQ(pick_file(files_, &dialogs_, "image").error(), "portal gone");
    EXPECT_EQ(pick_failure(dir_ / "missing.png"), "Cannot open file: No such file or directory");
    EXPECT_EQ(read_selected(files_, first).value(), "A");  // failed and cancelled picks kept it

    const std::uint64_t second = pick(file("b.png", "B"));
    const std::uint64_t third = pick(file("c.png", "C"));
    // The first pick got 1. The cancelled and failed ones in between used up no number, so the
    // next two get 2 and 3.
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(third, 3u);
    // There is room for one grant only, so the third pick expired the second although nobody had
    // read it.
    EXPECT_EQ(read_selected(files_, second).error(), "File grant expired; select it again");
    EXPECT_EQ(read_selected(files_, third).value(), "C");
}

TEST_F(FileCommandsTest, KindsAndExtensionsAreCheckedAroundTheDialog) {
    // Kinds are matched exactly, capitals included, and an unknown one is refused before a dialog
    // appears.
    EXPECT_EQ(pick_file(files_, &dialogs_, "Image").error(), "Unsupported file type");
    EXPECT_TRUE(dialogs_.shown.empty());
    // Extensions, unlike kinds, are matched without regard to case.
    EXPECT_EQ(pick(file("PHOTO.PNG", "p")), 1u);
    EXPECT_EQ(pick_failure(file("anim.gif", "g")), "This file type is not supported");
    // The number is 2 and not 3, since the refused GIF used none. The image extension below fails
    // for a project, so each kind has its own list.
    EXPECT_EQ(pick(file("design.qms70", "{}"), "project"), 2u);
    EXPECT_EQ(dialogs_.shown.back().title, "Open Corvenstead project");
    EXPECT_EQ(pick_failure(file("design.png", "p"), "project"), "This file type is not supported");
}

TEST_F(FileCommandsTest, OnlyRegularFilesUpToTheLimitArePickedWithoutBlocking) {
    // The limit is 60,000,000 bytes in decimal, not 60 MiB, and a file of exactly that size is
    // still accepted.
    const fs::path limit = sparse("limit.png", 60'000'000);
    const std::uint64_t grant = pick(limit);
    auto bytes = read_selected(files_, grant);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), 60'000'000u);

    // Refusals decide on the open file's metadata: nothing is read and nothing waits. (Filling
    // 60 MB of memory above is the machine's page-fault speed, not the command's, so it is not
    // part of the bound.)
    const auto started = std::chrono::steady_clock::now();
    // All the names below end in .png, so they pass the extension check and it is the kind or size
    // of the file that is refused.
    const std::string refused = "Choose a regular file of at most 60 MB";
    EXPECT_EQ(pick_failure(sparse("over.png", 60'000'001)), refused);
    // The link points to a small regular file that could be picked by itself, so the refusal is
    // for the link and shows that it is not followed.
    fs::create_symlink(file("target.png", "t"), dir_ / "link.png");
    EXPECT_EQ(pick_failure(dir_ / "link.png"), refused);
    ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
    EXPECT_EQ(pick_failure(dir_ / "pipe.png"), refused);  // no writer: a blocking open would hang here
    fs::create_directory(dir_ / "folder.png");
    EXPECT_EQ(pick_failure(dir_ / "folder.png"), refused);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(FileCommandsTest, AFileThatGrowsAfterThePickFailsAtReadAndTheGrantIsGone) {
    const fs::path path = sparse("grow.png", 10);
    const std::uint64_t grant = pick(path);
    // The size was fine at the pick, so the limit has to be checked again while reading. The grant
    // is spent even though that read fails.
    fs::resize_file(path, 60'000'001);
    EXPECT_EQ(read_selected(files_, grant).error(), "File exceeds 60 MB");
    EXPECT_EQ(read_selected(files_, grant).error(), "File grant expired; select it again");
}

TEST_F(FileCommandsTest, TheFileStaysTheChosenOneAfterARename) {
    const std::uint64_t grant = pick(file("a.png", "chosen"));
    fs::rename(dir_ / "a.png", dir_ / "moved.png");
    // The grant holds the open file and not its path. The renamed file is still the one that is
    // read, and the new file under the old name is not.
    file("a.png", "impostor");
    EXPECT_EQ(read_selected(files_, grant).value(), "chosen");
}

TEST_F(FileCommandsTest, AnExhaustedCounterClosesTheNewFileAndKeepsTheGrant) {
    const std::uint64_t current = pick(file("keep.png", "kept"));
    // Puts the counter one below its end, so that the next pick gets the last number and the one
    // after it finds none left.
    files_.last_grant_number = kMaxFileGrantId - 1;
    EXPECT_EQ(pick(file("last.png", "last")), kMaxFileGrantId);

    // Opened by hand so that the test knows the descriptor's number and can ask about it after
    // UniqueFd has taken ownership.
    const int fd = ::open(file("more.png", "m").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(issue_file_grant(files_, UniqueFd(fd)).error(), "File grant identity exhausted");
    // Has to come before anything else is opened, because the system may give the freed number to
    // the next file.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    EXPECT_EQ(pick_failure(dir_ / "more.png"), "File grant identity exhausted");
    // The two refused files did not push out the last grant. The one from the start of the test
    // had already expired when "last.png" was picked.
    EXPECT_EQ(read_selected(files_, kMaxFileGrantId).value(), "last");
    EXPECT_EQ(read_selected(files_, current).error(), "File grant expired; select it again");
}

// A grant taken for a project remembers where the file was chosen, so that the project opened from
// it can watch that file; bytes the page made come from no file.
TEST_F(FileCommandsTest, AGrantIsTakenWithThePathItWasChosenAt) {
    const fs::path chosen = file("a.qmsproject", "{}");
    auto taken = take_file_grant_with_path(files_, pick(chosen, "project"));
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->path, chosen);
    // The file is moved in because the reader takes ownership of it; `taken` no longer holds it
    // afterwards.
    EXPECT_EQ(read_selected_file_bounded(std::move(taken->file), kUserFileLimit).value(), "{}");

    auto granted = grant_page_file(files_, true, "{}");
    ASSERT_TRUE(granted.has_value()) << granted.error();
    auto page = take_file_grant_with_path(files_, granted->grant);
    ASSERT_TRUE(page.has_value()) << page.error();
    // An empty path marks bytes that came from the page, for which there is no file to watch.
    EXPECT_TRUE(page->path.empty());
    EXPECT_EQ(take_file_grant_with_path(files_, granted->grant).error(), kGrantExpiredText);
}

// Bytes the page made become the one grant, read back exactly once like a picked file's, and no
// later write can change what the grant's taker reads.
TEST_F(FileCommandsTest, PageBytesBecomeTheGrantOfASealedFile) {
    const std::uint64_t picked = pick(file("a.png", "picked"));
    // The length 7 counts the NUL in the middle and the literal's own closing NUL, so the bytes
    // must survive without being cut at the first zero.
    const std::string image("\x89PNG\0\x01", 7);
    auto granted = grant_page_file(files_, true, image);
    ASSERT_TRUE(granted.has_value()) << granted.error();
    // Page bytes draw from the same counter as picked files and take the same single place, so the
    // picked grant expires.
    EXPECT_EQ(granted->grant, picked + 1);
    EXPECT_EQ(granted->size, image.size());
    EXPECT_EQ(granted->name, "");
    EXPECT_EQ(read_selected(files_, picked).error(), "File grant expired; select it again");

    auto held = take_file_grant(files_, granted->grant);
    ASSERT_TRUE(held.has_value()) << held.error();
    // Both writing and truncating through the taken descriptor must fail; the read below then
    // still returns every byte.
    EXPECT_EQ(::write(held->get(), "x", 1), -1);
    EXPECT_EQ(::ftruncate(held->get(), 0), -1);
    EXPECT_EQ(read_selected_file_bounded(std::move(*held), kUserFileLimit).value(), image);

    struct Refused {
        bool raw;
        std::string bytes;
        std::string_view failure;
    };
    // In turn a body that is not raw, an empty one, and one a single byte over the limit. An empty
    // body is refused here, while save_file accepts one and writes an empty file.
    const Refused refused[] = {
        {false, "{}", "Binary file content required"},
        {true, "", "Empty file"},
        {true, std::string(kUserFileLimit + 1, 'x'), kFileTooLargeText},
    };
    const std::uint64_t kept = pick(file("b.png", "kept"));
    for (const auto& c : refused) {
        auto answer = grant_page_file(files_, c.raw, c.bytes);
        ASSERT_FALSE(answer.has_value()) << c.failure;
        EXPECT_EQ(answer.error(), c.failure);
    }
    EXPECT_EQ(read_selected(files_, kept).value(), "kept");  // a refusal leaves the grant it found
}

CommandHeaders name_header(std::string value) { return {{std::string(kExportNameHeader), std::move(value)}}; }

TEST(ExportName, HeaderValuesDecodeAndCheckLikeThePageExpects) {
    const std::string invalid = "Invalid export filename";
    // 176 letters and the four of ".svg" make 180, the longest name accepted; one more letter is
    // refused.
    const std::string a180 = std::string(176, 'a') + ".svg";
    const std::string e180 = [] {
        std::string s;
        // Each é is two bytes once decoded, so 88 of them and ".svg" also make 180. One more é
        // gives 182 bytes but only 93 characters and is refused, so the limit counts decoded
        // bytes, neither characters nor the longer escaped text.
        for (int i = 0; i < 88; ++i) s += "%C3%A9";  // 176 decoded bytes
        return s + ".svg";
    }();
    // Each pair is a header value and either the decoded name or the error text. A percent sign
    // without two hex digits stays as it is, and a plus is not a space. Separators and control
    // characters are refused even when escaped. Raw bytes outside printable ASCII, apart from the
    // tab, make the header count as missing, although the same é is accepted in escaped form.
    const std::pair<std::string, std::string> cases[] = {
        {"layout.svg", "layout.svg"},
        {"a%2Fb.svg", invalid},
        {"100%.svg", "100%.svg"},
        {"50%2.svg", "50%2.svg"},
        {"a+b.svg", "a+b.svg"},
        {"%FF.svg", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab%E2%82", "incomplete utf-8 byte sequence from index 2"},
        {"caf%c3%a9.png", "caf\xC3\xA9.png"},
        {a180, a180},
        {"a" + a180, invalid},
        {e180, std::string(88 * 0, ' ') + [] {
             std::string s;
             for (int i = 0; i < 88; ++i) s += "\xC3\xA9";
             return s + ".svg";
         }()},
        {"%C3%A9" + e180, invalid},
        {"", invalid},
        {"notes.md", invalid},
        {"design.SVG", "design.SVG"},
        {"archive.tar.gz", invalid},
        {"a%3Ab.svg", invalid},
        {"a%01.svg", invalid},
        {"a\t.svg", invalid},
        {"a%C2%85.svg", invalid},
        {"a%7F.svg", invalid},
        {"caf\xC3\xA9.svg", "Missing filename"},
        {"a\x7F.svg", "Missing filename"},
    };
    for (const auto& [value, outcome] : cases) {
        const auto name = export_name_from_headers(name_header(value));
        EXPECT_EQ(name ? *name : name.error(), outcome) << value;
    }
    EXPECT_EQ(export_name_from_headers({}).error(), "Missing filename");
}

TEST_F(FileCommandsTest, SaveChecksTheBodyThenAsksAndWritesAtomically) {
    const CommandHeaders svg = name_header("Layout.SVG");
    EXPECT_EQ(save_file(&dialogs_, library_, false, "{}", svg).error(), "Binary file content required");
    EXPECT_EQ(save_file(&dialogs_, library_, true, std::string(60'000'001, 'x'), svg).error(), "File exceeds 60 MB");
    // The body is JSON here as well, yet the answer is about the name, so the name is checked
    // before the body.
    EXPECT_EQ(save_file(&dialogs_, library_, false, "{}", name_header("x.md")).error(), "Invalid export filename");
    // None of the three refusals opened a dialog, so the user does not choose a place for a save
    // that cannot succeed.
    EXPECT_TRUE(dialogs_.shown.empty());

    dialogs_.cancel();
    auto cancelled = save_file(&dialogs_, library_, true, "<svg/>", svg);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_TRUE(dialogs_.shown[0].save);
    // The suggested name keeps the page's capitals, while the extension added to a typed name
    // below is a lower-case .svg.
    EXPECT_EQ(dialogs_.shown[0].default_name, "Layout.SVG");
    EXPECT_EQ(dialogs_.shown[0].filter_name, "SVG cut file");

    dialogs_.choose(dir_ / "chosen.svg");
    // The first value() unwraps the result and the second the optional, which is empty only after
    // a cancel; inside is the path as JSON.
    EXPECT_EQ(save_file(&dialogs_, library_, true, "<svg/>", svg).value().value().get<std::string>(), (dir_ / "chosen.svg").string());
    EXPECT_EQ(test::read_file(dir_ / "chosen.svg"), "<svg/>");

    dialogs_.choose(dir_ / "chosen.svg");  // chosen explicitly: replaced
    EXPECT_TRUE(save_file(&dialogs_, library_, true, "<svg v2/>", svg).has_value());
    EXPECT_EQ(test::read_file(dir_ / "chosen.svg"), "<svg v2/>");

    dialogs_.choose(dir_ / "typed");
    EXPECT_EQ(save_file(&dialogs_, library_, true, "", svg).value().value().get<std::string>(), (dir_ / "typed.svg").string());
    EXPECT_EQ(test::read_file(dir_ / "typed.svg"), "");  // an empty body is an empty file

    // The completed name belongs to a file that the user did not select, so it is refused and not
    // replaced.
    dialogs_.choose(dir_ / "typed");
    EXPECT_EQ(save_file(&dialogs_, library_, true, "again", svg).error(),
              (dir_ / "typed.svg").string() +
                  " already exists. Please choose a different name or explicitly select the existing .svg file to "
                  "replace it.");
    dialogs_.choose(dir_ / "other.png");
    EXPECT_EQ(save_file(&dialogs_, library_, true, "x", svg).error(),
              "File extension must be .svg for this export. Please choose the matching file type.");
    // Only chosen.svg and typed.svg exist: the refused saves wrote nothing and the successful ones
    // left no temporary file.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FileCommandsTest, AFailedReplaceLeavesNoTemporaryFile) {
    // A folder in the place of the file makes the final replace fail after the new content has
    // been prepared. The one entry counted below is that folder, so the prepared file was removed.
    fs::create_directory(dir_ / "out.svg");
    dialogs_.choose(dir_ / "out.svg");
    const auto saved = save_file(&dialogs_, library_, true, "<svg/>", name_header("out.svg"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Cannot replace destination: Is a directory");
    EXPECT_EQ(entries(), 1u);
    // The parent folder does not exist and is not created, so this save fails earlier and with a
    // different text.
    dialogs_.choose(dir_ / "missing" / "out.svg");
    EXPECT_EQ(save_file(&dialogs_, library_, true, "<svg/>", name_header("out.svg")).error(),
              "Cannot save here: No such file or directory");
}

// Through the dispatcher, as the page calls them.
class FileCommandChannelTest : public FileCommandsTest {
protected:
    void SetUp() override {
        FileCommandsTest::SetUp();
        states_ = std::make_shared<StateRegistry>();
        register_startup_states(*states_);
        dialogs_ptr_ = std::make_shared<FakeDialogs>();
        // Registered under the interface type, since a state is looked up by type and the commands
        // ask for the facility and not for the fake.
        states_->add<FileDialogFacility>(dialogs_ptr_);
        dispatcher_ = std::make_unique<CommandDispatcher>(build_command_table().value(), states_,
                                                          DispatcherOptions{1, 2, {}});
    }
    CommandAnswer call(std::string name, std::string json) {
        return testing::call_and_wait(*dispatcher_, testing::json_call(std::move(name), std::move(json)));
    }

    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<FakeDialogs> dialogs_ptr_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(FileCommandChannelTest, PickRepliesJsonAndReadRepliesRawBytes) {
    // A NUL and 0xFF cannot be part of a JSON text reply unchanged, so the read must answer with
    // raw bytes, whereas the pick answers with JSON.
    const fs::path path = file("art.webp", std::string("\0\x01\xFF", 3));
    dialogs_ptr_->choose(path);
    const CommandAnswer picked = call("pick_file", R"({"kind":"image"})");
    ASSERT_TRUE(picked.ok) << picked.text;
    EXPECT_FALSE(picked.binary);
    EXPECT_EQ(picked.text,
              R"({"grant":1,"name":"art.webp","path":)" + nlohmann::json(path.string()).dump() + R"(,"size":3})");

    const CommandAnswer bytes = call("read_selected", R"({"grant":1})");
    ASSERT_TRUE(bytes.ok) << bytes.text;
    EXPECT_TRUE(bytes.binary);
    EXPECT_EQ(bytes.text, std::string("\0\x01\xFF", 3));

    const CommandAnswer again = call("read_selected", R"({"grant":1})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "File grant expired; select it again");

    dialogs_ptr_->cancel();
    // The empty optional of a cancelled pick reaches the page as JSON null and counts as a
    // success.
    EXPECT_EQ(call("pick_file", R"({"kind":"project"})").text, "null");
    const CommandAnswer missing = call("pick_file", "{}");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.text.starts_with("invalid args `kind` for command `pick_file`: ")) << missing.text;
}

TEST_F(FileCommandChannelTest, APageFileIsGrantedFromARawBody) {
    const CommandAnswer granted = testing::call_and_wait(
        *dispatcher_, testing::raw_call("grant_page_file", std::string("\0\x01\xFF", 3), {}));
    ASSERT_TRUE(granted.ok) << granted.text;
    // Page bytes have neither a name nor a path, but the reply has the same members as a pick, and
    // read_selected treats both grants alike.
    EXPECT_EQ(granted.text, R"({"grant":1,"name":"","path":"","size":3})");
    const CommandAnswer bytes = call("read_selected", R"({"grant":1})");
    ASSERT_TRUE(bytes.ok) << bytes.text;
    EXPECT_EQ(bytes.text, std::string("\0\x01\xFF", 3));

    const CommandAnswer json = call("grant_page_file", "{}");
    EXPECT_FALSE(json.ok);
    EXPECT_EQ(json.text, "Binary file content required");
}

TEST_F(FileCommandChannelTest, SaveTakesARawBodyAndRepliesThePath) {
    dialogs_ptr_->choose(dir_ / "stones.csv");
    const CommandAnswer saved = testing::call_and_wait(
        *dispatcher_, testing::raw_call("save_file", "x,y\n", name_header("stones.csv")));
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, nlohmann::json((dir_ / "stones.csv").string()).dump());
    EXPECT_EQ(test::read_file(dir_ / "stones.csv"), "x,y\n");

    // The call has neither a name header nor a raw body. The missing name is reported because it
    // is checked first.
    const CommandAnswer json = call("save_file", "{}");
    EXPECT_FALSE(json.ok);
    EXPECT_EQ(json.text, "Missing filename");
}

// Stands in for the window and counts the requests to destroy it, so a test can tell a real close
// from a reply that only says so.
class FakeWindow final : public MainWindowControl {
public:
    int destroyed = 0;
    std::expected<void, std::string> destroy_main_window() override {
        ++destroyed;
        return {};
    }
};

TEST_F(FileCommandChannelTest, TheCloseConfirmationNeedsTheMainWindow) {
    // No window has been registered yet, and the command refuses instead of answering with a
    // success that closed nothing.
    const CommandAnswer refused = call("confirm_main_window_close_rr15", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Only the main Corvenstead window may close itself");

    auto window = std::make_shared<FakeWindow>();
    states_->add<MainWindowControl>(window);
    const CommandAnswer closed = call("confirm_main_window_close_rr15", "{}");
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.text, "null");
    EXPECT_EQ(window->destroyed, 1);
}

TEST(ExitEvent, RaisesTheRunningPortraitJobsFlag) {
    StateRegistry states;
    handle_exit_event(states);  // nothing registered: only the release runs
    register_startup_states(states);
    handle_exit_event(states);  // no job running
    auto portraits = states.get<PortraitJobs>();
    // The job gets a copy of this flag, and both copies share one state. Raising the job's copy on
    // exit can therefore be seen through the one kept here.
    const CancelFlag flag = make_cancel_flag();
    portraits->running = RunningPortraitJob{7, flag};
    handle_exit_event(states);
    EXPECT_TRUE(is_cancelled(flag));
}

}  // namespace
}  // namespace corv
