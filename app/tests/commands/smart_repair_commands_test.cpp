// The Smart Repair session commands through the dispatcher: begin with its contract, limits and
// handle numbering, release, statistics, expiry, both upload transports, prepare and run.

#include "commands/smart_repair_commands.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "commands/command_fixture.hpp"
#include "repair/smart_repair_sessions.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::call_and_wait;
using testing::raw_call;

// The answer to a chunk, prepare or run whose handle is live but whose identity differs from the
// one given at begin. Release words that mismatch differently, and a handle that is gone answers
// "Unknown Smart Repair session".
constexpr const char* kStale = "Smart Repair session is stale, cancelled or expired. Analyze again.";

// The epoch and revision stay fixed, so a test makes a foreign identity by passing another nonce.
// A session answers only to the identity it was begun with, which is why the defaults serve both
// begin and the later commands.
json identity(const std::string& nonce = "n1", const std::string& project = "p") {
    return {{"projectId", project}, {"sourceEpoch", 1}, {"layoutRevision", 2}, {"nonce", nonce}};
}

// A null `image` leaves the key out altogether; a request that carries "image": null is a case of
// its own in BeginRefusals. Without an image there is nothing to upload, and the session can be
// prepared at once.
json repair_begin_request(json image = nullptr) {
    json request = {{"schema", 1},
                    {"algorithm", "smart-repair70w-session-v1"},
                    {"identity", identity()},
                    {"stones", json::array({{{"x", 10}, {"y", 10}}})},
                    {"options", {{"width", 100}, {"height", 100}}},
                    {"layers", json::array({{{"color", "#ff0000"}}})}};
    if (!image.is_null()) request["image"] = std::move(image);
    return request;
}

// Each helper builds one command's arguments and sends them through the dispatcher, so the tests
// see the answer texts a page would. A session goes from begin to the uploads of its mask and
// pixels, then prepare, then run, and release ends it at any stage. Handle and identity travel
// together on every command after begin, and `stats` shows what the registry counted.
struct SmartRepairCommands : testing::CommandFixture {
    CommandAnswer call_json(const std::string& name, const json& args) { return call(name, args.dump()); }
    CommandAnswer begin(const json& request) { return call_json("native_smart_repair_begin", {{"request", request}}); }
    // A refused begin is recorded as a test failure and gives 0. The handles in these tests count
    // from 1, so 0 names no session.
    std::uint64_t begin_handle(const json& request) {
        const auto answer = begin(request);
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text)["handle"].get<std::uint64_t>() : 0;
    }
    CommandAnswer release(std::uint64_t handle, const json& id = identity()) {
        return call_json("native_smart_repair_release", {{"handle", handle}, {"identity", id}});
    }
    // The check does not stop the test: after a refusal the parse meets plain text and throws,
    // which ends the test there.
    json stats() {
        const auto answer = call("native_smart_repair_stats", "{}");
        EXPECT_TRUE(answer.ok) << answer.text;
        return json::parse(answer.text);
    }
    CommandAnswer chunk(std::uint64_t handle, const std::string& channel, std::uint64_t offset,
                                 const std::string& text, const json& id = identity()) {
        return call_json("native_smart_repair_chunk",
                         {{"handle", handle}, {"identity", id}, {"channel", channel}, {"offset", offset}, {"chunk", text}});
    }
    // Encodes the bytes for the JSON transport, while `chunk` sends its text untouched, so
    // malformed or oversized base64 has to go through `chunk`.
    CommandAnswer piece(std::uint64_t handle, const std::string& channel, std::uint64_t offset,
                                 const std::vector<std::uint8_t>& bytes) {
        return chunk(handle, channel, offset, encode_base64(bytes));
    }
    // The raw transport: the body is the piece itself, and what the JSON command takes as
    // arguments comes in the headers.
    CommandAnswer binary(CommandHeaders headers, std::string body) {
        return call_and_wait(*dispatcher, raw_call("native_smart_repair_binary", std::move(body), std::move(headers)));
    }
    // All four headers in good form, the identity as JSON text. The refusal tests spoil or drop
    // one of them, so that the answer can be laid to that header alone.
    CommandHeaders raw_headers(std::uint64_t handle, std::uint64_t offset, const std::string& channel = "mask") {
        return {{"x-qms-repair-handle", std::to_string(handle)},
                {"x-qms-repair-offset", std::to_string(offset)},
                {"x-qms-repair-channel", channel},
                {"x-qms-repair-identity", identity().dump()}};
    }
    CommandAnswer prepare(std::uint64_t handle, const json& id = identity()) {
        return call_json("native_smart_repair_prepare", {{"handle", handle}, {"identity", id}});
    }
    // Reaches past the commands to the registry they work on, for a state that no command brings
    // about, such as a poisoned session lock.
    SmartRepair& registry() { return *states->get<SmartRepair>(); }
};

