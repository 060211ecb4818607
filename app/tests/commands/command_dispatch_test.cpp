/*
 * Checks the command table and the dispatcher that runs its rows. The table tests build the real
 * table and compare its rows with the list in the test helpers and with a second list kept here,
 * so adding, dropping or changing a command has to be matched in those lists. The dispatcher tests
 * mostly fill a small table by hand, giving real command names short bodies that show one
 * behaviour each, then send calls and compare the complete reply text. Those texts are part of
 * what callers see, so a change of wording counts as a failure.
 */
#include "shell/command_dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "shell/command_args.hpp"
#include "shell/command_declaration.hpp"
#include "commands/command_registry.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/expected_commands.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using testing::call_and_wait;
using testing::json_call;
using testing::kExpectedCommands;
using testing::kOwnCommands;
using testing::raw_call;

// Checks the expected list itself, with no table involved, because the later table test trusts it.
// Adding or removing a listed command means changing the totals here, and the set of lengths too
// if its name has a length not yet seen.
TEST(CommandTableData, TheListHasTheShapeTheHostPromises) {
    std::set<std::string_view> names;
    std::set<std::size_t> lengths;
    int async = 0;
    for (const auto& command : kExpectedCommands) {
        // insert reports false in second when the name is already in the set, so a repeated name
        // is reported by name here as well as through the lower total below.
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        lengths.insert(command.name.size());
        async += command.async ? 1 : 0;
    }
    EXPECT_EQ(names.size(), 150u);
    EXPECT_EQ(async, 99);
    EXPECT_EQ(150 - async, 51);
    // Lengths run from 13 to 30 without a gap, plus three outliers: 9 as in pick_file, 32 as in
    // portrait_package_download_cancel, and 34 as in native_source_upload_preview_chunk. The sets
    // are compared for equality, so a length that no name uses any more fails just like a new one.
    std::set<std::size_t> expected_lengths{9, 32, 34};
    for (std::size_t n = 13; n <= 30; ++n) expected_lengths.insert(n);
    EXPECT_EQ(lengths, expected_lengths);
}

// Works in both directions: listed commands that have a row must agree with it, and the count at
// the end rules out rows that neither list knows. A listed command without a row is not a failure;
// it is only left out of the count.
TEST(CommandTable, RegisteredRowsMatchTheListAndAreCounted) {
    auto table = build_command_table();
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a table that was built.
    ASSERT_TRUE(table.has_value()) << table.error();
    std::size_t registered = 0;
    // Returns false only when there is no row. A wrong mode or owner is recorded as a failure but
    // still returns true, so the row is counted and one mismatch does not also upset the size
    // check below.
    auto check = [&](const auto& expected) {
        const CommandRow* row = (*table)->find(expected.name);
        if (row == nullptr) return false;
        EXPECT_EQ(row->mode == CommandMode::async, expected.async) << expected.name;
        // The owner is compared as a number, so changing the values of the Subsystem enumerators
        // breaks this test until the lists follow.
        EXPECT_EQ(static_cast<int>(row->owner), expected.owner) << expected.name;
        return true;
    };
    for (const auto& expected : kExpectedCommands) registered += check(expected) ? 1 : 0;
    // The host's own commands are always there, and none of them takes a listed name.
    for (const auto& own : kOwnCommands) {
        // Here a missing row is a failure, unlike in the loop over the listed commands.
        EXPECT_TRUE(check(own)) << own.name;
        EXPECT_EQ(std::count_if(kExpectedCommands.begin(), kExpectedCommands.end(),
                                [&](const auto& listed) { return listed.name == own.name; }), 0) << own.name;
    }
    // Every row of the table is one of the listed commands or one of the host's own.
    EXPECT_EQ((*table)->rows().size(), registered + kOwnCommands.size());
    RecordProperty("registered_commands", static_cast<int>(registered));
    std::printf("registered %zu of %zu commands\n", registered, kExpectedCommands.size());
    // A floor is needed because missing listed commands are tolerated above: with none of them
    // registered, the other checks could still pass.
    EXPECT_GE(registered, 5u);
}

