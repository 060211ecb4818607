/*
 * Checks the path from a command name to its answer: a row accepted by CommandTable, a lookup by
 * CommandDispatcher, a body run on the caller's thread or in a task, and a reply. The first tests
 * compare the built table with kExpectedCommands and probe what add accepts. The dispatcher tests
 * then share the fixture's way of preparing states, and fill or build their table before the
 * dispatcher is made. Calls go through call_and_wait, which also catches a second answer, or
 * straight to dispatch_command where the moment of return matters. Error sentences are compared as
 * literal text, so rewording one breaks a test here.
 */
#include "shell/command_dispatch.hpp"

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/command_args.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/expected_commands.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using testing::call_and_wait;
using testing::json_call;
using testing::kExpectedCommands;
using testing::raw_call;

TEST(CommandTableData, TheListHasTheShapeTheHostPromises) {
    std::set<std::string_view> names;
    std::set<std::size_t> lengths;
    int async = 0;
    for (const auto& command : kExpectedCommands) {
        // insert reports false for a name already in the set, so a repeat is named here, while the
        // size check below would only show that the total is off.
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        lengths.insert(command.name.size());
        async += command.async ? 1 : 0;
    }
    EXPECT_EQ(names.size(), 148u);
    EXPECT_EQ(async, 99);
    EXPECT_EQ(148 - async, 49);
    // Only which lengths occur is compared, not how often: 9, 13 to 30, 32 and 34 make 21 distinct
    // values. A new name of 31 characters fails here, while one of 20 characters changes only the
    // counts above.
    std::set<std::size_t> expected_lengths{9, 32, 34};
    for (std::size_t n = 13; n <= 30; ++n) expected_lengths.insert(n);
    EXPECT_EQ(lengths, expected_lengths);
}

TEST(CommandTable, RegisteredRowsMatchTheListAndAreCounted) {
    auto table = build_command_table();
    ASSERT_TRUE(table.has_value()) << table.error();
    std::size_t registered = 0;
    for (const auto& expected : kExpectedCommands) {
        const CommandRow* row = (*table)->find(expected.name);
        // A listed command may be absent from the table; it is skipped, not failed. Since
        // registered counts only rows found through the list, a table of 6 rows with 5 listed
        // names gives 6 against 5 below and exposes the unlisted row.
        if (row == nullptr) continue;
        ++registered;
        EXPECT_EQ(row->mode == CommandMode::async, expected.async) << expected.name;
        EXPECT_EQ(row->owner, expected.owner) << expected.name;
    }
    // Every row of the table is one of the listed commands.
    EXPECT_EQ((*table)->rows().size(), registered);
    RecordProperty("registered_commands", static_cast<int>(registered));
    std::printf("registered %zu of %zu commands\n", registered, kExpectedCommands.size());
    EXPECT_GE(registered, 5u);
}

// Each refused row breaks one rule. The repeat has other keys and states than the first row, so
// the name alone makes it a repeat. "pick_fil" has 8 characters, one less than the accepted
// "pick_file", and 35 is one more than the longest listed name. A capital, a hyphen and a null
// body are refused as well. The final size of 1 shows that a refused row leaves nothing behind.
TEST(CommandTable, RefusesBadNamesAndRepeats) {
    CommandTable table;
    auto body = [](CommandContext& c) { c.reply.ok_null(); };
    EXPECT_TRUE(table.add({"pick_file", CommandMode::async, {"kind"}, false, {"state"}, 1, body}));
    EXPECT_FALSE(table.add({"pick_file", CommandMode::async, {}, false, {}, 1, body}));
    EXPECT_FALSE(table.add({"pick_fil", CommandMode::sync, {}, false, {}, 1, body}));
    EXPECT_FALSE(table.add({"Pick_file", CommandMode::sync, {}, false, {}, 1, body}));
    EXPECT_FALSE(table.add({std::string(35, 'a'), CommandMode::sync, {}, false, {}, 1, body}));
    EXPECT_FALSE(table.add({"pick-file", CommandMode::sync, {}, false, {}, 1, body}));
    EXPECT_FALSE(table.add({"no_body_here", CommandMode::sync, {}, false, {}, 1, nullptr}));
    EXPECT_EQ(table.rows().size(), 1u);
}