// Follows the numbering through successes, refusals, release and expiry: a number is used up only
// by a begin that succeeds, and it is not given out again after its session has gone.
TEST_F(SmartRepairCommands, BeginNumbersHandlesAndKeepsTwoSessions) {
    EXPECT_EQ(0u, stats()["sessions"].get<std::uint64_t>());
    EXPECT_EQ(1u, begin_handle(repair_begin_request()));
    EXPECT_TRUE(release(1).ok);
    // Refused for its contents, so it takes no number: the next begin gets 2.
    EXPECT_FALSE(begin(json{{"schema", 2}}).ok);
    EXPECT_EQ(2u, begin_handle(repair_begin_request()));
    EXPECT_EQ(3u, begin_handle(repair_begin_request()));
    // Sessions 2 and 3 fill both places. This refusal takes no number either, since the begin
    // after the release gets 4.
    EXPECT_EQ("Smart Repair resident session limit exceeded", begin(repair_begin_request()).text);
    EXPECT_TRUE(release(2).ok);
    EXPECT_EQ(4u, begin_handle(repair_begin_request()));
    // At 900 s sessions 3 and 4 have both expired. Were they still counted, the next begin would
    // meet the limit of two.
    clock.advance(900s);
    EXPECT_EQ(5u, begin_handle(repair_begin_request()));
    const json counts = stats();
    // Only session 5 is left. Five begins succeeded, and the two cancelled are the released
    // sessions 1 and 2; the two that expired are not counted as cancelled.
    EXPECT_EQ(1u, counts["sessions"].get<std::uint64_t>());
    EXPECT_EQ(5u, counts["begins"].get<std::uint64_t>());
    EXPECT_EQ(2u, counts["cancelled"].get<std::uint64_t>());
}