// The argument keys of every registered command, in decoding order, as the page sends them. A row's
// keys come from its command's declaration, so a command added without its keys here (or with keys
// its body does not read) fails.
struct DeclaredKeys {
    std::string_view name;
    // Compared with the row's keys as a vector, so order counts as well as content.
    std::vector<std::string> keys;
    // Comes last with a default, so the entries for ordinary commands can leave it out.
    bool raw_body = false;
};

// Key order differs between similar commands and must not be tidied up: native_text_frame reads
// jobId before request, while native_color_policy_g136 reads request before jobId. The order
// decides which key an error names when several are bad. Each command gets one entry; a second one
// for the same name would never be found by the search and would upset the size comparison.
const DeclaredKeys kDeclaredKeys[] = {
    {"confirm_main_window_close_rr15", {}},
    {"pick_file", {"kind"}},
    {"read_selected", {"grant"}},
    {"save_file", {}, true},
    {"grant_page_file", {}, true},
    {"native_project_create_g142", {"request", "exportCutterCT01", "replacing"}},
    {"native_project_open_g139", {"grant", "replacing"}},
    {"native_project_read_g139", {"session", "expectedRevision", "repairInspection"}},
    {"native_project_edit_g139", {"session", "expectedRevision", "jobId", "edit", "stepLabel"}},
    {"native_project_save_g139", {"session", "expectedRevision", "exportCutterCT01"}},
    {"native_project_close_g139", {"session", "expectedRevision"}},
    {"native_project_saved_file_check", {"session", "expectedRevision"}},
    {"native_prepared_source_finish", {"identity", "colors", "policy"}},
    {"native_prepared_release", {"handle", "identity"}},
    {"native_prepared_stats", {}},
    {"native_prepared_generate", {"handle", "identity", "effects"}},
    {"native_prepared_attribute", {"handle", "identity", "result"}},
    {"native_prepared_original", {"handle", "identity", "request"}},
    {"native_prepared_configured", {"handle", "identity", "result"}},
    {"native_source_upload_begin", {"request"}},
    {"native_source_upload_chunk", {"jobId", "offset", "chunk"}},
    {"native_source_upload_binary", {}, true},
    {"native_source_upload_abort", {"jobId"}},
    {"native_source_upload_preview_chunk", {"jobId", "offset", "chunk"}},
    {"native_project_import_image_g147", {"request", "textStudioTS07", "stepLabel"}},
    {"native_bounds_abort", {"jobId"}},
    {"native_bounds_begin", {"jobId", "request"}},
    {"native_bounds_chunk", {"jobId", "offset", "chunk"}},
    {"native_bounds_finish", {"jobId"}},
    {"native_bounds_framing", {"request"}},
    {"native_source_upload_finish", {"jobId"}},
    {"native_source_preview_finish", {"jobId", "policy"}},
    {"native_source_prepare", {"request"}},
    {"native_mask_prepare", {"request"}},
    {"native_import_policy_finish", {"jobId", "options", "enabled"}},
    {"native_edit_source_begin", {"request"}},
    {"native_edit_source_warning", {"handle", "identity", "editHandle", "editIdentity", "changes"}},
    {"native_edit_source_release", {"handle", "identity"}},
    {"native_edit_source_stats", {}},
    {"native_precision_upload_begin", {"jobId", "bytes"}},
    {"native_precision_upload_chunk", {"jobId", "offset", "chunk"}},
    {"native_precision_upload_finish", {"jobId"}},
    {"native_precision_upload_abort", {"jobId"}},
    {"native_project_export_g150", {"request"}},
    {"native_quality_abort", {"jobId"}},
    {"native_quality_begin", {"jobId", "request"}},
    {"native_quality_chunk", {"jobId", "offset", "chunk"}},
    {"native_quality_finish", {"jobId"}},
    {"native_quality_metadata", {"request"}},
    {"native_color_profile_rr22", {"saved"}},
    {"native_color_upload_begin", {"jobId", "bytes"}},
    {"native_color_upload_chunk", {"jobId", "offset", "chunk"}},
    {"native_color_upload_abort", {"jobId"}},
    {"native_color_upload_finish", {"jobId"}},
    {"native_color_policy_g136", {"request", "jobId"}},
    {"native_manual_color_g140", {"request", "jobId"}},
    {"native_palette_remap", {"request"}},
    {"native_project_colors_g169", {"request", "stepLabel"}},
    {"native_project_tiles_g151", {"request"}},
    {"native_cutter_plan", {"request"}},
    {"native_svg_decimal_inspect", {"request"}},
    {"native_filled_cancel", {"jobId"}},
    {"native_clearance", {"pairs"}},
    {"native_layout_inspect", {"request"}},
    {"native_drop_begin", {"request"}},
    {"native_drop_query", {"handle", "identity", "query"}},
    {"native_drop_release", {"handle", "identity"}},
    {"native_drop_clear", {}},
    {"native_smart_repair_begin", {"request"}},
    {"native_smart_repair_chunk", {"handle", "identity", "channel", "offset", "chunk"}},
    {"native_smart_repair_binary", {}, true},
    {"native_smart_repair_prepare", {"handle", "identity"}},
    {"native_smart_repair_run", {"handle", "identity", "operation", "settings", "proposal", "identities"}},
    {"native_smart_repair_release", {"handle", "identity"}},
    {"native_smart_repair_stats", {}},
    {"native_drop_stats", {}},
    {"native_drop_validate", {"request"}},
    {"native_edit_begin", {"request"}},
    {"native_edit_check", {"handle", "identity", "changes"}},
    {"native_edit_release", {"handle", "identity"}},
    {"native_edit_clear", {}},
    {"native_edit_stats", {}},
    {"native_manual_preserve", {"request"}},
    {"native_radius_run", {"request"}},
    {"native_even_plan", {"request"}},
    {"native_manual_workflow", {"request"}},
    {"native_palette_nearest", {"request"}},
    {"native_text_composition_g135", {"request", "jobId"}},
    {"native_text_preservation_g137", {"request", "jobId"}},
    {"native_project_generation_g143", {"request", "stepLabel"}},
    {"native_project_glyph_g165", {"request", "stepLabel"}},
    {"native_project_image_g160", {"request", "stepLabel"}},
    {"native_project_move_g141", {"request", "stepLabel"}},
    {"native_project_enable_g158", {"request", "stepLabel"}},
    {"native_project_sizes_g157", {"request", "stepLabel"}},
    {"native_project_stones_g154", {"request", "stepLabel"}},
    {"native_project_repair_g153", {"request", "stepLabel"}},
    {"native_editor_actions_g134", {"request", "jobId"}},
    {"native_text_frame", {"jobId", "request"}},
    {"native_style_plan", {"jobId", "request"}},
    {"native_style_rank", {"jobId", "request"}},
    {"native_fit_assess", {"jobId", "request"}},
    {"native_glyph_study", {"jobId", "request"}},
    {"native_typography_refine", {"jobId", "request"}},
    {"native_stroke_generate", {"jobId", "request"}},
    {"native_local_detail_begin", {"jobId", "request"}},
    {"native_local_detail_chunk", {"jobId", "offset", "chunk"}},
    {"library_list_v1", {}},
    {"library_restore_trash_v1", {"itemId", "deletedAt"}},
    {"library_purge_trash_v1", {"itemId", "itemIds", "deletedAt"}},
    {"library_edit_meta_v1", {"itemId", "name", "folder", "favorite"}},
    {"library_duplicate_v1", {"itemId"}},
    {"library_trash_v1", {"itemId"}},
    {"library_thumbnail_v1", {"itemId"}},
    {"library_open_project_v1", {"itemId", "replacing"}},
    {"library_use_artwork_v1", {"itemId", "sourceOrigin", "expectedSha256"}},
    {"library_export_portable_v1", {"itemId"}},
    {"library_verify_integrity_v1", {"repair"}},
    {"library_quarantine_list_v1", {}},
    {"library_quarantine_restore_v1", {"hash", "kind"}},
    {"library_save_session_v1", {"session", "expectedRevision", "name", "folder", "targetItemId", "mode"}},
    {"library_save_ordinary_v1", {}, true},
    {"library_import_files_v1", {"kind", "folder"}},
    {"library_import_folder_v1", {"folder"}},
    {"library_backup_export_v1", {}},
    {"library_backup_restore_v1", {}},
    {"collection_catalog_v1", {}},
    {"native_portrait_generate", {"jobId", "request"}},
    {"native_project_portrait_g258", {"request", "stepLabel"}},
    {"portrait_package_status", {}},
    {"portrait_package_import", {}},
    {"portrait_package_download", {}},
    {"portrait_package_download_cancel", {}},
    {"collection_cancel_v1", {"jobId"}},
    {"collection_cache_remove_v1", {"itemId"}},
    {"collection_thumbnail_v1", {"item", "qualifiedPreview"}},
    {"collection_download_v1", {"item", "jobId"}},
    {"native_local_detail_finish", {"jobId"}},
    {"native_local_detail_abort", {"jobId"}},
    {"native_unified_catalog", {}},
    {"native_unified_preview", {"request"}},
    {"native_unified_cancel", {"token"}},
    {"native_unified_apply", {"token", "exportCutterCT01", "stepLabel"}},
    {"native_unified_adopt_generated", {"documentText", "studioPreview", "studioDigest"}},
    {"update_check41", {}},
    {"update_install41", {"expectedVersion"}},
    {"update_restart41", {}},
    {"update_cancel41", {}},
    {"update_version41", {}},
    {"update_history41", {}},
    {"update_settings41", {}},
    {"update_set_settings41", {"settings"}},
};