// GoogleTest builds a new fixture for each test, so no test sees states changed by another. The
// registry is created by its member initializer before the constructor body fills it, and is ready
// when a test makes its dispatcher.
struct DispatcherFixture : ::testing::Test {
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    DispatcherFixture() { register_startup_states(*states); }
};

TEST_F(DispatcherFixture, UnknownNamesAnswerNotFound) {
    auto table = std::make_shared<CommandTable>();
    auto ok = [](CommandContext& c) { c.reply.ok_null(); };
    ASSERT_TRUE(table->add({"save_file", CommandMode::async, {}, true, {}, 1, ok}));
    // This name has 34 characters and "save_file" has 9, so the two rows sit at both ends of the
    // accepted lengths. The near misses below differ in case, by a trailing space, or by one
    // character more or less, such as 33 and 35.
    ASSERT_TRUE(table->add({"native_source_upload_preview_chunk", CommandMode::sync, {}, false, {}, 5, ok}));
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
        // The same name goes in again by the other entrance. call answers an unknown name itself,
        // while dispatch_command only returns false and leaves both the answer and the call to its
        // caller, which is why the name must still be readable afterwards.
        CommandCall call = json_call(name, "{}");
        CommandAnswerFn answer_fn = [](CommandAnswer) { ADD_FAILURE() << "an unknown name is not answered"; };
        EXPECT_FALSE(dispatcher.dispatch_command(call, answer_fn));
        EXPECT_EQ(call.name, name) << "an unhandled call is left untouched";
    }
    // Both exact names still answer on the same dispatcher, so the refusals above came from the
    // spelling and not from the rows.
    EXPECT_TRUE(call_and_wait(dispatcher, json_call("save_file", "{}")).ok);
    EXPECT_TRUE(call_and_wait(dispatcher, json_call("native_source_upload_preview_chunk", "{}")).ok);
    // A name that is not UTF-8 is echoed as text: each invalid byte one U+FFFD.
    EXPECT_EQ(call_and_wait(dispatcher, json_call("\xFF\xFE", "{}")).text, "Command \xEF\xBF\xBD\xEF\xBF\xBD not found");
}

TEST_F(DispatcherFixture, AsyncMissingKeyIsAnsweredFromTheTaskAfterDispatchReturned) {
    auto table = std::make_shared<CommandTable>();
    std::promise<void> dispatched;
    // A shared future can be copied, so the lambda that captures it by value stays copyable too.
    auto dispatched_future = dispatched.get_future().share();
    std::atomic<std::thread::id> body_thread{};
    ASSERT_TRUE(table->add({"native_bounds_finish", CommandMode::async, {"jobId"}, false, {"state", "uploads"}, 5,
                            [&, dispatched_future](CommandContext& context) {
                                // If the body ran inside dispatch_command, this wait would never
                                // end, because the promise is set only after that call returns.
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
    // The key is sent as "jobid" while the body reads "jobId": keys are matched by case, so this
    // counts as missing.
    CommandCall call = json_call("native_bounds_finish", R"({"jobid":5})");
    CommandAnswerFn answer = [&](CommandAnswer a) { answered.set_value(std::move(a)); };
    EXPECT_TRUE(dispatcher.dispatch_command(call, answer));
    dispatched.set_value();
    // The answer may already have been set from the task by now; the promise keeps it, so taking
    // the future late loses nothing.
    auto future = answered.get_future();
    // The time limit turns a lost answer into a failed test instead of a hanging one.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    CommandAnswer reply = future.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text,
              "invalid args `jobId` for command `native_bounds_finish`: command native_bounds_finish missing required "
              "key jobId");
    EXPECT_NE(body_thread.load(), std::this_thread::get_id());
}

TEST_F(DispatcherFixture, SyncCommandAnswersBeforeDispatchReturns) {
    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add({"native_edit_stats", CommandMode::sync, {}, false, {"state"}, 19,
                            [](CommandContext& context) { context.reply.ok_json_text("{\"a\":1}"); }}));
    CommandDispatcher dispatcher(table, states);
    std::optional<CommandAnswer> got;
    const auto caller = std::this_thread::get_id();
    // An empty body is accepted for a JSON call whose command reads no keys.
    CommandCall call = json_call("native_edit_stats", "");
    // Plain locals captured by reference are enough, since the answer runs on this thread before
    // dispatch_command returns.
    CommandAnswerFn answer = [&](CommandAnswer a) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        got = std::move(a);
    };
    EXPECT_TRUE(dispatcher.dispatch_command(call, answer));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, "{\"a\":1}");
}