// Two stages refuse a begin. A wrong type or an unknown key fails while the arguments are read and
// gives the "invalid args" text; a record that reads well but holds a value out of bounds gets a
// text of the session contract.
TEST_F(SmartRepairCommands, BeginRefusals) {
    const std::string contract = "Unsupported Smart Repair session contract";
    const std::string invalid = "invalid args `request` for command `native_smart_repair_begin`";
    auto with = [](const char* key, json value) {
        json r = repair_begin_request();
        r[key] = std::move(value);
        return r;
    };
    // Changes one member inside an otherwise good identity, where `with` replaces a whole
    // top-level value.
    auto with_identity = [&](const char* key, json value) {
        json id = identity();
        id[key] = std::move(value);
        return with("identity", id);
    };
    // One stone over the limit. Erasing one element below gives the list of exactly 50,000 that
    // must still pass, so both sides of the bound are tested; the layers are handled alike at 257
    // and 256.
    json many_stones = json::array();
    for (int i = 0; i < 50001; ++i) many_stones.push_back({{"x", 1}, {"y", 1}});
    json many_layers = json::array();
    // Empty objects are enough: the 256-layer case passes with them, so begin does not ask for a
    // layer's color.
    for (int i = 0; i < 257; ++i) many_layers.push_back(json::object());
    json at_stone_limit = many_stones;
    at_stone_limit.erase(at_stone_limit.size() - 1);
    json at_layer_limit = many_layers;
    at_layer_limit.erase(at_layer_limit.size() - 1);
    json extra_identity = identity();
    extra_identity["x"] = 1;
    // Image sizes are judged by their product: 2000 x 2000 is 4,000,000 pixels and passes, 2000 x
    // 2001 is 4,002,000 and does not. 2^32 x 2^32 is 2^64, one more than 64 bits can hold, and
    // gets the overflow text instead of a wrapped product of 0. Schema 1.0 fails as a type, though
    // it equals 1, while schema 2 reads well and fails the contract.
    const struct {
        const char* label;
        json request;
        std::string expected;  // "" passes; a prefix of the failure otherwise
    } cases[] = {
        {"projectId empty", with_identity("projectId", ""), contract},
        {"projectId 129", with_identity("projectId", std::string(129, 'p')), contract},
        {"projectId 128", with_identity("projectId", std::string(128, 'p')), ""},
        {"nonce 129", with_identity("nonce", std::string(129, 'n')), contract},
        {"50,001 stones", with("stones", many_stones), contract},
        {"50,000 stones", with("stones", at_stone_limit), ""},
        {"257 layers", with("layers", many_layers), contract},
        {"256 layers", with("layers", at_layer_limit), ""},
        {"schema 1.0", with("schema", 1.0), invalid},
        {"schema 2", with("schema", 2), contract},
        {"algorithm", with("algorithm", "smart-repair70w-session-v2"), contract},
        {"extra key", with("extra", 1), invalid},
        {"extra identity key", with("identity", extra_identity), invalid},
        {"extra image key", with("image", {{"width", 1}, {"height", 1}, {"pixels", false}, {"x", 1}}), invalid},
        {"image 2000 x 2000", with("image", {{"width", 2000}, {"height", 2000}, {"pixels", true}}), ""},
        {"image 2000 x 2001", with("image", {{"width", 2000}, {"height", 2001}, {"pixels", false}}),
         "Unsupported Smart Repair image dimensions"},
        {"image 0 x 5", with("image", {{"width", 0}, {"height", 5}, {"pixels", false}}), "Unsupported Smart Repair image dimensions"},
        {"image 2^32 x 2^32", with("image", {{"width", 1ull << 32}, {"height", 1ull << 32}, {"pixels", false}}),
         "Smart Repair image dimensions overflow"},
        {"stone x text", with("stones", json::array({{{"x", "1"}, {"y", 1}}})), "Unsupported Smart Repair finite point contract"},
        {"stone hole", with("stones", json::array({{{"x", 1}, {"y", 1}, {"holeDiameter", -2}}})), "Invalid hole diameter."},
        {"options", with("options", {{"width", "300"}}), "Unsupported Smart Repair setting: width"},
        {"image null", with("image", nullptr), ""},
    };
    // An accepted session is released before the next case, as two left open would turn later
    // cases into limit refusals. The assertions on that path stop the test for the same reason.
    for (const auto& c : cases) {
        const auto answer = begin(c.request);
        if (c.expected.empty()) {
            ASSERT_TRUE(answer.ok) << c.label << ": " << answer.text;
            const std::uint64_t handle = json::parse(answer.text)["handle"].get<std::uint64_t>();
            // Release must bring the identity the session was begun with, which in the
            // 128-character case is not the default one.
            ASSERT_TRUE(release(handle, c.request["identity"]).ok) << c.label;
        } else {
            EXPECT_FALSE(answer.ok) << c.label;
            // Searching backwards from position 0 can match only at the start, so 0 means that the
            // answer begins with the expected text. The "invalid args" refusals go on with details
            // that are not compared here.
            EXPECT_EQ(0u, answer.text.rfind(c.expected, 0)) << c.label << ": " << answer.text;
        }
    }
    // The five accepted cases: projectId 128, 50,000 stones, 256 layers, image 2000 x 2000 and
    // image null. No refusal counts as a begin.
    EXPECT_EQ(5u, stats()["begins"].get<std::uint64_t>());
}

