// The export command as the page calls it: sessions opened from generated project texts, the job
// listed in FilledJobs, a save dialog the tests steer, and the files that land (or do not) in a
// scratch folder.

#include "commands/export_commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_registry.hpp"
#include "commands/command_fixture.hpp"
#include "commands/dialog_command_fixture.hpp"
#include "commands/scripted_dialogs.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/file_grants.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This is 2^53 - 1, up to which a double holds every whole number exactly. JobIdentityAndLimit
// uses it as the last id that is accepted, and the number after it as one that is refused.
constexpr std::uint64_t kExportLargestJobId = 9'007'199'254'740'991ULL;

// A default project with two visible stones, one layer, and the given options over the defaults.
std::string project_text(const std::string& stones = R"([{"x":10,"y":10,"color":0},{"x":20,"y":10,"color":0}])") {
    // The numbers here decide the texts expected further down. The 254 mm sides become 720 points,
    // diameter 2.8 plus holeExtra 0.2 becomes the 3.00 mm hole, and bagPrice over bagQty gives the
    // cost in the CSV. The stones are spliced in as raw JSON, so the argument must be a complete
    // array.
    return R"({"appVersion":"1.0.17","format":"CorvensteadDivurarozoRurade","layers":[{"color":"#7655c5","hidden":false}],)"
           R"("name":"Export","options":{"bagPrice":8,"bagQty":1440,"density":100,"diameter":2.8,"gap":0.6,)"
           R"("height":254,"holeExtra":0.2,"mode":"fill","size":"SS10","spaceX":0,"spaceY":0,"width":254},)"
           R"("palette":[],"source":null,"stones":)" +
           stones + R"(,"version":1})";
}

// Adds project opening and export calls to the shared dialog fixture. The helper value() gives
// back the reply as JSON, or a string that begins with "failed: " when the command refuses, so one
// EXPECT_EQ can check a path, a null or an error text.
class ExportCommandsTest : public testing::DialogCommandTest<> {
protected:
    void SetUp() override {
        start("corv-export-commands");
        // Project files go into "in" and saves into "out", so that out_entries() is not disturbed
        // by the files that open() writes.
        fs::create_directories(dir_ / "in");
        fs::create_directories(dir_ / "out");
    }
    // Opens the project text in a new session; returns its id.
    std::uint64_t open(const std::string& text) {
        // The counter gives each call its own file name, p1, p2 and so on, so a second project in
        // one test does not overwrite the first.
        const fs::path file = dir_ / "in" / ("p" + std::to_string(++opened_) + ".qmsproject");
        // The stream is a temporary and closes at the end of this statement, so the whole text is
        // on disk before the pick opens the file.
        std::ofstream(file, std::ios::binary) << text;
        // The answer has to be scripted before the command runs. This pick is itself recorded in
        // dialogs_->shown, which is why a first export finds two entries there.
        dialogs_->choose(file);
        const json picked = value("pick_file", {{"kind", "project"}});
        EXPECT_TRUE(picked.is_object()) << picked.dump();
        const json session = value("native_project_open_g139", {{"grant", picked["grant"]}});
        EXPECT_TRUE(session.is_object()) << session.dump();
        // A failed open returns 0 after the EXPECT has reported it. ASSERT cannot be used here,
        // because it returns without a value and this method must return one.
        return session.is_object() ? session["session"].get<std::uint64_t>() : 0;
    }
    // The defaults fit a session that has just been opened: revision 0, no mirroring, and a job id
    // that CancelWhileTheDialogIsOpenLeavesNothing repeats in its cancel call. The reply is the
    // saved path, null for a cancelled dialog, or a failure text.
    json export_as(std::uint64_t session, const char* format, std::uint64_t job_id = 939000001, bool mirror = false,
                   std::uint64_t revision = 0) {
        return value("native_project_export_g150",
                     {{"request",
                       {{"session", session}, {"revision", revision}, {"format", format}, {"mirror", mirror},
                        {"jobId", job_id}}}});
    }
    // Lists whatever lies in the folder, so an exact comparison also catches a temporary file that
    // a save left behind. Directory iteration has no fixed order, hence the sort.
    std::vector<std::string> out_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "out")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the table without taking its mutex, so call it between commands and not while one is
    // running.
    std::size_t listed_jobs() { return states_->get<FilledJobs>()->jobs.size(); }

    int opened_ = 0;
};