// Looks up each row of the real table in kDeclaredKeys, then compares sizes to catch the opposite
// case, an entry whose command is gone.
TEST(CommandTable, EveryRegisteredCommandDeclaresItsKeys) {
    auto table = build_command_table();
    ASSERT_TRUE(table.has_value()) << table.error();
    for (const CommandRow& row : (*table)->rows()) {
        const auto* declared = std::find_if(std::begin(kDeclaredKeys), std::end(kDeclaredKeys),
                                            [&](const DeclaredKeys& d) { return d.name == row.name; });
        // Must be fatal, since declared is a past-the-end pointer when nothing matched and the
        // next lines read through it. It ends the test at the first unlisted row, so further
        // unlisted rows show up only after that one is added.
        ASSERT_NE(declared, std::end(kDeclaredKeys)) << row.name << " is registered without its keys listed here";
        EXPECT_EQ(row.keys, declared->keys) << row.name;
        EXPECT_EQ(row.raw_body, declared->raw_body) << row.name;
        // A raw body carries its parameters in headers: such a command declares no keys.
        if (row.raw_body) {
            EXPECT_TRUE(row.keys.empty()) << row.name;
        }
    }
    // The loop has shown that every row has an entry, so a larger list means a stale or repeated
    // entry.
    EXPECT_EQ((*table)->rows().size(), std::size(kDeclaredKeys));
}