TEST_F(SmartRepairCommands, BeginOfTheLargestLayoutStaysQuick) {
    json request = repair_begin_request();
    request["stones"] = json::array();
    // A grid of 200 columns and 250 rows: x runs from 1.5 to 81.1 and y from 1.5 to 76.2, all
    // inside the 100 x 100 frame.
    for (int i = 0; i < 50000; ++i) request["stones"].push_back({{"x", 1.5 + (i % 200) * 0.4}, {"y", 1.5 + (i / 200) * 0.3}});
    // The arguments are turned into text before the timer starts, so the measured time is that of
    // the command, not of building its request.
    const std::string args = json{{"request", request}}.dump();
    const auto start = std::chrono::steady_clock::now();
    const auto answer = call("native_smart_repair_begin", args);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(answer.ok) << answer.text;
    // The time is printed and not compared with a bound; what the test asserts is that the begin
    // succeeds.
    std::cout << "KV_smart_repair_begin_50000_stones_ms=" << ms << "\n";
}

// A session lives for 900 s of the fixture's clock, and refused commands do not lengthen that. At
// 899.9 s it still answers, with an upload refusal and a stale identity; 100 ms later it is
// unknown.
TEST_F(SmartRepairCommands, ExpiryAndRelease) {
    const std::uint64_t handle = begin_handle(repair_begin_request());
    clock.advance(899900ms);
    EXPECT_EQ("Smart Repair upload is not active", chunk(handle, "mask", 0, "AA==").text);
    EXPECT_EQ(kStale, prepare(handle, identity("other")).text);
    clock.advance(100ms);
    EXPECT_EQ("Unknown Smart Repair session", prepare(handle).text);

    const std::uint64_t second = begin_handle(repair_begin_request());
    // Releasing a handle that names no session succeeds with null, so a release may be repeated.
    // Only a live session with another identity refuses.
    EXPECT_EQ("null", release(77).text);
    EXPECT_EQ("Smart Repair cancellation identity mismatch", release(second, identity("other")).text);
    EXPECT_TRUE(prepare(second).ok);
    EXPECT_EQ("null", release(second).text);
    EXPECT_EQ("null", release(second).text);
    // The second release of the same handle adds nothing, and the first session, which expired,
    // was never counted.
    EXPECT_EQ(1u, stats()["cancelled"].get<std::uint64_t>());
}