TEST_F(ExportCommandsTest, SvgReachesTheFileInPointsAndOtherFormatsUnconverted) {
    const std::uint64_t session = open(project_text());
    dialogs_->choose(dir_ / "out" / "layout.svg");
    EXPECT_EQ(export_as(session, "svg"), (dir_ / "out" / "layout.svg").string());
    // One dialog was the project pick in open(), the other is the save.
    ASSERT_EQ(dialogs_->shown.size(), 2u);
    EXPECT_TRUE(dialogs_->shown.back().save);
    EXPECT_EQ(dialogs_->shown.back().default_name, "Corvenstead-native.svg");
    const std::string svg = test::read_file(dir_ / "out" / "layout.svg");
    // 254 mm / 25.4 mm per inch * 72 points per inch = 720 points.
    EXPECT_NE(svg.find("width=\"720pt\" height=\"720pt\" viewBox=\"0 0 720 720\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("<desc>2 holes; 2.8 mm stone; 3.00 mm hole."), std::string::npos) << svg;
    // The job is listed only while the export runs; an entry that stayed would use up one of the
    // few places in the table.
    EXPECT_EQ(listed_jobs(), 0u);

    dialogs_->choose(dir_ / "out" / "bill.csv");
    EXPECT_EQ(export_as(session, "csv", 2), (dir_ / "out" / "bill.csv").string());
    EXPECT_EQ(dialogs_->shown.back().default_name, "Corvenstead-native.csv");
    // Two stones at 8 USD per 1440 cost 2 * 8 / 1440 = 0.0111, written as 0.01. Lines are joined
    // by CRLF and the last one has no line end, so a trailing break would fail this comparison.
    EXPECT_EQ(test::read_file(dir_ / "out" / "bill.csv"),
              "Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD\r\n"
              "#7655c5,SS10,2.8,3.00,2,0.01");

    dialogs_->choose(dir_ / "out" / "picture.png");
    EXPECT_EQ(export_as(session, "png", 3), (dir_ / "out" / "picture.png").string());
    // The first eight bytes of a PNG file are its fixed signature; the picture behind them is not
    // compared.
    EXPECT_EQ(test::read_file(dir_ / "out" / "picture.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    EXPECT_EQ(out_entries(), (std::vector<std::string>{"bill.csv", "layout.svg", "picture.png"}));
    EXPECT_EQ(listed_jobs(), 0u);
}

TEST_F(ExportCommandsTest, JobIdentityAndLimit) {
    const std::uint64_t session = open(project_text());
    // The accepted ids run from 1 to kExportLargestJobId, so the two refusals here sit just
    // outside each end.
    EXPECT_EQ(export_as(session, "svg", 0), "failed: Invalid native cutting job identity");
    EXPECT_EQ(export_as(session, "svg", kExportLargestJobId + 1), "failed: Invalid native cutting job identity");
    // The largest id passes the check and gets as far as the dialog. Cancelling there gives null,
    // which tells an accepted id from a refused one without writing a file.
    dialogs_->cancel();
    EXPECT_EQ(export_as(session, "svg", kExportLargestJobId), nullptr);

    auto jobs = states_->get<FilledJobs>();
    jobs->jobs.emplace(77, make_cancel_flag());  // a running job under the same id
    // The table holds just one job here, so it is the repeated id that is refused, although the
    // text speaks of the limit.
    EXPECT_EQ(export_as(session, "svg", 77), "failed: Native cutting job limit reached");
    // Ids 1, 2 and 3 join 77 and make four jobs. The id 99 is not among them, so this time the
    // refusal comes from the number of running jobs.
    for (std::uint64_t id = 1; id <= 3; ++id) jobs->jobs.emplace(id, make_cancel_flag());
    EXPECT_EQ(export_as(session, "svg", 99), "failed: Native cutting job limit reached");
    EXPECT_EQ(listed_jobs(), 4u);  // the refused exports listed nothing
    // With the table empty again, the next two calls can fail on the session and on the revision
    // instead of on the job limit.
    jobs->jobs.clear();

    // No session was opened under the next number. The call after it names the right session but
    // revision 1, while the unedited project is still at 0.
    EXPECT_EQ(export_as(session + 1, "svg"), "failed: Native document session unavailable");
    EXPECT_EQ(export_as(session, "svg", 5, false, 1), "failed: Native document owner or revision mismatch");
    EXPECT_EQ(listed_jobs(), 0u);
}

TEST_F(ExportCommandsTest, RequestIsReadStrictly) {
    const std::uint64_t session = open(project_text());
    // The request is complete and valid apart from "extra", so the unknown member alone causes the
    // refusal.
    const json unknown = value("native_project_export_g150",
                               {{"request",
                                 {{"session", session}, {"revision", 0}, {"format", "svg"}, {"mirror", false},
                                  {"jobId", 4}, {"extra", 1}}}});
    ASSERT_TRUE(unknown.is_string());
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open.
    EXPECT_EQ(unknown.get<std::string>().rfind("failed: invalid args `request`", 0), 0u) << unknown;
    const json format = value("native_project_export_g150",
                              {{"request",
                                {{"session", session}, {"revision", 0}, {"format", "pdf"}, {"mirror", false},
                                 {"jobId", 4}}}});
    EXPECT_EQ(format.get<std::string>().rfind("failed: invalid args `request`", 0), 0u) << format;
    // The array form in declared order.
    dialogs_->cancel();
    // The positions stand for session, revision, format, mirror and jobId. Reaching the cancelled
    // dialog, and so null, shows that the array was read as a full request.
    EXPECT_EQ(value("native_project_export_g150", {{"request", json::array({session, 0, "csv", false, 4})}}), nullptr);
}

TEST_F(ExportCommandsTest, DialogOutcomes) {
    const std::uint64_t session = open(project_text());
    dialogs_->cancel();
    // A cancelled dialog is not an error: the reply is null, nothing is written and the job is
    // taken off the list.
    EXPECT_EQ(export_as(session, "svg"), nullptr);
    EXPECT_TRUE(out_entries().empty());
    EXPECT_EQ(listed_jobs(), 0u);

    // A wrong extension is refused, not replaced or extended. A name without one, as in the next
    // step, gets .svg added.
    dialogs_->choose(dir_ / "out" / "out.txt");
    EXPECT_EQ(export_as(session, "svg"),
              "failed: File extension must be .svg for this export. Please choose the matching file type.");
    dialogs_->choose(dir_ / "out" / "out");
    EXPECT_EQ(export_as(session, "svg"), (dir_ / "out" / "out.svg").string());
    // The user typed "out", not "out.svg", so the dialog could not have asked about replacing the
    // file that the completed name hits. The export therefore refuses instead of overwriting.
    dialogs_->choose(dir_ / "out" / "out");
    EXPECT_EQ(export_as(session, "svg"),
              "failed: " + (dir_ / "out" / "out.svg").string() +
                  " already exists. Please choose a different name or explicitly select the existing .svg file to "
                  "replace it.");
    // Choosing the existing file itself replaces it.
    const std::string before = test::read_file(dir_ / "out" / "out.svg");
    dialogs_->choose(dir_ / "out" / "out.svg");
    // Mirroring makes the new bytes differ from `before`; with the same options a replaced file
    // would look just like an untouched one.
    EXPECT_EQ(export_as(session, "svg", 5, true), (dir_ / "out" / "out.svg").string());
    EXPECT_NE(test::read_file(dir_ / "out" / "out.svg"), before);
    // One entry is left after all the steps: the wrong extension and the refused name created
    // nothing, and the replacement left no temporary file.
    EXPECT_EQ(out_entries(), std::vector<std::string>{"out.svg"});
}

TEST_F(ExportCommandsTest, CancelWhileTheDialogIsOpenLeavesNothing) {
    const std::uint64_t session = open(project_text());
    // The hook runs while the export waits for the dialog. The id is the default of export_as(),
    // and the answer true shows that the job was already listed by then.
    dialogs_->during = [&] { EXPECT_EQ(value("native_filled_cancel", {{"jobId", 939000001}}), true); };
    // A path is chosen in spite of the cancel, so it is the raised flag that stops the export and
    // not an empty dialog answer.
    dialogs_->choose(dir_ / "out" / "cancelled.svg");
    EXPECT_EQ(export_as(session, "svg"), "failed: Native cutting export cancelled");
    EXPECT_TRUE(out_entries().empty()) << "a file or a temporary file was left behind";
    EXPECT_EQ(listed_jobs(), 0u);
}

TEST_F(ExportCommandsTest, AnEditDuringTheDialogRefusesTheExport) {
    const std::uint64_t session = open(project_text());
    // The existing file is chosen explicitly below, which would normally replace it. Its old
    // content therefore proves that the revision was checked before anything was written.
    std::ofstream(dir_ / "out" / "kept.svg") << "previous";
    dialogs_->during = [&] {
        // The edit expects revision 0 and moves the session to 1, while the waiting export still
        // asks for 0. It has a job id of its own, so it does not collide with the export's job.
        const json edited =
            value("native_project_edit_g139", {{"session", session},
                                               {"expectedRevision", 0},
                                               {"jobId", 939000002},
                                               {"edit", {{"action", "rename"}, {"name", "Later"}}}});
        EXPECT_EQ(edited["revision"], 1) << edited;
    };
    dialogs_->choose(dir_ / "out" / "kept.svg");
    EXPECT_EQ(export_as(session, "svg"), "failed: Native document owner or revision mismatch");
    EXPECT_EQ(test::read_file(dir_ / "out" / "kept.svg"), "previous");
    EXPECT_EQ(out_entries(), std::vector<std::string>{"kept.svg"});
}

// A job table broken while the dialog is open: a saved file is still the answer, anything else
// reports the table.
TEST_F(ExportCommandsTest, BrokenJobTableAfterTheWork) {
    const std::uint64_t session = open(project_text());
    // The exception leaves the inner block while the guard is still held, and unwinding through
    // the guard is what marks the mutex as broken. It is caught at once so that it does not escape
    // from the dialog hook.
    auto poison = [this] {
        auto jobs = states_->get<FilledJobs>();
        try {
            auto guard = jobs->mutex.lock();
            throw 1;
        } catch (int) {
        }
    };
    // The hook runs after the export has listed its job, so only the steps that follow the dialog
    // meet the broken table.
    dialogs_->during = poison;
    dialogs_->choose(dir_ / "out" / "kept.svg");
    EXPECT_EQ(export_as(session, "svg"), (dir_ / "out" / "kept.svg").string());
    EXPECT_TRUE(fs::exists(dir_ / "out" / "kept.svg"));
    // A new export cannot list its job any more.
    EXPECT_EQ(export_as(session, "svg", 2), "failed: Native jobs unavailable");
}

TEST_F(ExportCommandsTest, BrokenJobTableWithoutAFile) {
    const std::uint64_t session = open(project_text());
    dialogs_->during = [this] {
        auto jobs = states_->get<FilledJobs>();
        try {
            auto guard = jobs->mutex.lock();
            throw 1;
        } catch (int) {
        }
    };
    // A cancelled dialog would normally answer null. With no saved path to report, the broken
    // table becomes the answer.
    dialogs_->cancel();
    EXPECT_EQ(export_as(session, "svg"), "failed: Native jobs unavailable");
}

TEST_F(ExportCommandsTest, BuilderFailuresNeverOpenTheDialog) {
    // The centres are 1 mm apart while each hole is 3.00 mm wide, so the two holes overlap.
    const std::uint64_t session =
        open(project_text(R"([{"x":10,"y":10,"color":0},{"x":11,"y":10,"color":0}])"));
    EXPECT_EQ(export_as(session, "svg"), "failed: Native export rejected overlapping or out-of-frame holes");
    // The cutting data is built before the save dialog opens, so the user is not asked for a place
    // for a file that cannot be made.
    EXPECT_EQ(dialogs_->shown.size(), 1u);  // only the pick of the project file
    EXPECT_EQ(listed_jobs(), 0u);
}

TEST_F(ExportCommandsTest, PackagesAreOfferedUnderTheirStems) {
    const std::uint64_t session = open(project_text());
    dialogs_->cancel();
    // The suggested name depends on the format: a calibration is a single SVG with its own stem,
    // while groups come as a zip package.
    EXPECT_EQ(export_as(session, "calibration"), nullptr);
    EXPECT_EQ(dialogs_->shown.back().default_name, "Corvenstead-cut-test.svg");
    dialogs_->choose(dir_ / "out" / "materials");
    EXPECT_EQ(export_as(session, "groups"), (dir_ / "out" / "materials.zip").string());
    EXPECT_EQ(dialogs_->shown.back().default_name, "Corvenstead-aligned-materials.zip");
    // These four bytes open the first entry of a zip archive. The length is passed along with the
    // literal so that exactly four bytes are compared.
    EXPECT_EQ(test::read_file(dir_ / "out" / "materials.zip").substr(0, 4), std::string("PK\x03\x04", 4));
}

json maker_profile() {
    return {{"name", "Maker"},        {"manufacturer", "Cricut"}, {"model", "Maker (original)"},
            {"materialWidth", 304.8}, {"materialHeight", 304.8},  {"usableWidth", 292.1},
            {"usableHeight", 292.1},  {"margin", 2},              {"operation", "mat"}};
}

TEST_F(ExportCommandsTest, TilePackageThroughTheDialog) {
    const std::uint64_t session = open(project_text());
    const json choices = {{"profile", maker_profile()}, {"smart", true}, {"separateColors", false},
                          {"seamsX", nullptr}};
    // There is no format member here, unlike in the export request: the result is a zip, and
    // "tiles" is completed to tiles.zip.
    const json request = {{"session", session}, {"revision", 0}, {"mirror", false}, {"choices", choices},
                          {"jobId", 939000010}};
    dialogs_->choose(dir_ / "out" / "tiles");
    EXPECT_EQ(value("native_project_tiles_g151", {{"request", request}}), (dir_ / "out" / "tiles.zip").string());
    EXPECT_EQ(dialogs_->shown.back().default_name, "Corvenstead-native.zip");
    EXPECT_EQ(test::read_file(dir_ / "out" / "tiles.zip").substr(0, 4), std::string("PK\x03\x04", 4));
    dialogs_->cancel();
    // The same request with the same job id is accepted again, which works only because the first
    // run took its job off the list.
    EXPECT_EQ(value("native_project_tiles_g151", {{"request", request}}), nullptr);
    EXPECT_EQ(listed_jobs(), 0u);

    json unknown = request;
    // The extra member sits inside choices, so the strict reading has to reach the nested object
    // and not just the request itself.
    unknown["choices"]["id"] = "preset";
    const json refused = value("native_project_tiles_g151", {{"request", unknown}});
    EXPECT_EQ(refused.get<std::string>().rfind("failed: invalid args `request`", 0), 0u) << refused;
    json zero = request;
    zero["jobId"] = 0;
    EXPECT_EQ(value("native_project_tiles_g151", {{"request", zero}}), "failed: Invalid native cutting job identity");
}

// Every file of the folder below it, by its path there, with the digest of its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    // Comparing two of these maps shows an added, a removed and a changed file alike, since both
    // the paths and the digests must match. Folders are not recorded.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder)] = sha256_hex(test::read_file(entry.path()));
    }
    return files;
}

// The library's folder holds the only copy of the user's designs: no export, page file or project
// Save As may replace a file there or add one, whether the dialog's path names the folder or
// reaches it through a link.
TEST_F(ExportCommandsTest, NoSaveWritesIntoTheLibraryFolder) {
    const fs::path root = dir_ / "PersonalLibrary";
    // A made-up digest of the right length, 64 hex digits. The blob lies in "aa", the first two of
    // its digits.
    const std::string digest(64, 'a');
    fs::create_directories(root / "blobs" / "aa");
    fs::create_directories(root / "thumbs");
    std::ofstream(root / "catalog.v1.json", std::ios::binary) << R"({"items":[]})";
    std::ofstream(root / "catalog.lock", std::ios::binary);
    std::ofstream(root / "blobs" / "aa" / (digest + ".bin"), std::ios::binary) << "stored design";
    std::ofstream(root / "thumbs" / (digest + ".png"), std::ios::binary) << "stored thumbnail";
    // Gives the library a second path below "out", so that a check which compares only the chosen
    // text would miss it.
    fs::create_directory_symlink(root, dir_ / "out" / "library");
    auto library = std::make_shared<DesignLibrary>();
    library->library = std::make_shared<LibraryHandle>();
    library->library->root = root;
    states_->add(library);
    // Taken once the library is fully laid out; each refused save below must leave exactly this
    // state.
    const auto stored = files_below(root);

    const std::uint64_t session = open(project_text());
    const json tiles = {{"session", session},
                        {"revision", 0},
                        {"mirror", false},
                        {"choices", {{"profile", maker_profile()}, {"smart", true}, {"separateColors", false},
                                     {"seamsX", nullptr}}},
                        {"jobId", 939000020}};
    // save_file takes raw bytes with the name in a header, so it cannot go through value(). The
    // lambda puts its answer into the same form, with "failed: " before an error, so that one loop
    // can check all the cases.
    const auto save_page_file = [&](const char* name) {
        const CommandAnswer answer = testing::call_and_wait(
            *dispatcher_,
            testing::raw_call("save_file", "page bytes", {{std::string(kExportNameHeader), std::string(name)}}));
        if (!answer.ok) return json("failed: " + answer.text);
        auto parsed = read_json(answer.text);
        return parsed ? *parsed : json("unreadable: " + answer.text);
    };
    // Each case pairs a dialog answer with the command that uses it. Together they cover existing
    // files, new names, a name that still needs its extension, and paths through the link. The
    // callbacks hold references to locals, so they must run within this test.
    const struct {
        const char* label;
        fs::path chosen;
        std::function<json()> save;
    } cases[] = {
        {"png export over a thumbnail", root / "thumbs" / (digest + ".png"), [&] { return export_as(session, "png"); }},
        {"svg export under a completed name", root / "catalog", [&] { return export_as(session, "svg"); }},
        {"csv export through a link", dir_ / "out" / "library" / "stones.csv", [&] { return export_as(session, "csv"); }},
        {"tiles package", root / "blobs" / "tiles.zip",
         [&] { return value("native_project_tiles_g151", {{"request", tiles}}); }},
        {"page file over the catalog", root / "catalog.v1.json", [&] { return save_page_file("Guide.json"); }},
        {"page image through a link", dir_ / "out" / "library" / "thumbs" / (digest + ".png"),
         [&] { return save_page_file("Preview.png"); }},
        {"project save as", dir_ / "out" / "library" / "brooch.qmsproject",
         [&] { return value("native_project_save_g139", {{"session", session}, {"expectedRevision", 0}}); }},
    };
    for (const auto& [label, chosen, save] : cases) {
        SCOPED_TRACE(label);
        dialogs_->choose(chosen);
        EXPECT_EQ(save(), "failed: Invalid file location");
        // Checked after each case, so that a temporary file written before the refusal would show
        // up under the right label.
        EXPECT_EQ(files_below(root), stored);
    }
    EXPECT_EQ(listed_jobs(), 0u);
    // Beside the library the same saves are written.
    dialogs_->choose(dir_ / "out" / "picture.png");
    EXPECT_EQ(export_as(session, "png"), (dir_ / "out" / "picture.png").string());
    // The name begins with the library folder's own name but lies beside it. A plain text prefix
    // test would refuse it, so paths must be compared by whole components.
    dialogs_->choose(dir_ / "PersonalLibrary-copy.json");
    EXPECT_EQ(save_page_file("Guide.json"), (dir_ / "PersonalLibrary-copy.json").string());
}

json plan_request(json stones, bool split) {
    return {{"profile", maker_profile()}, {"width", 100}, {"height", 50}, {"gap", 0.6},
            {"stones", std::move(stones)}, {"split", split}};
}

json plan_stone(std::uint64_t id, double x, double y, double r = 1, const char* colour = "#ff0000") {
    return {{"id", id}, {"x", x}, {"y", y}, {"r", r}, {"color", colour}};
}

TEST_F(ExportCommandsTest, CutterPlanReply) {
    const json stones = json::array({plan_stone(4, 10, 20)});
    const CommandAnswer answer = testing::call_and_wait(
        *dispatcher_, testing::json_call("native_cutter_plan", json{{"request", plan_request(stones, true)}}.dump()));
    ASSERT_TRUE(answer.ok) << answer.text;
    // Members in the plan's order, floats in the coordinates form.
    const std::string head =
              R"({"version":1,"originalStones":[{"id":4,"x":10.0,"y":20.0,"r":1.0,"color":"#ff0000"}],)"
              R"x("profile":{"name":"Maker","manufacturer":"Cricut","model":"Maker (original)","materialWid)x";
    EXPECT_EQ(answer.text.substr(0, head.size()), head);
    EXPECT_NE(answer.text.find(R"("tiles":[{"number":1,"row":0,"column":0,"originX":-2.0,"originY":-2.0,)"),
              std::string::npos);
    EXPECT_NE(answer.text.find(R"(,"seamsX":[0.0,100.0],"seamsY":[0.0,50.0],"halo":1.0,"notice":"Geometry)"),
              std::string::npos);

    json unknown = plan_request(stones, false);
    // The export request has a mirror member but the plan request does not, so here it counts as
    // unknown.
    unknown["mirror"] = false;
    const json refused = value("native_cutter_plan", {{"request", unknown}});
    EXPECT_EQ(refused.get<std::string>().rfind("failed: invalid args `request` for command `native_cutter_plan`", 0),
              0u)
        << refused;
    json absent = plan_request(stones, false);
    // Both an absent split and a null seamsY are accepted, and without a split the plan has no
    // tiles.
    absent.erase("split");
    absent["seamsY"] = nullptr;
    const json plain = value("native_cutter_plan", {{"request", absent}});
    ASSERT_TRUE(plain.is_object()) << plain;
    EXPECT_TRUE(plain["tiles"].empty());
}

TEST_F(ExportCommandsTest, CutterPlanExactRecheck) {
    // 1e-8 closer than r1 + r2 + gap: the engine's tolerance lets it pass, the exact texts do not.
    const json close = json::array({plan_stone(1, 10, 20), plan_stone(2, 12.599999995, 20)});
    // Without a split the same stones are accepted; the exact check applies to the templates that
    // a split produces.
    const json unsplit = value("native_cutter_plan", {{"request", plan_request(close, false)}});
    EXPECT_TRUE(unsplit.is_object()) << unsplit;
    EXPECT_EQ(value("native_cutter_plan", {{"request", plan_request(close, true)}}),
              "failed: Template 1 failed exact serialized circle geometry; original design retained");

    // A sheet coordinate whose text needs more than 24 decimals.
    const json fine = json::array({plan_stone(1, 10.000000000000002, 20)});
    EXPECT_EQ(value("native_cutter_plan", {{"request", plan_request(fine, false)}}).is_object(), true);
    // 1.5e-24 written out has 25 decimals, one more than allowed. The command refuses it instead
    // of rounding, since rounding would change the circle.
    const json precise = json::array({plan_stone(1, 10, 20, 1.5e-24)});
    EXPECT_EQ(value("native_cutter_plan", {{"request", plan_request(precise, true)}}),
              "failed: SVG precision exceeds 24 decimal places; no rounding was applied");
}

TEST_F(ExportCommandsTest, SvgDecimalInspectReply) {
    // The numbers are sent as strings so that they stay exact decimals. The centres are 3.0999
    // apart but need 1.25 + 1.25 + 0.6 = 3.1, so the pair 0 and 1 collides by 0.0001. The four
    // places reported come from 13.0999.
    const json request = {{"width", "100"}, {"height", "100"}, {"gap", "0.6"}, {"density", "100"},
                          {"stones", json::array({{{"x", "10"}, {"y", "10"}, {"r", "1.25"}},
                                                  {{"x", "13.0999"}, {"y", "10"}, {"r", "1.25"}}})}};
    const CommandAnswer answer = testing::call_and_wait(
        *dispatcher_, testing::json_call("native_svg_decimal_inspect", json{{"request", request}}.dump()));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"pass":false,"checked":2,"out_of_bounds":[],"collisions":[[0,1]],"pairs":1,"exact_decimal_places":4})");
    json numeric = request;
    // The same value as a JSON number is refused, because it would already have passed through a
    // binary double.
    numeric["gap"] = 0.6;
    const json refused = value("native_svg_decimal_inspect", {{"request", numeric}});
    EXPECT_EQ(refused.get<std::string>().rfind("failed: invalid args `request`", 0), 0u) << refused;
}

// The export and tile requests name each member once, the tile choices too.
TEST(ExportCommandsTestRepeats, RequestsRefuseAMemberNamedTwice) {
    // The arguments are given as raw text because a json object cannot hold the same member twice.
    // The last string of each entry is the repeated name.
    testing::expect_repeats_refused({
        {"native_project_export_g150", R"({"request":{"jobId":1,"jobId":2}})", "jobId"},
        {"native_project_tiles_g151", R"({"request":{"mirror":true,"mirror":false}})", "mirror"},
        {"native_project_tiles_g151", R"({"request":{"choices":{"smart":true,"smart":false}}})", "smart"},
    });
}

}  // namespace
}  // namespace corv
