// Opening, reading, saving and closing sessions: the project file tasks with real files in a
// temporary folder and a scripted save dialog.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reply_text_value.hpp"
#include "document/save_validation.hpp"
#include "common/test_file_support.hpp"
#include "project/project_close.hpp"
#include "project/project_create.hpp"
#include "project/project_edit.hpp"
#include "project/project_open.hpp"
#include "project/project_read.hpp"
#include "project/project_save.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder
// and a session state holding nothing. That is why tests can count folder entries from 0 and
// expect the first session to get number 1.
class ProjectFilesTest : public ::testing::Test {
protected:
    // The stream is a temporary that is destroyed at the end of the statement, so the bytes are
    // flushed and the file closed before the path is handed back. Writing an existing name
    // truncates that file in place. Binary mode keeps line ends as given.
    fs::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    static UniqueFd opened(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
    // Counts the direct entries of the folder whatever their names, so a temporary file left
    // beside the target shows up as one entry too many.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    // Another program writes the file in place with as many bytes as it held, within the tick of
    // the file system's clock that stamped it: its description stays as it was.
    static void rewrite_within_one_tick(const fs::path& path, bool other_bytes) {
        // The description is taken before the file is read, since reading may move the access time
        // that is put back at the end. The ASSERT macros need a function returning void and leave
        // only this helper, not the test that called it.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        std::string bytes = test::read_file(path);
        // Flips the lowest bit of the middle byte: for 10 bytes that is the one at index 5. The
        // size stays equal and exactly one byte differs. The file must not be empty, as there
        // would be no byte to flip.
        if (other_bytes) bytes[bytes.size() / 2] ^= 1;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // The stream has just stamped the file with a new modification time, so this must come
        // after the write. With size, inode and modification time as before, those three alone
        // cannot tell the two contents apart.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Another program writes the file in place a while later, or only touches it: its time moves
    // on, its inode stays.
    static void rewrite_later(const fs::path& path, std::optional<bool> other_bytes) {
        // `other_bytes` has three meanings: true rewrites the file with one bit flipped, false
        // rewrites it with the same bytes, and no value leaves the content alone and only moves
        // the times.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        if (other_bytes) {
            std::string bytes = test::read_file(path);
            if (*other_bytes) bytes[bytes.size() / 2] ^= 1;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        }
        struct timespec later = before.st_mtim;
        // Counting from the file's own old time rather than from the clock makes the time differ
        // for certain, however quickly the test runs and however coarse the file system's stamps
        // are.
        later.tv_sec += 5;
        const struct timespec times[2] = {later, later};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The path is passed beside the descriptor because the descriptor alone does not say which
    // file to watch afterwards. Sessions opened through here can therefore be given to
    // saved_file_check.
    std::expected<json, std::string> open_file(const fs::path& path) {
        return test::reply_value(open_native_project(state_, test::kOwner, test::kRunningRelease, opened(path), std::nullopt, path));
    }

    test::ScratchTestFolder scratch_{"corv-project-files"};
    // Members are initialised in the order they are declared, so `scratch_` must stay above this
    // line for its path to exist here.
    const fs::path dir_ = scratch_.path();
    DocumentSessionsState state_;
};

TEST_F(ProjectFilesTest, OpenKeepsTheFileTextByteForByte) {
    // Windows line ends, indentation and key order the program would never write itself.
    const std::string text =
        "{\r\n  \"version\": 1,\r\n  \"format\": \"CorvensteadDivurarozoRurade\",\r\n  \"stones\": [],\r\n"
        "  \"layers\": [ {\"hidden\": false, \"color\": \"#000000\"} ],\r\n"
        "  \"options\": {\"width\": 100, \"height\": 100, \"diameter\": 2.8, \"holeExtra\": 0.2, \"gap\": 0.6,\r\n    \"density\": 100}\r\n}\r\n";
    auto reply = open_file(write("ring.qmsproject", text));
    ASSERT_TRUE(reply) << reply.error();
    // The texts are compared as strings, not as parsed values: parsing and writing the document
    // anew would lose the line ends and spacing and fail here even though the JSON means the same.
    EXPECT_EQ((*reply)["documentText"].get<std::string>(), text);
    EXPECT_EQ((*reply)["session"], 1);
    EXPECT_EQ((*reply)["revision"], 0);
}

// The open's answer names the release that wrote the project only when it is newer than the
// running one; the rest of the snapshot is as for any project.
TEST_F(ProjectFilesTest, OpenNamesANewerReleaseThatWroteTheProject) {
    // The cases place the running release at 1.0.17 or just above it, but below 1.0.18. "1.0.9"
    // shows that parts are compared as numbers: as text, '9' sorts after '1' and 1.0.9 would look
    // newer than 1.0.17. A build suffix after '+' does not make a release newer.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"1.0.18", "1.0.18"}, {"1.0.17", std::nullopt}, {"1.0.9", std::nullopt}, {"1.0.17+build.9", std::nullopt}};
    for (const auto& [release, newer] : cases) {
        json document = json::parse(test::kEmptyNewProjectText);
        document["appVersion"] = release;
        auto reply = open_file(write("written-elsewhere.qmsproject", document.dump()));
        ASSERT_TRUE(reply) << reply.error();
        if (newer) {
            // `value` with a null default makes a missing member fail the comparison and report
            // the release, where `operator[]` on a mutable object would insert the member.
            EXPECT_EQ((*reply).value("newerRelease", json()), *newer) << release;
        } else {
            EXPECT_FALSE((*reply).contains("newerRelease")) << release;
        }
        EXPECT_EQ((*reply)["revision"], 0) << release;
        // Closing in each round keeps one session open at a time. Sessions are limited to four at
        // once, so further cases could be added here without running into that limit.
        ASSERT_TRUE(close_native_project(state_, test::kOwner, (*reply)["session"].get<std::uint64_t>(), 0)) << release;
    }
}

TEST_F(ProjectFilesTest, OpenSizeLimitsAndRefusalsOfTheAuthority) {
    // Exactly the limit is read whole (trailing white space keeps it a valid document).
    std::string largest = std::string(test::kEmptyNewProjectText);
    // The padding goes after the closing brace, where JSON allows white space, so the size can be
    // set to the exact limit without touching the document.
    largest.resize(60'000'000, ' ');
    auto whole = open_file(write("largest.qmsproject", largest));
    ASSERT_TRUE(whole) << whole.error();
    // `get_ref` looks at the string in place; `get` would copy all 60 million bytes just to count
    // them.
    EXPECT_EQ((*whole)["documentText"].get_ref<const std::string&>().size(), 60'000'000u);

    const fs::path over = dir_ / "over.qmsproject";
    std::ofstream(over).close();
    // Growing the file by its size alone saves writing 60 MB. The content is no project, but the
    // size refusal is the one expected, so it has to come before any parsing.
    fs::resize_file(over, 60'000'001);
    EXPECT_EQ(open_file(over).error(), "File exceeds 60 MB");

    EXPECT_EQ(open_file(write("empty.qmsproject", "")).error(), "Native document owner/size exceeded");
    // The three bytes in front are a UTF-8 byte order mark. The JSON library's own parser skips
    // such a mark, so the refusal is a stricter rule of the open itself.
    EXPECT_EQ(open_file(write("bom.qmsproject", "\xEF\xBB\xBF" + std::string(test::kEmptyNewProjectText))).error(),
              "Malformed native project JSON");
    // The one session is the file of exactly the limit. The three refused opens must not have
    // registered anything, or the count of the budget below would be off.
    EXPECT_EQ(state_.data.sessions.size(), 1u);

    // One session is already open, so these three bring the count to four, the most that may be
    // open at once. The next open is refused although its file is valid.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_file(write("p.qmsproject", std::string(test::kEmptyNewProjectText))));
    EXPECT_EQ(open_file(write("fifth.qmsproject", std::string(test::kEmptyNewProjectText))).error(),
              "Native document session budget exceeded");
}

TEST_F(ProjectFilesTest, ReadChoosesTheRevisionUnderOneLock) {
    const std::uint64_t id = test::open_session(state_, test::text_of(test::plain_project(2)));
    FilledJobs jobs;
    // The third value is the revision the edit is based on. The first rename takes the session
    // from 0 to 1 and the second from 1 to 2, so the later reads expect revision 2 and the name
    // "B".
    ASSERT_TRUE(run_project_edit(jobs, state_, {std::string(test::kOwner), id, 0, 1, edit::Rename{"A"}}));
    ASSERT_TRUE(run_project_edit(jobs, state_, {std::string(test::kOwner), id, 1, 2, edit::Rename{"B"}}));

    // Without a revision the read answers with whatever is current and says which one that is.
    // With a revision it answers only if that one is still current, as the reads further down
    // show.
    auto current = test::reply_value(read_native_project(state_, test::kOwner, id, std::nullopt, false));
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ((*current)["revision"], 2);
    EXPECT_EQ((*read_json((*current)["documentText"].get<std::string>()))["name"], "B");
    auto named = test::reply_value(read_native_project(state_, test::kOwner, id, 2, false));
    ASSERT_TRUE(named);
    EXPECT_EQ(test::text_of(*named), test::text_of(*current));

    // Revision 1 did exist, but only the current revision can be read: an older one is refused
    // rather than answered with newer text.
    EXPECT_EQ(read_native_project(state_, test::kOwner, id, 1, false).error(),
              "Native document owner or revision mismatch");
    EXPECT_EQ(read_native_project(state_, test::kOwner, 99, std::nullopt, false).error(),
              "Native project owner/session mismatch");
    EXPECT_EQ(read_native_project(state_, "other", id, std::nullopt, false).error(),
              "Native project owner/session mismatch");
    // The wording depends on whether a revision was asked for. Session 99 exists in neither case,
    // yet with a revision the answer is "session unavailable" and without one "owner/session
    // mismatch". Callers that compare these texts need both.
    EXPECT_EQ(read_native_project(state_, test::kOwner, 99, 0, false).error(), "Native document session unavailable");
    EXPECT_EQ(test::session_of(state_, id).revision, 2u);

    // This has to be the last step, since the state's lock is unusable from here on. The read that
    // follows has arguments that were accepted above, so the lock alone explains its refusal.
    test::break_lock(state_.mutex);
    EXPECT_EQ(read_native_project(state_, test::kOwner, id, 2, false).error(), "Native project lock unavailable");
}

// Adds an open session and a save whose dialog is played by a lambda, so a test decides what the
// user picks and what happens while the dialog is up.
class ProjectSaveTest : public ProjectFilesTest {
protected:
    void SetUp() override {
        ProjectFilesTest::SetUp();
        id_ = test::open_session(state_, test::text_of(test::plain_project(3)));
    }
    // The result has three outcomes: an error, a success holding nothing when the dialog was
    // cancelled, and a success holding the saved path. Checking only that it succeeded therefore
    // does not prove that a file was written. By default no path is chosen, which is a cancel.
    std::expected<std::optional<json>, std::string> save(std::uint64_t revision,
                                                                 std::function<void()> while_open = {},
                                                                 std::optional<fs::path> chosen = std::nullopt,
                                                                 const json* cutter = nullptr) {
        return save_native_project(state_, test::kOwner, id_, revision,
                                   [&](std::string_view default_name, std::string_view extension)
                                       -> std::expected<std::optional<SaveDestination>, std::string> {
                                       shown_.emplace_back(default_name);
                                       shown_.emplace_back(extension);
                                       // Runs after the checks that come before the dialog and
                                       // before the destination is known, so a change made here
                                       // falls exactly between the save's first look at the
                                       // session and its write.
                                       if (while_open) while_open();
                                       if (!chosen) return std::optional<SaveDestination>{};
                                       return std::optional<SaveDestination>(SaveDestination{*chosen, false, {}});
                                   },
                                   cutter);
    }
    // The session that `save` acts on, read at each call. Tests switch to another session by
    // assigning to it.
    std::uint64_t id_ = 0;
    // Each dialog appends two entries, the default name and then the extension. An empty list thus
    // proves that a save was refused before the dialog was reached.
    std::vector<std::string> shown_;
};

TEST_F(ProjectSaveTest, CancelWritesNothingAndASaveWritesTheSessionText) {
    auto cancelled = save(0);
    ASSERT_TRUE(cancelled) << cancelled.error();
    // The outer check passed, so a cancel is no error; the inner optional is empty because there
    // is no path to report.
    EXPECT_FALSE(*cancelled);
    EXPECT_EQ(shown_, (std::vector<std::string>{"Corvenstead-native.qmsproject", "qmsproject"}));
    EXPECT_EQ(entries(), 0u);

    const fs::path target = dir_ / "ring.qmsproject";
    // The second round saves over the file the first one made. Both must give the same bytes, and
    // the single entry counted afterwards shows that neither left a temporary file behind.
    for (int i = 0; i < 2; ++i) {
        auto saved = save(0, {}, target);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ((*saved)->get<std::string>(), target.string());
        EXPECT_EQ(test::read_file(target), *session_document_text(state_.data, test::kOwner, id_, 0));
    }
    EXPECT_EQ(entries(), 1u);
    // Saving does not commit anything, so the session stays at revision 0, and a save asking for
    // revision 1 is refused as a mismatch.
    EXPECT_EQ(test::session_of(state_, id_).revision, 0u);
    EXPECT_EQ(save(1, {}, target).error(), "Native document owner or revision mismatch");
}

// A save leaves the file to whoever writes it next. The session knows the file it was last saved
// to and tells whether that file still holds what it wrote, so that a window whose project was
// overwritten there stops calling it saved.
TEST_F(ProjectSaveTest, TheLastSavedFileIsToldChangedOnceSomethingElseWritesIt) {
    const fs::path target = dir_ / "ring.qmsproject";
    // `id_` is read when the lambda runs, not when it is made, so a case that switches `id_` to
    // save as another session has to switch it back before the check.
    const auto check = [&] { return saved_file_check(state_, test::kOwner, id_, 0); };
    auto never = check();
    ASSERT_TRUE(never) << never.error();
    EXPECT_FALSE(*never);

    const std::uint64_t own = id_;
    const std::uint64_t other = test::open_session(state_, test::text_of(test::plain_project(5)));
    struct Case {
        const char* what;
        std::function<void()> after_save;
        bool changed;
    };
    // What decides is whether the file still holds what was saved, not its times: a flipped bit
    // counts even when size and modification time match, while a touch or a rewrite with equal
    // bytes in place does not.
    const Case cases[] = {
        {"nothing else wrote it", [] {}, false},
        {"another session saved over it",
         [&] {
             // The other project has five stones and this one three, so the file really ends up
             // with different content. `id_` goes back to the first session, whose view of the
             // file is what the check asks for.
             id_ = other;
             ASSERT_TRUE(save(0, {}, target));
             id_ = own;
         },
         true},
        {"another program wrote more into it", [&] { std::ofstream(target, std::ios::app) << "\n\n"; }, true},
        {"another program rewrote it with other bytes of the same size at once",
         [&] { rewrite_within_one_tick(target, true); }, true},
        {"another program wrote the same bytes into it at once", [&] { rewrite_within_one_tick(target, false); }, false},
        {"another program rewrote it later with other bytes of the same size",
         [&] { rewrite_later(target, true); }, true},
        {"another program wrote the same bytes into it later", [&] { rewrite_later(target, false); }, false},
        {"another program only touched it", [&] { rewrite_later(target, std::nullopt); }, false},
        {"it was removed", [&] { fs::remove(target); }, true},
        {"this session saved it again", [&] { ASSERT_TRUE(save(0, {}, target)); }, false},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh save, which also brings the file back after the case that
        // removed it and makes the state left by the case before irrelevant.
        ASSERT_TRUE(save(0, {}, target)) << c.what;
        c.after_save();
        auto checked = check();
        ASSERT_TRUE(checked && *checked) << c.what;
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of the macro's arguments.
        EXPECT_EQ(**checked, (json{{"path", target.string()}, {"changed", c.changed}})) << c.what;
    }
    // The session is found as for a save.
    EXPECT_EQ(saved_file_check(state_, test::kOwner, id_, 1).error(), "Native document owner or revision mismatch");
    EXPECT_EQ(saved_file_check(state_, "other", id_, 0).error(), "Native document owner or revision mismatch");
    EXPECT_EQ(saved_file_check(state_, test::kOwner, 99, 0).error(), "Native document session unavailable");
}

// A project opened from a file is held by that file until something else writes it: the session
// tells of it as of a file it saved, until a save of its own puts another file in its place.
TEST_F(ProjectFilesTest, TheOpenedFileIsToldChangedOnceSomethingElseWritesIt) {
    const std::string text = test::text_of(test::plain_project(2));
    const fs::path source = dir_ / "opened.qmsproject";
    const fs::path elsewhere = dir_ / "elsewhere.qmsproject";
    struct Case {
        const char* what;
        std::function<void()> after_open;
        bool changed;
    };
    const Case cases[] = {
        {"nothing else wrote it", [] {}, false},
        {"another program wrote more into it", [&] { std::ofstream(source, std::ios::app) << "\n\n"; }, true},
        {"another program rewrote it with other bytes of the same size at once",
         [&] { rewrite_within_one_tick(source, true); }, true},
        {"another program wrote the same bytes into it at once", [&] { rewrite_within_one_tick(source, false); }, false},
        {"another program rewrote it later with other bytes of the same size",
         [&] { rewrite_later(source, true); }, true},
        {"another program wrote the same bytes into it later", [&] { rewrite_later(source, false); }, false},
        {"another program only touched it", [&] { rewrite_later(source, std::nullopt); }, false},
        {"another window saved over it",
         [&] {
             // The new file holds the very bytes that were opened and still counts as a change,
             // because the rename puts a different file under the name. Compare the cases that
             // write the same bytes in place, which do not count.
             std::ofstream(elsewhere, std::ios::binary) << text;
             fs::rename(elsewhere, source);
         },
         true},
        {"it was removed", [&] { fs::remove(source); }, true},
    };
    for (const Case& c : cases) {
        // Puts the original content back before each round, as the case before may have changed,
        // replaced or removed the file.
        write("opened.qmsproject", text);
        auto reply = open_file(source);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        const auto id = (*reply)["session"].get<std::uint64_t>();
        c.after_open();
        auto checked = saved_file_check(state_, test::kOwner, id, 0);
        ASSERT_TRUE(checked && *checked) << c.what;
        EXPECT_EQ(**checked, (json{{"path", source.string()}, {"changed", c.changed}})) << c.what;
        ASSERT_TRUE(close_native_project(state_, test::kOwner, id, 0));
    }

    // A file opened without its path (bytes that came from no file) has none to watch.
    write("opened.qmsproject", text);
    // Leaves out the path that `open_file` passes. The bytes are the same, but with no path the
    // check succeeds with nothing to report, just as for a session that was never saved.
    auto unnamed = test::reply_value(open_native_project(state_, test::kOwner, test::kRunningRelease, opened(source)));
    ASSERT_TRUE(unnamed) << unnamed.error();
    auto none = saved_file_check(state_, test::kOwner, (*unnamed)["session"].get<std::uint64_t>(), 0);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

// Once the opened project is saved elsewhere, that file is the one watched: the opened one may change.
TEST_F(ProjectSaveTest, ASaveTakesTheOpenedFilesPlace) {
    const fs::path source = write("opened.qmsproject", test::text_of(test::plain_project(2)));
    auto reply = open_file(source);
    ASSERT_TRUE(reply) << reply.error();
    // From here `save` acts on the session opened from the file; the one made in SetUp stays open
    // and plays no part.
    id_ = (*reply)["session"].get<std::uint64_t>();
    const fs::path target = dir_ / "saved.qmsproject";
    ASSERT_TRUE(save(0, {}, target));
    // Changes only the file that was opened. If the session still watched it, the check would name
    // that path and report a change.
    std::ofstream(source, std::ios::app) << "\n";
    auto checked = saved_file_check(state_, test::kOwner, id_, 0);
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ(**checked, (json{{"path", target.string()}, {"changed", false}}));
}

// The window's own close question (asked when the page cannot answer) counts a project whose file
// no longer holds it as unsaved, though the session is still at the revision it was saved or opened
// at: closing would lose the only copy.
TEST_F(ProjectSaveTest, TheWindowsOwnQuestionCountsAProjectUnsavedOnceItsFileNoLongerHoldsIt) {
    const fs::path target = dir_ / "ring.qmsproject";
    const fs::path source = dir_ / "opened.qmsproject";
    const std::string text = test::text_of(test::plain_project(2));
    struct Case {
        const char* what;
        bool opened;  // else saved to `target`
        std::function<void()> after;
        bool unsaved;
    };
    const Case cases[] = {
        {"saved, nothing else wrote it", false, [] {}, false},
        {"saved, another program wrote more into it", false, [&] { std::ofstream(target, std::ios::app) << "\n"; }, true},
        {"saved, then removed", false, [&] { fs::remove(target); }, true},
        {"saved, then rewritten with as many other bytes at once", false, [&] { rewrite_within_one_tick(target, true); },
         true},
        {"opened, nothing else wrote it", true, [] {}, false},
        {"opened, another program replaced it",
         true,
         [&] {
             // The replacement holds the same text, so only the change of the file behind the name
             // can make the project count as unsaved.
             write("elsewhere.qmsproject", text);
             fs::rename(dir_ / "elsewhere.qmsproject", source);
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.opened) {
            write("opened.qmsproject", text);
            auto reply = open_file(source);
            ASSERT_TRUE(reply) << c.what << ": " << reply.error();
            id_ = (*reply)["session"].get<std::uint64_t>();
        } else {
            // The session from SetUp stays open beside this one. The question covers all sessions
            // together, so it only answers for the case at hand because that other session has
            // nothing unsaved.
            id_ = test::open_session(state_, text);
            ASSERT_TRUE(save(0, {}, target)) << c.what;
        }
        // Shows that the project counted as saved beforehand, so that a yes afterwards is due to
        // what the case did to the file.
        ASSERT_FALSE(document_sessions_may_have_unsaved_work(state_)) << c.what;
        c.after();
        EXPECT_EQ(document_sessions_may_have_unsaved_work(state_), c.unsaved) << c.what;
        ASSERT_TRUE(close_native_project(state_, test::kOwner, id_, 0)) << c.what;
    }
}

// A project made here (a new one, an adopted design with its stones) is held by nothing but its
// session until it is saved: the window's own question counts it unsaved from the start, as the
// page does, where closing would drop it without a word.
TEST_F(ProjectSaveTest, TheWindowsOwnQuestionCountsAProjectMadeHereUnsavedUntilItIsSaved) {
    const fs::path target = dir_ / "made-here.qmsproject";
    // These helpers return a value, so they cannot use ASSERT, which needs a void function. They
    // note the failure with EXPECT and return 0, which the loop below rejects before using it as a
    // session number.
    const auto created = [&] {
        auto reply = test::reply_value(create_native_project(state_, test::kOwner, {}));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["session"].get<std::uint64_t>() : 0;
    };
    const auto adopted = [&] {
        auto parsed = parse_native_document(test::kOwner, test::text_of(test::plain_project(4)));
        EXPECT_TRUE(parsed) << parsed.error();
        auto id = register_adopted_session(state_, std::move(*parsed));
        EXPECT_TRUE(id) << id.error();
        return id ? *id : 0;
    };
    const auto opened = [&] {
        auto reply = open_file(write("opened.qmsproject", test::text_of(test::plain_project(2))));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? (*reply)["session"].get<std::uint64_t>() : 0;
    };
    struct Case {
        const char* what;
        std::function<std::uint64_t()> make;
        bool saved_once;
        bool unsaved;
    };
    const Case cases[] = {
        {"a new project", created, false, true},
        {"an adopted design holding stones", adopted, false, true},
        {"a project opened from a file", opened, false, false},
        {"a new project once saved", created, true, false},
        {"an adopted design once saved", adopted, true, false},
    };
    for (const Case& c : cases) {
        id_ = c.make();
        ASSERT_NE(id_, 0u) << c.what;
        // All the projects are at revision 0, whether opened or made here. The revision alone can
        // therefore not tell whether a file holds the project, and the sessions have to record
        // that separately.
        EXPECT_EQ(test::session_of(state_, id_).revision, 0u) << c.what;
        if (c.saved_once) {
            ASSERT_TRUE(save(0, {}, target)) << c.what;
        }
        // The first question is given only the session data, the second the whole state. They
        // agree here because no file is changed after it was opened or saved.
        EXPECT_EQ(document_sessions_have_unsaved_work(state_.data), c.unsaved) << c.what;
        EXPECT_EQ(document_sessions_may_have_unsaved_work(state_), c.unsaved) << c.what;
        ASSERT_TRUE(close_native_project(state_, test::kOwner, id_, 0)) << c.what;
    }
}

TEST_F(ProjectSaveTest, TheCuttingMachineTravelsInTheSavedFileAndComesBackWhenOpened) {
    const json machine = {{"version", 1},
                          {"profile", {{"name", "Mat \u00d7 12"}, {"margin", 2}, {"operation", "mat"}}},
                          {"units", "in"},
                          {"format", "svg"},
                          {"smart", true},
                          {"seamsX", {150}},
                          {"seamsY", nullptr}};
    const std::string before = *session_document_text(state_.data, test::kOwner, id_, 0);
    const fs::path target = dir_ / "ring.qmsproject";
    ASSERT_TRUE(save(0, {}, target, &machine));
    auto written = read_json(test::read_file(target));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["exportCutterCT01"], machine);
    // Everything else is the document as it stands, which itself is unchanged.
    written->erase("exportCutterCT01");
    EXPECT_EQ(*written, *read_json(before));
    EXPECT_EQ(*session_document_text(state_.data, test::kOwner, id_, 0), before);

    // Reopened, the document holds the machine; saved again with another, the member is replaced
    // in place and appears once.
    auto reopened = open_file(target);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ((*read_json((*reopened)["documentText"].get<std::string>()))["exportCutterCT01"], machine);
    id_ = (*reopened)["session"].get<std::uint64_t>();
    json other = machine;
    other["units"] = "mm";
    ASSERT_TRUE(save(0, {}, target, &other));
    const std::string again = test::read_file(target);
    EXPECT_EQ((*read_json(again))["exportCutterCT01"], other);
    // The first and the last occurrence are at the same place, so the name appears once. A second
    // copy would not show in the comparison above, as parsing a repeated name leaves one member.
    EXPECT_EQ(again.find("exportCutterCT01"), again.rfind("exportCutterCT01"));
    // Without a machine the file keeps the one the document was opened with.
    ASSERT_TRUE(save(0, {}, target));
    EXPECT_EQ((*read_json(test::read_file(target)))["exportCutterCT01"], machine);
}

// A machine chosen for the project is part of its document: a save without the page's machine
// writes it, the reopened project holds it, and a save after its undo writes a file without it.
TEST_F(ProjectSaveTest, AChosenMachineIsSavedWithTheDocument) {
    const json machine = {{"version", 1}, {"units", "mm"}, {"profile", {{"name", "Mat"}}}};
    FilledJobs jobs;
    // Goes to the session in `id_` at the given revision. `id_` is not moved to the reopened
    // session below, so the later undo still acts on the session in which the machine was chosen.
    const auto edit = [&](std::uint64_t revision, Edit change) {
        return run_project_edit(jobs, state_, {std::string(test::kOwner), id_, revision, 1, std::move(change)});
    };
    ASSERT_TRUE(edit(0, edit::CuttingMachine{make_shared_json(machine)}));
    const fs::path target = dir_ / "chosen.qmsproject";
    ASSERT_TRUE(save(1, {}, target));
    EXPECT_EQ((*read_json(test::read_file(target)))["exportCutterCT01"], machine);
    // Nothing is added to the text on the way out: the member is already part of the document at
    // revision 1.
    EXPECT_EQ(test::read_file(target), *session_document_text(state_.data, test::kOwner, id_, 1));

    auto reopened = open_file(target);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ((*read_json((*reopened)["documentText"].get<std::string>()))["exportCutterCT01"], machine);

    // An undo is an edit like the others: it takes revision 1 to 2 instead of going back to 0,
    // which is why the save after it asks for 2.
    ASSERT_TRUE(edit(1, edit::Undo{}));
    ASSERT_TRUE(save(2, {}, target));
    EXPECT_FALSE(read_json(test::read_file(target))->contains("exportCutterCT01"));
}

// The file saved with a machine is, byte for byte, the session's document copied with the machine as
// its member and written in the session's order with that member remembered: whether the opened file
// held a machine already (first, last, named by an escape, as no object) or none, as opened and after
// a change.
TEST_F(ProjectSaveTest, TheFileWithAMachineIsTheDocumentCopiedWithItAndWritten) {
    // The values are ones that two ways of writing JSON could easily render differently: a quote,
    // a character beyond ASCII, a control character, a negative zero, a very large double and the
    // largest unsigned 64-bit integer.
    const json machine = {{"version", 1},
                          {"profile", {{"name", "Mat \"\u00d7\" \x01"}, {"margin", -0.0}, {"operation", "mat"}}},
                          {"seamsX", {150.5, 1e300}},
                          {"n", std::numeric_limits<std::uint64_t>::max()},
                          {"seamsY", nullptr}};
    const std::string plain = test::text_of(test::plain_project(3));
    // Splices the member in as raw text, so its spacing and escapes survive. With `{"a":1}` and
    // member M the result is `{M,"a":1}` when first and `{"a":1,M}` otherwise. The plain text must
    // therefore end in its closing brace and have at least one member.
    const auto with_member = [&](const std::string& member, bool first) {
        std::string text = plain;
        if (first) return text.insert(1, member + ",");
        return text.insert(text.size() - 1, "," + member);
    };
    const std::pair<const char*, std::string> texts[] = {
        {"no machine", plain},
        {"a machine first", with_member(R"("exportCutterCT01":{"version":1,"units":"in"})", true)},
        {"a machine last, spaced", with_member(R"( "exportCutterCT01" : { "units" : "mm" } )", false)},
        {"a machine named by an escape", with_member(R"("\u0065xportCutterCT01":{"units":"mm"})", true)},
        {"a machine that is no object", with_member(R"("exportCutterCT01":null)", false)},
        {"a member named like it", with_member(R"("exportCutterCT0":1,"exportCutterCT01x":2)", true)},
    };
    FilledJobs jobs;
    for (const auto& [label, text] : texts) {
        for (const bool changed : {false, true}) {
            SCOPED_TRACE(std::string(label) + (changed ? ", after a change" : ""));
            id_ = test::open_session(state_, text);
            std::uint64_t revision = 0;
            if (changed) {
                ASSERT_TRUE(run_project_edit(jobs, state_, {std::string(test::kOwner), id_, 0, 1, edit::Rename{"B"}}));
                revision = 1;
            }
            // The expected file is built from the session before the save, on copies of both the
            // document and its order tree, so building it does not alter what the save will read.
            const DocumentSession& session = test::session_of(state_, id_);
            json copy = *session.document;
            copy["exportCutterCT01"] = machine;
            ProjectOrderTree order = session.order;
            // The order tree has to know the new member as well as the document does, because it
            // is what the encoder follows when it places the members.
            order.put("exportCutterCT01", OrderNode::shared_leaf());
            const auto expected = encode_ordered_project_json(copy, &order);
            ASSERT_TRUE(expected) << expected.error();
            const fs::path target = dir_ / "ring.qmsproject";
            auto saved = save(revision, {}, target, &machine);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(test::read_file(target), *expected);
            // The close must name the current revision, which is 1 after the rename. Six texts in
            // two variants make twelve sessions, far more than the four that may be open together.
            ASSERT_TRUE(close_native_project(state_, test::kOwner, id_, revision));
        }
    }
}

// The save's size limit holds for the file as written, machine and all: a project whose own text is
// within it but not with the machine is refused by the save's check before the dialog, and writes
// nothing; one that fills the limit exactly with it is written.
TEST_F(ProjectSaveTest, TheSizeLimitCountsTheMachineTheFileCarries) {
    const json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}};
    const json small = test::plain_project(3);
    json small_with = small;
    small_with["exportCutterCT01"] = machine;
    // Measured as a difference, so it counts the machine's name, colon and comma along with its
    // value: the exact number of bytes the file grows by.
    const std::size_t machine_bytes = test::text_of(small_with).size() - test::text_of(small).size();
    // The size of the document with empty notes. The member adds 11 bytes, its comma and quotes
    // included, so each character of notes afterwards adds exactly one.
    const std::size_t plain_bytes = test::text_of(small).size() + std::string_view(R"(,"notes":"")").size();
    ASSERT_TRUE(close_native_project(state_, test::kOwner, id_, 0));
    for (const std::size_t over : {0, 1}) {
        SCOPED_TRACE(over);
        const std::size_t written = kMaxSaveTextBytes + over;
        // The notes take up what remains, so text plus machine comes to the limit in the first
        // round and to one byte more in the second. The letter needs no escape in JSON, which
        // keeps one character at one byte.
        json document = small;
        document["notes"] = std::string(written - machine_bytes - plain_bytes, 'n');
        const std::string text = test::text_of(document);
        // Checks the arithmetic itself, so that a change in how documents are written fails here
        // and not as a puzzling result of the save.
        ASSERT_EQ(text.size() + machine_bytes, written);
        id_ = test::open_session(state_, text);
        // The first round's save reached the dialog and left its entries, which would make the
        // second round's check for an untouched dialog fail.
        shown_.clear();
        const fs::path target = dir_ / "large.qmsproject";
        auto saved = save(0, {}, target, &machine);
        if (over == 0) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(fs::file_size(target), written);
        } else {
            EXPECT_EQ(saved.error(), "Native project save size unsupported");
            EXPECT_TRUE(shown_.empty()) << "refused before the dialog";
            // Without the machine the same project is within the limit.
            ASSERT_TRUE(save(0, {}, target)) << "the project's own text";
            EXPECT_EQ(fs::file_size(target), text.size());
        }
        ASSERT_TRUE(close_native_project(state_, test::kOwner, id_, 0));
    }
}