// The first key that fails to read answers the reader's text and the body never runs.
TEST(CommandDeclaration, ReadsKeysInDeclaredOrderAndStopsAtTheFirstFailure) {
    // The three fields cover the ways a key can be bound: a required number, an optional string,
    // and a number whose reader is named explicitly.
    struct Args {
        std::uint64_t job_id = 0;
        std::optional<std::string> label;
        std::uint64_t offset = 0;
    };
    // Static storage lets the body count its runs although its lambda captures nothing. The count
    // outlives a single case, which is why the loop resets it.
    static std::atomic<int> bodies{0};
    // The first two keys bind a member without naming a reader; the expected texts show them read
    // as a u64 and as a string. offset has the same C++ type as job_id, so its different reader,
    // usize, has to be given through arg_by.
    CommandRow row = declare_command<Args>(
        {.name = "test_declared", .mode = CommandMode::sync, .owner = Subsystem::shell},
        {arg<&Args::job_id>("jobId"), arg<&Args::label>("label"), arg_by<&Args::offset, &ArgReader::usize>("offset")},
        [](CommandContext& context, const Args& args) {
            ++bodies;
            // The "-" stands in for an empty label, so the reply shows whether the body received a
            // value.
            context.reply.ok(nlohmann::json{{"jobId", args.job_id}, {"label", args.label.value_or("-")},
                                            {"offset", args.offset}});
        });
    EXPECT_EQ(row.keys, (std::vector<std::string>{"jobId", "label", "offset"}));
    struct Case {
        const char* args;
        bool ok;
        const char* text;
    };
    // Absent and null labels both leave the optional empty, so the first two cases give the same
    // reply. The last two prove the early stop: with jobId "7" and offset "x" both of the wrong
    // type, only jobId is named, and with label 5 the missing offset is not mentioned.
    const Case cases[] = {
        {R"({"jobId":7,"offset":3})", true, R"({"jobId":7,"label":"-","offset":3})"},
        {R"({"jobId":7,"label":null,"offset":3})", true, R"({"jobId":7,"label":"-","offset":3})"},
        {R"({"jobId":7,"label":"a","offset":3})", true, R"({"jobId":7,"label":"a","offset":3})"},
        {R"({"offset":3})", false,
         "invalid args `jobId` for command `test_declared`: command test_declared missing required key jobId"},
        {R"({"jobId":"7","offset":"x"})", false,
         "invalid args `jobId` for command `test_declared`: invalid type: string \"7\", expected u64"},
        {R"({"jobId":7,"label":5})", false,
         "invalid args `label` for command `test_declared`: invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        bodies = 0;
        CommandContext context;
        context.name = "test_declared";
        context.payload = std::make_shared<const nlohmann::json>(nlohmann::json::parse(c.args));
        bool ok = false;
        std::string text;
        // The reply hands its outcome to this callback, which copies it into the locals of this
        // round. The body is called directly on this thread with no dispatcher in between, so
        // nothing has to wait before the checks.
        context.reply = CommandReply("test_declared", [&](bool answer_ok, std::string answer_text, const AnswerLeft&) {
            ok = answer_ok;
            text = std::move(answer_text);
        });
        row.body(context);
        EXPECT_EQ(ok, c.ok) << c.args;
        EXPECT_EQ(text, c.text) << c.args;
        // The error text alone would not show that the body was skipped; the counter does.
        EXPECT_EQ(bodies.load(), c.ok ? 1 : 0) << c.args;
    }
}

// Each refused row differs from an acceptable one in one respect, so that respect must be the
// cause. Pick_file and pick-file have the same nine characters in length as the accepted name,
// which leaves the capital and the hyphen as the reason.
TEST(CommandTable, RefusesBadNamesAndRepeats) {
    CommandTable table;
    auto body = [](CommandContext& c) { c.reply.ok_null(); };
    // Designated initializers must follow the order in which CommandRow declares its members, so a
    // new field has to be written in its proper place in these rows.
    EXPECT_TRUE(table.add(CommandRow{.name = "pick_file", .mode = CommandMode::async, .owner = Subsystem::shell, .keys = {"kind"}, .body = body}));
    // Differs from the first row by having no keys, and is still refused: the name alone makes it
    // a repeat.
    EXPECT_FALSE(table.add(CommandRow{.name = "pick_file", .mode = CommandMode::async, .owner = Subsystem::shell, .body = body}));
    // Eight characters, one fewer than the shortest listed name; the 35 letters below are one more
    // than the longest.
    EXPECT_FALSE(table.add(CommandRow{.name = "pick_fil", .mode = CommandMode::sync, .owner = Subsystem::shell, .body = body}));
    EXPECT_FALSE(table.add(CommandRow{.name = "Pick_file", .mode = CommandMode::sync, .owner = Subsystem::shell, .body = body}));
    EXPECT_FALSE(table.add(CommandRow{.name = std::string(35, 'a'), .mode = CommandMode::sync, .owner = Subsystem::shell, .body = body}));
    EXPECT_FALSE(table.add(CommandRow{.name = "pick-file", .mode = CommandMode::sync, .owner = Subsystem::shell, .body = body}));
    EXPECT_FALSE(table.add(CommandRow{.name = "no_body_here", .mode = CommandMode::sync, .owner = Subsystem::shell, .body = nullptr}));
    // Still one row, so a refused add leaves nothing behind in the table.
    EXPECT_EQ(table.rows().size(), 1u);
}

// GoogleTest constructs a new fixture for every test, so each one starts with its own registry and
// no state carries over. The startup states are registered in the constructor, before a test body
// can hand the registry to a dispatcher.
struct DispatcherFixture : ::testing::Test {
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    DispatcherFixture() { register_startup_states(*states); }
};

// The two rows have the shortest and the longest listed name lengths, 9 and 34, and most of the
// probes are near misses around them: one letter in another case, a trailing space, one character
// cut off or added.
TEST_F(DispatcherFixture, UnknownNamesAnswerNotFound) {
    auto table = std::make_shared<CommandTable>();
    auto ok = [](CommandContext& c) { c.reply.ok_null(); };
    ASSERT_TRUE(table->add(CommandRow{.name = "save_file", .mode = CommandMode::async, .owner = Subsystem::shell, .raw_body = true, .body = ok}));
    ASSERT_TRUE(table->add(CommandRow{.name = "native_source_upload_preview_chunk", .mode = CommandMode::sync, .owner = Subsystem::artwork, .body = ok}));
    CommandDispatcher dispatcher(table, states);
    const std::string names[] = {
        "save_filE",
        "Save_file",
        "save_file ",
        "save_fil",
        std::string(33, 'a'),
        std::string(35, 'a'),
        "native_source_upload_preview_chun",
        "native_source_upload_preview_chunks",
        "",
        "nope",
    };
    for (const std::string& name : names) {
        auto answer = call_and_wait(dispatcher, json_call(name, "{}"));
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.text, "Command " + name + " not found");
        // The call is made afresh and sent straight to the dispatcher, to see what the caller gets
        // back: false, with the answer function not called and the name still in place. A caller
        // can therefore go on to handle the call itself.
        CommandCall call = json_call(name, "{}");
        CommandAnswerFn answer_fn = [](CommandAnswer) { ADD_FAILURE() << "an unknown name is not answered"; };
        EXPECT_FALSE(dispatcher.dispatch_command(call, answer_fn));
        EXPECT_EQ(call.name, name) << "an unhandled call is left untouched";
    }
    // Counter-check that the near misses failed because of their names and not because these rows
    // cannot be reached. The bodies read no input, so a JSON call is enough even for the row
    // marked raw_body.
    EXPECT_TRUE(call_and_wait(dispatcher, json_call("save_file", "{}")).ok);
    EXPECT_TRUE(call_and_wait(dispatcher, json_call("native_source_upload_preview_chunk", "{}")).ok);
    // A name that is not UTF-8 is echoed as text: each invalid byte one U+FFFD.
    EXPECT_EQ(call_and_wait(dispatcher, json_call("\xFF\xFE", "{}")).text, "Command \xEF\xBF\xBD\xEF\xBF\xBD not found");
}