TEST_F(DispatcherFixture, EveryCommandAnswersExactlyOnce) {
    auto table = std::make_shared<CommandTable>();
    ASSERT_TRUE(table->add({"native_drop_clear", CommandMode::sync, {}, false, {}, 19, [](CommandContext& c) {
                                c.reply.ok_null();
                                // The first answer wins: the caller sees "null", and this failure
                                // is dropped without reaching the answer function.
                                c.reply.fail("second");
                            }}));
    // The exception's own text does not reach the caller; the fixed sentence for a command without
    // a reply does.
    ASSERT_TRUE(table->add({"native_edit_clear", CommandMode::sync, {}, false, {}, 19,
                            [](CommandContext&) { throw std::runtime_error("fault"); }}));
    ASSERT_TRUE(table->add({"native_drop_stats", CommandMode::async, {}, false, {}, 19, [](CommandContext&) {}}));
    ASSERT_TRUE(table->add({"native_drop_begin", CommandMode::async, {}, false, {}, 19, [](CommandContext& c) {
                                // Heavy work on the blocking pool carries the reply.
                                c.blocking->post([reply = c.reply] { reply.ok_json_text("42"); });
                            }}));
    ASSERT_TRUE(table->add({"native_edit_begin", CommandMode::async, {}, false, {}, 19, [](CommandContext& c) {
                                c.reply.ok(nlohmann::json::object());
                            }}));
    CommandDispatcher dispatcher(table, states);
    auto first = call_and_wait(dispatcher, json_call("native_drop_clear", "{}"));
    EXPECT_TRUE(first.ok);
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
    // The body would answer with an object, so a failure here shows that the payload is parsed
    // before the body's answer can go out. Only the prefix is compared, using rfind at position 0,
    // which leaves the parser's detail free.
    auto bad_json = call_and_wait(dispatcher, json_call("native_edit_begin", "{\"a\":"));
    EXPECT_FALSE(bad_json.ok);
    EXPECT_EQ(bad_json.text.rfind("invalid JSON payload for command `native_edit_begin`: ", 0), 0u) << bad_json.text;
}

TEST_F(DispatcherFixture, KeyReadingCommandWithRawBodyFailsItsFirstKey) {
    // The real table is used here, so this test also needs native_source_upload_abort to be
    // registered and to read jobId before any other key.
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
    ASSERT_TRUE(table->add({"native_drop_begin", CommandMode::async, {"rgba"}, false, {}, 19, [](CommandContext& c) {
                                // Checks the stored form first, because the sequence reader below
                                // is meant to give the same bytes whichever way they were sent.
                                if (!(*c.payload)["rgba"].is_binary()) return c.reply.fail("not compact");
                                ArgReader args(c.name, c.payload);
                                auto rgba = args.record("rgba", read_u8_sequence);
                                if (!rgba) return c.reply.fail(rgba.error());
                                c.reply.ok(nlohmann::json(rgba->size()));
                            }}));
    CommandDispatcher dispatcher(table, states);
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += (i ? "," : "") + std::to_string(i % 256);
    auto answer = call_and_wait(dispatcher, json_call("native_drop_begin", R"({"rgba": [)" + bytes + "]}"));
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "5000");
    // A single 256 does not fit a byte, so the whole array stays an ordinary JSON array and the
    // body refuses it.
    auto refused = call_and_wait(dispatcher, json_call("native_drop_begin", R"({"rgba": [)" + bytes + ",256]}"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "not compact");
    auto broken = call_and_wait(dispatcher, json_call("native_drop_begin", R"({"rgba": [)" + bytes + ",]}"));
    EXPECT_FALSE(broken.ok);
    // The text before the numbers, from the brace to the bracket, takes 10 columns. With n
    // characters of numbers the stray comma stands at n + 11 and the closing bracket, where a
    // value was expected, at n + 12. Here n is 17799, which gives column 17811.
    EXPECT_EQ(broken.text, "invalid JSON payload for command `native_drop_begin`: expected value at line 1 column " +
                               std::to_string(bytes.size() + 12));
}

}  // namespace
}  // namespace corv