TEST_F(ProjectSaveTest, ACuttingMachineThatIsNoObjectOrTooLargeIsRefusedBeforeTheDialog) {
    const json text = "mat";
    // The name alone uses up the whole allowance, so the braces, key and quotes around it take the
    // written object over the limit.
    const json large = {{"name", std::string(kMaxSavedCutterBytes, 'x')}};
    for (const json* machine : std::initializer_list<const json*>{&text, &large}) {
        // A destination is offered in both cases, so the folder stays empty because of the refusal
        // and not because the dialog was cancelled.
        EXPECT_EQ(save(0, {}, dir_ / "ring.qmsproject", machine).error(), kInvalidSavedCutter);
    }
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(entries(), 0u);
}

TEST_F(ProjectSaveTest, ACommitWhileTheDialogIsOpenLeavesTheDestinationAlone) {
    const fs::path target = write("ring.qmsproject", "old content");
    FilledJobs jobs;
    // The session is at revision 0 when the save begins, and the rename moves it to 1 while the
    // dialog is up. The save has to look at the revision again after the dialog; otherwise it
    // would replace the file with a state that is no longer current.
    auto saved = save(0, [&] {
        auto edited = run_project_edit(jobs, state_, {std::string(test::kOwner), id_, 0, 5, edit::Rename{"Other"}});
        ASSERT_TRUE(edited) << edited.error();
    }, target);
    EXPECT_EQ(saved.error(), "Native document owner or revision mismatch");
    EXPECT_EQ(test::read_file(target), "old content");
    EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";

    // The same, with the session closed meanwhile.
    auto closed = save(1, [&] { ASSERT_TRUE(close_native_project(state_, test::kOwner, id_, 1)); }, target);
    EXPECT_EQ(closed.error(), "Native document session unavailable");
    EXPECT_EQ(test::read_file(target), "old content");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ProjectSaveTest, OnlyAWrittenFileMarksTheRevisionSaved) {
    FilledJobs jobs;
    ASSERT_TRUE(run_project_edit(jobs, state_, {std::string(test::kOwner), id_, 0, 5, edit::Rename{"Other"}}));
    EXPECT_TRUE(document_sessions_may_have_unsaved_work(state_));
    // Succeeds although nothing is written, since a cancel is not an error. The lines that follow
    // make sure that this success is not taken for a save.
    ASSERT_TRUE(save(1));  // cancelled
    EXPECT_TRUE(document_sessions_may_have_unsaved_work(state_)) << "a cancelled save";
    EXPECT_FALSE(save(1, {}, dir_ / "missing" / "ring.qmsproject")) << "a folder that does not exist";
    EXPECT_TRUE(document_sessions_may_have_unsaved_work(state_)) << "a failed save";
    ASSERT_TRUE(save(1, {}, dir_ / "ring.qmsproject"));
    EXPECT_FALSE(document_sessions_may_have_unsaved_work(state_)) << "saved";
    // The saved mark belongs to revision 1. The edit moves the session on to 2, so the project is
    // unsaved again although its file is untouched.
    ASSERT_TRUE(run_project_edit(jobs, state_, {std::string(test::kOwner), id_, 1, 6, edit::Rename{"Third"}}));
    EXPECT_TRUE(document_sessions_may_have_unsaved_work(state_)) << "edited after the save";
}