TEST_F(SmartRepairCommands, Base64Uploads) {
    const std::uint64_t handle = begin_handle(repair_begin_request({{"width", 300}, {"height", 300}, {"pixels", true}}));
    // 300 x 300: 11,250 mask bytes, 360,000 pixel bytes.
    EXPECT_EQ("Smart Repair chunk exceeds limit", chunk(handle, "mask", 0, std::string(87388, 'A')).text);
    EXPECT_EQ("Unsupported Smart Repair chunk size", chunk(handle, "mask", 0, "").text);
    EXPECT_EQ("Invalid base64 length", chunk(handle, "mask", 0, "abc").text);
    // The same oversized text as above, now with a foreign identity, answers stale: the identity
    // is checked before the size.
    EXPECT_EQ(kStale, chunk(handle, "mask", 0, std::string(87388, 'A'), identity("stale")).text);
    const std::vector<std::uint8_t> full(65536, 0);
    // The largest piece of 65,536 bytes takes 21,846 groups of four characters, 87,384 in all. The
    // refused text of 87,388 is one group longer.
    EXPECT_EQ(87384u, encode_base64(full).size());
    EXPECT_TRUE(piece(handle, "pixels", 0, full).ok);
    // A piece must start where its channel stands. The first one moved the pixels to 65,536, so
    // sending it again at 0 is refused, and the count below shows that nothing was added.
    EXPECT_EQ("Smart Repair upload offset/length mismatch", piece(handle, "pixels", 0, full).text);
    EXPECT_EQ(65536u, stats()["uploadingBytes"].get<std::uint64_t>());
    EXPECT_EQ("Unsupported Smart Repair upload channel", piece(handle, "Mask", 0, {1}).text);
    EXPECT_TRUE(piece(handle, "mask", 0, std::vector<std::uint8_t>(11249, 0)).ok);
    // 11,249 + 2 is one byte past the mask's 11,250. The piece is refused whole, which is why a
    // single byte at the same offset still fits.
    EXPECT_EQ("Smart Repair upload offset/length mismatch", piece(handle, "mask", 11249, {0, 0}).text);
    EXPECT_TRUE(piece(handle, "mask", 11249, {0}).ok);
    EXPECT_EQ(65536u + 11250u, stats()["uploadedBytes"].get<std::uint64_t>());

    // With `pixels` false the session has no pixel channel. The mask of a single pixel still takes
    // one whole byte.
    const std::uint64_t maskless = begin_handle(repair_begin_request({{"width", 1}, {"height", 1}, {"pixels", false}}));
    EXPECT_EQ("Unsupported Smart Repair upload channel", piece(maskless, "pixels", 0, {1, 2, 3, 4}).text);
    EXPECT_EQ("Smart Repair upload offset/length mismatch", piece(maskless, "mask", 0, {1, 0}).text);
    EXPECT_TRUE(piece(maskless, "mask", 0, {1}).ok);
    // Makes room: this session and the maskless one hold both places, and the begin below would be
    // refused.
    ASSERT_TRUE(release(handle).ok);
    const std::uint64_t imageless = begin_handle(repair_begin_request());
    EXPECT_EQ("Smart Repair upload is not active", piece(imageless, "mask", 0, {1}).text);
    const auto prepared = prepare(imageless);
    ASSERT_TRUE(prepared.ok) << prepared.text;
    EXPECT_EQ(R"({"labelBytes":0,"paths":0,"ready":true})", prepared.text);
    // Preparation happens once per session; a second one is refused and does not build the source
    // again.
    EXPECT_EQ("Smart Repair source preparation is already complete or active", prepare(imageless).text);
}

// The image has 3,000,000 pixels, so its pixel channel takes 12,000,000 bytes and has room for the
// largest raw chunk. The cases share this one session, and only the last of them stores anything.
TEST_F(SmartRepairCommands, RawUploads) {
    const std::uint64_t handle = begin_handle(repair_begin_request({{"width", 3000}, {"height", 1000}, {"pixels", true}}));
    auto headers = [&](std::string name, std::string value) {
        CommandHeaders h = raw_headers(handle, 0);
        for (auto& [k, v] : h) {
            if (k == name) v = value;
        }
        return h;
    };
    auto without = [&](const std::string& name) {
        CommandHeaders h = raw_headers(handle, 0);
        std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
        return h;
    };
    // The handle header is read as a plain whole number: a minus sign or a decimal part is
    // refused, while the last case gets through with a leading plus. The refused body of 1,048,577
    // bytes is one over the largest chunk, which that last case sends.
    const struct {
        CommandHeaders headers;
        std::string body;
        std::string expected;
    } cases[] = {
        {headers("x-qms-repair-handle", "-" + std::to_string(handle)), "x", "Invalid raw repair handle"},
        {headers("x-qms-repair-handle", std::to_string(handle) + ".0"), "x", "Invalid raw repair handle"},
        {headers("x-qms-repair-offset", "x"), "x", "Invalid raw repair offset"},
        {without("x-qms-repair-channel"), "x", "Missing raw repair header"},
        {without("x-qms-repair-handle"), "x", "Missing raw repair header"},
        {headers("x-qms-repair-channel", "mask\xc3\xa9"), "x", "Invalid raw repair header"},
        {headers("x-qms-repair-identity", std::string(2049, ' ')), "x", "Raw repair identity exceeds limit"},
        {headers("x-qms-repair-identity", "{}"), "x", "Invalid raw repair identity"},
        {raw_headers(handle, 0), std::string(1048577, '\0'), "Unsupported Smart Repair raw chunk size"},
        {raw_headers(handle, 0), "", "Unsupported Smart Repair raw chunk size"},
        // The mask of an image within the pixel limit is below 1 MiB, so the largest raw chunk goes to the pixels.
        {[&] {
             CommandHeaders h = raw_headers(handle, 0, "pixels");
             for (auto& [k, v] : h) {
                 if (k == "x-qms-repair-handle") v = "+" + std::to_string(handle);
             }
             return h;
         }(),
         std::string(1048576, '\0'), ""},
    };
    for (const auto& c : cases) {
        const auto answer = binary(c.headers, c.body);
        // An accepted piece answers with the text "null", which stands here for the empty
        // expectation.
        EXPECT_EQ(c.expected.empty() ? "null" : c.expected, answer.text);
    }
    // A JSON body on the raw command.
    CommandCall json_body = testing::json_call("native_smart_repair_binary", "{}");
    // The headers are good, so the kind of body is the only thing left to refuse.
    json_body.headers = raw_headers(handle, 0);
    EXPECT_EQ("Raw repair requires a binary body", call_and_wait(*dispatcher, json_body).text);
    // Base64 and raw pieces mix on one session.
    EXPECT_TRUE(piece(handle, "pixels", 1048576, std::vector<std::uint8_t>(4, 0)).ok);
    // 1,048,576 raw bytes and 4 from base64 put the channel at 1,048,580: both transports move the
    // same offset.
    EXPECT_EQ("null", binary(raw_headers(handle, 1048580, "pixels"), std::string(8, '\0')).text);
    EXPECT_EQ(1048576u + 12u, stats()["uploadingBytes"].get<std::uint64_t>());
}

