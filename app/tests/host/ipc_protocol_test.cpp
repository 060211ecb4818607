/*
 * Follows a command request through the host's channel as plain calls: the path gives a command
 * name, content type, body and headers give a CommandCall, and a CommandAnswer becomes the
 * HttpAnswer the page receives. The later tests compare the script text the host puts into a page.
 * No step needs a running view or a server, so expected values are exact strings and status codes.
 * Where a name is echoed in a failure, the answer is parsed again to show that it is still JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "host/ipc_protocol.hpp"
#include "host/page_scripts.hpp"
#include "shell/command_dispatch.hpp"

namespace corv {
namespace {

TEST(IpcProtocol, CommandNameFromPath) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    // The name is what follows "/ipc/" after percent decoding, and it must be one non-empty
    // segment. Slashes are refused after decoding too: "a%2Fb" would turn into "a/b", so it gives
    // no name, just as the plain "/ipc/a/b" does. A malformed escape such as "%zz" refuses the
    // whole path, and the prefix is matched with its case, at the start of the path only.
    const std::vector<Case> cases{
        {"/ipc/native_project_read_g139", "native_project_read_g139"},
        {"/ipc/a%20b", "a b"},
        {"/ipc/", std::nullopt},
        {"/ipc", std::nullopt},
        {"/ipc/a/b", std::nullopt},
        {"/ipc/a%2Fb", std::nullopt},
        {"/ipc/%zz", std::nullopt},
        {"/IPC/x", std::nullopt},
        {"/assets/ipc/x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ipc_command_name(c.path), c.name) << c.path;
}

TEST(IpcProtocol, JsonAndRawBodies) {
    const std::vector<std::pair<std::string, std::string>> headers{
        {"X-QMS-Source-Job", "7"}, {"x-qms-source-offset", "0"}, {"X-Corvenstead-Bridge", "secret"}};

    // The content type is matched whatever its letter case. The two x-qms- headers arrive with
    // lowercased names and unchanged values, in the order sent, while the bridge header is not
    // handed on to the command.
    CommandCall raw = make_command_call("native_source_upload_binary", "Application/Octet-Stream", "\x01\x02", headers);
    EXPECT_TRUE(raw.raw_body);
    EXPECT_EQ(raw.body, "\x01\x02");
    EXPECT_EQ(raw.headers, (std::vector<std::pair<std::string, std::string>>{{"x-qms-source-job", "7"},
                                                                              {"x-qms-source-offset", "0"}}));

    CommandCall json = make_command_call("x", "application/json; charset=utf-8", "{\"a\":1}", {});
    EXPECT_FALSE(json.raw_body);
    EXPECT_EQ(json.body, "{\"a\":1}");

    // curl --data sends a form type; only octet-stream marks a raw body.
    EXPECT_FALSE(make_command_call("x", "application/x-www-form-urlencoded", "{}", {}).raw_body);
    EXPECT_EQ(make_command_call("x", "", "", {}).body, "{}") << "no body is an empty argument object";
    // An empty raw body stays empty: the "{}" that stands in for a missing body belongs to JSON
    // calls, and here it would add two bytes to the data.
    CommandCall empty_raw = make_command_call("x", "application/octet-stream", "", {});
    EXPECT_TRUE(empty_raw.raw_body);
    EXPECT_EQ(empty_raw.body, "");
}

TEST(IpcProtocol, Answers) {
    const HttpAnswer ok = ipc_answer({true, "{\"a\":[1,2]}"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "application/json");
    EXPECT_EQ(ok.body, "{\"a\":[1,2]}");
    const HttpAnswer failed = ipc_answer({false, "Command nope not found"});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, "\"Command nope not found\"");
    // A failure value travels as its own JSON, not as a string holding it.
    CommandAnswer value{false, R"({"code":"busy","message":"An update operation is already running."})"};
    // With this flag set the text is sent as it stands; without it, as for the failure above, the
    // text is quoted into a JSON string. The status is 400 either way.
    value.failure_value = true;
    const HttpAnswer object = ipc_answer(value);
    EXPECT_EQ(object.status, 400);
    EXPECT_EQ(object.content_type, "application/json");
    EXPECT_EQ(object.body, R"({"code":"busy","message":"An update operation is already running."})");
    EXPECT_EQ(json_string_literal("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\u0001é\"");
}

TEST(IpcProtocol, AnUnknownNameOfAnyBytesIsAnsweredAsValidJson) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string path;
        std::string echoed;  // the name as the failure text shows it
    };
    // The count of replacement characters depends on how the bytes fail: the cut sequence e2 82
    // gives one, but the surrogate ed a0 80 gives three and c0 af gives two. In the second case
    // the literal is split before "b" because a hex escape would otherwise take that letter as
    // another digit.
    const std::vector<Case> cases{
        {"/ipc/%ff%fe", fffd + fffd},
        {"/ipc/a%c3%a9b", "a\xC3\xA9" "b"},         // valid UTF-8 is kept
        {"/ipc/%e2%82", fffd},                         // a cut sequence is one replacement
        {"/ipc/%ed%a0%80x", fffd + fffd + fffd + "x"},  // an encoded surrogate is not text
        {"/ipc/%c0%af%22%0a", fffd + fffd + "\"\n"},
    };
    for (const Case& c : cases) {
        const auto name = ipc_command_name(c.path);
        ASSERT_TRUE(name) << c.path;
        const HttpAnswer answer = ipc_answer({false, command_not_found_text(*name)});
        EXPECT_EQ(answer.status, 400) << c.path;
        // Reading the body back proves more than a text comparison: the quote and newline decoded
        // from %22 and %0a must have been escaped for this to parse and give the name again.
        const auto read = read_json(answer.body);
        ASSERT_TRUE(read) << c.path << ": " << answer.body;
        ASSERT_TRUE(read->is_string()) << c.path;
        EXPECT_EQ(read->get<std::string>(), "Command " + c.echoed + " not found") << c.path;
    }
    // Whatever a failure text carries, the channel's literal stays valid JSON.
    EXPECT_EQ(json_string_literal("\xFF\xFE"), "\"" + fffd + fffd + "\"");
}

TEST(PageScripts, FlagsAndContextMenuAreExact) {
    EXPECT_EQ(kFeatureFlagScripts[0], "window.QMSNativeCoreG178=true;");
    EXPECT_EQ(kFeatureFlagScripts[4], "window.QMS70ZRedistributionAcceptance=true;");
    // Pins the script's length, so an edit that changes it fails here until the number is changed
    // too.
    EXPECT_EQ(kContextMenuScript.size(), 114u);
}

TEST(PageScripts, BridgeCarriesItsTokenAsAStringLiteral) {
    const std::string script = bridge_script("ab\"c", BlobBodies::read_into_bytes);
    // The quote inside the token must arrive escaped, or it would end the script's string early.
    EXPECT_NE(script.find("const token = \"ab\\\"c\";"), std::string::npos);
    EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
    EXPECT_NE(bridge_script("", BlobBodies::read_into_bytes).find("const token = \"\";"), std::string::npos);
    const std::string init = test_host_init_script();
    EXPECT_TRUE(init.starts_with("window.QMSNativeCoreG178=true;\n"));
    EXPECT_NE(init.find("CorvensteadHost"), std::string::npos);
    // The event name goes in as a string literal and the payload as bare JSON, so the page
    // receives an object. The && guard makes the script do nothing in a page that has not defined
    // the receiver.
    EXPECT_EQ(event_delivery_script("corvenstead-update-progress41", "{\"done\":1}"),
              "window.__corvensteadHostEmit&&window.__corvensteadHostEmit(\"corvenstead-update-progress41\",{\"done\":1});");
}

}  // namespace
}  // namespace corv