TEST_F(ProjectSaveTest, RefusalsBeforeTheDialog) {
    // Revision 7 was never reached. The empty list shows that the user is not asked for a file
    // name for a save that cannot go ahead.
    EXPECT_EQ(save(7).error(), "Native document owner or revision mismatch");
    EXPECT_TRUE(shown_.empty());
    test::break_lock(state_.mutex);
    EXPECT_EQ(save(0).error(), "Native project lock unavailable");
}

TEST_F(ProjectFilesTest, CloseDropsTheSessionAndCancelsItsOwnedJobs) {
    const std::uint64_t id = test::open_session(state_, test::text_of(test::plain_project(1)));
    const std::uint64_t other = test::open_session(state_, test::text_of(test::plain_project(2)));
    const std::uint64_t bytes_before = state_.data.total_document_bytes;
    // Puts a gesture straight into the state under the given number. The returned shared pointer
    // keeps it alive after the close has dropped it from the map, so its cancel flag can still be
    // read.
    auto job = [&](std::uint64_t number, std::uint64_t session) {
        auto gesture = std::make_shared<MoveGesture>();
        gesture->owner = std::string(test::kOwner);
        gesture->session = session;
        state_.data.gestures.emplace(number, gesture);
        return gesture;
    };
    auto first = job(1, id), second = job(2, id), third = job(3, other);

    EXPECT_EQ(close_native_project(state_, test::kOwner, id, 1).error(), "Native document owner or revision mismatch");
    EXPECT_EQ(close_native_project(state_, "other", id, 0).error(), "Native document owner or revision mismatch");
    // The two refused closes must leave the session's jobs running: the arguments are checked
    // before anything is cancelled.
    EXPECT_FALSE(is_cancelled(first->cancel));

    ASSERT_TRUE(close_native_project(state_, test::kOwner, id, 0));
    EXPECT_TRUE(is_cancelled(first->cancel));
    EXPECT_TRUE(is_cancelled(second->cancel));
    EXPECT_FALSE(is_cancelled(third->cancel));
    // The one left belongs to the other session. Jobs are picked by their session, not by owner
    // alone, as all three have the same owner.
    EXPECT_EQ(state_.data.gestures.size(), 1u);
    // The total goes down by exactly the size of the closed document's text. If it did not, closed
    // projects would go on counting toward it.
    EXPECT_EQ(state_.data.total_document_bytes, bytes_before - test::text_of(test::plain_project(1)).size());
    EXPECT_EQ(close_native_project(state_, test::kOwner, id, 0).error(), "Native document session unavailable");

    // A commit prepared before the close finds its session gone.
    ProjectTransaction late;
    // Only the owner and session are filled in, which is enough because the commit is refused
    // before it gets to any changes.
    late.owner = std::string(test::kOwner);
    late.session = id;
    EXPECT_EQ(commit_transaction_locked(state_, late, make_cancel_flag()).error(), "Native document session unavailable");
    // The flag was set by the close. The session is gone here too, yet the answer is "cancelled",
    // so the flag is looked at before the session.
    EXPECT_EQ(commit_transaction_locked(state_, late, first->cancel).error(), "Native project transaction cancelled");
}

}  // namespace
}  // namespace corv