// A 400 x 400 image over a 100 mm frame: a 300-pixel square with a 100-pixel square hole, left half
// red and right half blue.
struct SquareImage {
    // One bit for each pixel: 160,000 pixels make 20,000 bytes.
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(400 * 400 / 8, 0);
    // Four bytes for each pixel. The loop writes only the first three, so the fourth keeps its
    // 255.
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(4 * 400 * 400, 255);
    SquareImage() {
        for (int y = 0; y < 400; ++y) {
            for (int x = 0; x < 400; ++x) {
                // The upper bounds are exclusive: 300 x 300 pixels less the hole's 100 x 100 leave
                // 80,000 set.
                const bool inside = x >= 50 && x < 350 && y >= 50 && y < 350 && !(x >= 150 && x < 250 && y >= 150 && y < 250);
                const int i = y * 400 + x;
                // The lowest bit comes first. The first set pixel, x 50 and y 50, has index
                // 20,050, which is byte 2,506 and bit 2.
                if (inside) mask[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
                std::uint8_t* p = &pixels[4 * i];
                p[0] = x < 200 ? 255 : 0;
                p[1] = 0;
                p[2] = x < 200 ? 0 : 255;
            }
        }
    }
};

// Goes from a full upload to a prepared source. The hex digits differ in case between clusters and
// layers, and the colors still give two paths.
TEST_F(SmartRepairCommands, PrepareBuildsTheSourceModel) {
    json request = repair_begin_request({{"width", 400}, {"height", 400}, {"pixels", true}});
    request["colorSettings"] = {{"clusters",
                                 {{{"id", "red"}, {"sourceHex", "#ff0000"}, {"mappedHex", "#FF0000"}},
                                  {{"id", "blue"}, {"sourceHex", "#0000ff"}, {"mappedHex", "#0000ff"}}}}};
    request["layers"] = json::array({{{"color", "#ff0000"}}, {{"color", "#0000FF"}}});
    const std::uint64_t handle = begin_handle(request);
    const SquareImage image;
    EXPECT_EQ("Incomplete Smart Repair source upload", prepare(handle).text);
    ASSERT_TRUE(piece(handle, "mask", 0, image.mask).ok);
    // The mask alone is not enough when the request announced pixels. A prepare that comes too
    // early leaves the session open, so the uploads go on after it.
    EXPECT_EQ("Incomplete Smart Repair source upload", prepare(handle).text);
    // 640,000 bytes go in ten pieces, nine of 65,536 and a last one of 50,176. They must be sent
    // in order, each starting where the one before ended.
    for (std::size_t at = 0; at < image.pixels.size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, image.pixels.size() - at);
        ASSERT_TRUE(piece(handle, "pixels", at, std::vector<std::uint8_t>(image.pixels.begin() + at, image.pixels.begin() + at + n)).ok);
    }
    EXPECT_EQ(kStale, prepare(handle, identity("wrong")).text);
    const auto answer = prepare(handle);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(R"({"labelBytes":160000,"paths":2,"ready":true})", answer.text);
    const json counts = stats();
    // One label byte for each of the 400 x 400 pixels. Preparing has also let go of the uploaded
    // bytes, and the session takes no further pieces.
    EXPECT_EQ(160000u, counts["labelBytes"].get<std::uint64_t>());
    EXPECT_EQ(0u, counts["uploadingBytes"].get<std::uint64_t>());
    EXPECT_EQ("Smart Repair upload is not active", piece(handle, "mask", 0, {1}).text);
}