// Proves that an async body runs apart from the dispatch call by holding it back until that call
// has returned. If dispatch ran the body inline, the wait inside it would never end and the test
// would hang.
TEST_F(DispatcherFixture, AsyncMissingKeyIsAnsweredFromTheTaskAfterDispatchReturned) {
    auto table = std::make_shared<CommandTable>();
    std::promise<void> dispatched;
    // A shared_future can be copied along with the lambda that captures it, which a plain future
    // cannot.
    auto dispatched_future = dispatched.get_future().share();
    // Atomic because the task's thread writes it and the test's thread reads it.
    std::atomic<std::thread::id> body_thread{};
    ASSERT_TRUE(table->add(CommandRow{.name = "native_bounds_finish", .mode = CommandMode::async, .owner = Subsystem::artwork, .keys = {"jobId"}, .body = [&, dispatched_future](CommandContext& context) {
                                dispatched_future.wait();  // the dispatch call has returned by now
                                body_thread = std::this_thread::get_id();
                                ArgReader args(context.name, context.payload);
                                auto job_id = args.u64("jobId");
                                if (!job_id) return context.reply.fail(job_id.error());
                                ADD_FAILURE() << "the body must not run past a missing key";
                                context.reply.ok_null();
                            }}));
    CommandDispatcher dispatcher(table, states, DispatcherOptions{2, 2, {}});
    std::promise<CommandAnswer> answered;
    // Key names are case-sensitive: the payload has jobid with a usable value, but the body asks
    // for jobId and finds it missing.
    CommandCall call = json_call("native_bounds_finish", R"({"jobid":5})");
    CommandAnswerFn answer = [&](CommandAnswer a) { answered.set_value(std::move(a)); };
    EXPECT_TRUE(dispatcher.dispatch_command(call, answer));
    // Releases the waiting body, so it has to come after dispatch_command and before the wait for
    // the answer.
    dispatched.set_value();
    auto future = answered.get_future();
    // The time limit turns a lost answer into a failure, and because the assertion is fatal, get()
    // below is not left blocking on it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    CommandAnswer reply = future.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text,
              "invalid args `jobId` for command `native_bounds_finish`: command native_bounds_finish missing required "
              "key jobId");
    EXPECT_NE(body_thread.load(), std::this_thread::get_id());
}