// Ten pixels need two mask bytes, of which the second uses only its two lowest bits. 0x04 sets the
// third, which belongs to no pixel. The padding is looked at by prepare: the upload itself accepts
// the byte.
TEST_F(SmartRepairCommands, PrepareChecksTheMaskPadding) {
    const std::uint64_t handle = begin_handle(repair_begin_request({{"width", 10}, {"height", 1}, {"pixels", false}}));
    ASSERT_TRUE(piece(handle, "mask", 0, {0xFF}).ok);
    EXPECT_EQ("Incomplete Smart Repair source upload", prepare(handle).text);
    ASSERT_TRUE(piece(handle, "mask", 1, {0x04}).ok);
    EXPECT_EQ("Nonzero Smart Repair mask padding", prepare(handle).text);
}

TEST_F(SmartRepairCommands, FailedPreparationEndsTheSession) {
    // A mask that cannot be traced at this detail fails in the source builder and cancels the
    // session; the next command meets an unknown session.
    json request = repair_begin_request({{"width", 1}, {"height", 1}, {"pixels", false}});
    request["options"]["detail"] = 101;
    const std::uint64_t handle = begin_handle(request);
    ASSERT_TRUE(piece(handle, "mask", 0, {1}).ok);
    const auto failed = prepare(handle);
    EXPECT_EQ("Unsupported SmartRepair processed mask", failed.text);
    // Unlike a prepare refused for an incomplete upload, one that fails while building takes the
    // session with it. The job count below is back at 0, so the failure does not hold on to the
    // calculation slot.
    EXPECT_EQ("Unknown Smart Repair session", prepare(handle).text);
    EXPECT_EQ(0u, stats()["activeJobs"].get<std::uint64_t>());
}

TEST_F(SmartRepairCommands, PoisonedSessionLock) {
    const std::uint64_t handle = begin_handle(repair_begin_request({{"width", 8}, {"height", 1}, {"pixels", false}}));
    {
        // The registry's lock is held only to look the session up, and is let go before the throw.
        // Otherwise the registry itself would be poisoned and the begin at the end would fail.
        auto lock = registry().mutex.lock();
        ASSERT_TRUE(lock);
        std::shared_ptr<SmartRepairSession> session = registry().sessions.at(handle);
        lock->unlock();
        try {
            // The exception leaves while the guard is held, and that marks the session's lock as
            // poisoned.
            auto guard = session->mutex.lock();
            throw 1;
        } catch (int) {
        }
    }
    EXPECT_EQ("poisoned lock: another task failed inside", piece(handle, "mask", 0, {1}).text);
    EXPECT_EQ("poisoned lock: another task failed inside", prepare(handle).text);
    // The damage stays with the one session: the registry still opens another beside it.
    EXPECT_TRUE(begin(repair_begin_request()).ok);
}