// The counterpart of the async test: the answer must arrive on the calling thread and already be
// there when dispatch_command returns, so nothing here waits.
TEST_F(DispatcherFixture, SyncCommandAnswersBeforeDispatchReturns) {
    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add(CommandRow{.name = "native_edit_stats", .mode = CommandMode::sync, .owner = Subsystem::editing, .body = [](CommandContext& context) { context.reply.ok_json_text("{\"a\":1}"); }}));
    CommandDispatcher dispatcher(table, states);
    std::optional<CommandAnswer> got;
    const auto caller = std::this_thread::get_id();
    CommandCall call = json_call("native_edit_stats", "");
    // Capturing locals by reference is enough because the answer comes while dispatch_command is
    // still on the stack.
    CommandAnswerFn answer = [&](CommandAnswer a) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        got = std::move(a);
    };
    EXPECT_TRUE(dispatcher.dispatch_command(call, answer));
    // Fatal, because the following lines read through the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, "{\"a\":1}");
}

// Covers the ways a body can end: answering twice, throwing, staying silent, answering later from
// another pool, and not being reached because the payload is malformed. Each call must still
// produce one answer.
TEST_F(DispatcherFixture, EveryCommandAnswersExactlyOnce) {
    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add(CommandRow{.name = "native_drop_clear", .mode = CommandMode::sync, .owner = Subsystem::editing, .body = [](CommandContext& c) {
                                c.reply.ok_null();
                                c.reply.fail("second");
                            }}));
    // The exception must not escape the dispatcher. Its message, "fault", does not reach the
    // caller, who gets the same text as for a body that simply returns without answering.
    ASSERT_TRUE(table->add(CommandRow{.name = "native_edit_clear", .mode = CommandMode::sync, .owner = Subsystem::editing, .body = [](CommandContext&) { throw std::runtime_error("fault"); }}));
    ASSERT_TRUE(table->add(CommandRow{.name = "native_drop_stats", .mode = CommandMode::async, .owner = Subsystem::editing, .body = [](CommandContext&) {}}));
    ASSERT_TRUE(table->add(CommandRow{.name = "native_drop_begin", .mode = CommandMode::async, .owner = Subsystem::editing, .body = [](CommandContext& c) {
                                // Heavy work on the blocking pool carries the reply.
                                c.blocking->post([reply = c.reply] { reply.ok_json_text("42"); });
                            }}));
    ASSERT_TRUE(table->add(CommandRow{.name = "native_edit_begin", .mode = CommandMode::async, .owner = Subsystem::editing, .body = [](CommandContext& c) {
                                c.reply.ok(nlohmann::json::object());
                            }}));
    CommandDispatcher dispatcher(table, states);
    auto first = call_and_wait(dispatcher, json_call("native_drop_clear", "{}"));
    EXPECT_TRUE(first.ok);
    // The first answer stands and the later fail("second") is dropped.
    EXPECT_EQ(first.text, "null");
    auto thrown = call_and_wait(dispatcher, json_call("native_edit_clear", "{}"));
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.text, "Command native_edit_clear ended without a reply");
    auto silent = call_and_wait(dispatcher, json_call("native_drop_stats", "{}"));
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(silent.text, "Command native_drop_stats ended without a reply");
    auto blocking = call_and_wait(dispatcher, json_call("native_drop_begin", "{}"));
    EXPECT_TRUE(blocking.ok);
    EXPECT_EQ(blocking.text, "42");
    // The object is cut off after the colon. The body would have answered with an empty object, so
    // the error shows that the payload is parsed and refused ahead of it.
    auto bad_json = call_and_wait(dispatcher, json_call("native_edit_begin", "{\"a\":"));
    EXPECT_FALSE(bad_json.ok);
    // rfind with position 0 can only match at the start, which makes this a prefix test. The
    // parser's own description after the prefix is left open.
    EXPECT_EQ(bad_json.text.rfind("invalid JSON payload for command `native_edit_begin`: ", 0), 0u) << bad_json.text;
}