// Dropping a page's sessions is not counted as cancelling them. The numbering goes on at 3, so a
// handle kept from before the load cannot name a new session.
TEST_F(SmartRepairCommands, DocumentLoadDropsTheSessions) {
    begin_handle(repair_begin_request());
    begin_handle(repair_begin_request());
    drop_page_smart_repair_sessions(*states);
    const json counts = stats();
    EXPECT_EQ(0u, counts["sessions"].get<std::uint64_t>());
    EXPECT_EQ(0u, counts["cancelled"].get<std::uint64_t>());
    EXPECT_EQ(3u, begin_handle(repair_begin_request()));
}

TEST_F(SmartRepairCommands, RunNeedsAPreparedSession) {
    const std::uint64_t handle = begin_handle(repair_begin_request());
    const json args = {{"handle", handle}, {"identity", identity()}, {"operation", "analyze"}, {"settings", json::object()}};
    // Refused twice: a run that found nothing prepared gives the calculation slot back.
    EXPECT_EQ("Smart Repair source is not prepared", call_json("native_smart_repair_run", args).text);
    EXPECT_EQ("Smart Repair source is not prepared", call_json("native_smart_repair_run", args).text);
    // A run refused for want of a prepared source is not counted as a query.
    EXPECT_EQ(0u, stats()["residentQueries"].get<std::uint64_t>());
    ASSERT_TRUE(prepare(handle).ok);
    const auto analysis = call_json("native_smart_repair_run", args);
    ASSERT_TRUE(analysis.ok) << analysis.text;
    EXPECT_TRUE(json::parse(analysis.text).contains("metrics"));
    EXPECT_EQ("Unsupported SmartRepair operation",
              call_json("native_smart_repair_run", {{"handle", handle}, {"identity", identity()}, {"operation", "Analyze"},
                                                    {"settings", nullptr}}).text);
    const json counts = stats();
    // Both runs since the preparation count, also the one refused for its operation, whose name is
    // matched by case. The job count is back at 0 after each outcome.
    EXPECT_EQ(2u, counts["residentQueries"].get<std::uint64_t>());
    EXPECT_EQ(0u, counts["activeJobs"].get<std::uint64_t>());
    EXPECT_EQ(kStale, call_json("native_smart_repair_run", {{"handle", handle}, {"identity", identity("other")},
                                                            {"operation", "analyze"}, {"settings", nullptr}}).text);

    // The key `settings` must be present, though its value may be null: the "Analyze" run above
    // got past the reading of its arguments with null.
    json missing = args;
    missing.erase("settings");
    EXPECT_EQ("invalid args `settings` for command `native_smart_repair_run`: command native_smart_repair_run missing "
              "required key settings",
              call_json("native_smart_repair_run", missing).text);
    // `identities` may be left out, as in the runs above, but once given it may hold only its two
    // known members.
    json bad_proof = args;
    bad_proof["identities"] = {{"original", json::array()}, {"x", 1}};
    EXPECT_EQ("invalid args `identities` for command `native_smart_repair_run`: unknown field `x`, expected `original` "
              "or `proposed`",
              call_json("native_smart_repair_run", bad_proof).text);
}

// The layout identity names each member once, as an argument and inside the begin request.
TEST(SmartRepairCommandsRepeats, RecordsRefuseAMemberNamedTwice) {
    // The arguments are written as raw text because a json object holds each key once and could
    // not carry the repeat. The last entry of each row is the member named twice.
    testing::expect_repeats_refused({
        {"native_smart_repair_begin", R"({"request":{"identity":{"nonce":"a","nonce":"b"}}})", "nonce"},
        {"native_smart_repair_begin", R"({"request":{"algorithm":"a","algorithm":"b"}})", "algorithm"},
        {"native_smart_repair_chunk", R"({"handle":1,"identity":{"projectId":"a","projectId":"b"}})", "projectId"},
        {"native_smart_repair_release", R"({"handle":1,"identity":{"sourceEpoch":0,"sourceEpoch":1}})", "sourceEpoch"},
    });
}

}  // namespace
}  // namespace corv