// Uses the real table, so the command's own declaration does the reading. A bytes payload has no
// keys to look up, so the first declared key, jobId, fails with a text of its own, distinct from
// the one for a missing key.
TEST_F(DispatcherFixture, KeyReadingCommandWithRawBodyFailsItsFirstKey) {
    auto table = build_command_table();
    ASSERT_TRUE(table);
    CommandDispatcher dispatcher(*table, states);
    auto answer = call_and_wait(dispatcher, raw_call("native_source_upload_abort", "abc", {}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              "invalid args `jobId` for command `native_source_upload_abort`: command native_source_upload_abort "
              "expected a value for key jobId but the IPC call used a bytes payload");
}

// Argument bodies are read with compact byte arrays: a pixel buffer reaches the body as one binary
// value and reads like the array it was sent as.
TEST_F(DispatcherFixture, LongByteArraysReachTheBodyCompact) {
    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add(CommandRow{.name = "native_drop_begin", .mode = CommandMode::async, .owner = Subsystem::editing, .keys = {"rgba"}, .body = [](CommandContext& c) {
                                // A const JSON object must already contain the key given to
                                // operator[]; both payloads below that parse do contain rgba. The
                                // test for binary comes before any reading, so its failure text
                                // tells an ordinary array apart from a compact one.
                                if (!(*c.payload)["rgba"].is_binary()) return c.reply.fail("not compact");
                                ArgReader args(c.name, c.payload);
                                // Reads the binary value through the byte sequence reader, so the
                                // size in the reply is the number of elements sent, not the length
                                // of their text.
                                auto rgba = args.record("rgba", read_u8_sequence);
                                if (!rgba) return c.reply.fail(rgba.error());
                                c.reply.ok(nlohmann::json(rgba->size()));
                            }}));
    CommandDispatcher dispatcher(table, states);
    std::string bytes;
    // Produces 0,1,2 and so on up to 255, then starts again at 0, until there are 5000 values. All
    // of them fit a byte, and only the first goes without a comma in front.
    for (int i = 0; i < 5000; ++i) bytes += (i ? "," : "") + std::to_string(i % 256);
    auto answer = call_and_wait(dispatcher, json_call("native_drop_begin", R"({"rgba": [)" + bytes + "]}"));
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "5000");
    // One extra element, 256, does not fit a byte, so the whole array stays an ordinary JSON
    // array. It is still valid JSON, which is why the refusal comes from the body and not from the
    // parser.
    auto refused = call_and_wait(dispatcher, json_call("native_drop_begin", R"({"rgba": [)" + bytes + ",256]}"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "not compact");
    // A trailing comma must still be a syntax error with an exact position, however long the array
    // before it. The opening text takes 10 columns, the numbers follow, then the comma, so the
    // closing bracket that is reported stands at the length of the numbers plus 12. Here the
    // numbers take 17799 characters, 12800 digits and 4999 commas, which gives column 17811.
    auto broken = call_and_wait(dispatcher, json_call("native_drop_begin", R"({"rgba": [)" + bytes + ",]}"));
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.text, "invalid JSON payload for command `native_drop_begin`: expected value at line 1 column " +
                               std::to_string(bytes.size() + 12));
}

}  // namespace
}  // namespace corv
