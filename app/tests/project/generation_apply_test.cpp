#include "project/generation_apply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/physical_fixture.hpp"
#include "common/refused_threads.hpp"
#include "document/save_validation.hpp"
#include "document/shared_array.hpp"
#include "filled/field_fill_engine.hpp"
#include "project/owned_apply_fixtures.hpp"
#include "project/project_edit.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kApplyOwner;
using test::reason;

constexpr GenerationGuid kCountingGuid = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

std::optional<GenerationGuid> counting_guid() { return kCountingGuid; }

class GenerationApplyTest : public ::testing::Test {
protected:
    std::uint64_t open(const json& document) { return test::open_text_session(state_.data, test::document_text(document)); }

    DocumentSession& session(std::uint64_t id) { return state_.data.sessions.at(id); }

    // Sessions are limited to four at a time: table cases close theirs.
    void close(std::uint64_t id) {
        auto closed = close_document_session(state_.data, kApplyOwner, id, session(id).revision);
        EXPECT_TRUE(closed) << reason(closed);
    }

    // The job as it begins: the editing source read from the session's current revision.
    GenerationApplyJob begin(std::uint64_t id, json result) {
        auto source = read_editing_source_g138(state_.data, kApplyOwner, id, session(id).revision, std::nullopt);
        EXPECT_TRUE(source) << reason(source);
        GenerationApplyJob job;
        if (source) job.source = std::move(*source);
        job.result = std::make_shared<const json>(std::move(result));
        return job;
    }

    std::expected<ProjectTransaction, std::string> apply(GenerationApplyJob job,
                                                         const GenerationGuidSource& guid = counting_guid) {
        return apply_generation_result_g143(state_.data, std::move(job), guid);
    }

    std::string failure(GenerationApplyJob job) { return reason(apply(std::move(job))); }

    // Applies and commits; the body after the commit.
    const json& apply_and_commit(std::uint64_t id, json result) {
        auto transaction = apply(begin(id, std::move(result)));
        EXPECT_TRUE(transaction) << reason(transaction);
        if (transaction) {
            auto revision = commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag());
            EXPECT_TRUE(revision) << reason(revision);
        }
        auto body = resolve_document_path(*session(id).document, session(id).body_path);
        return **body;
    }

    DocumentSessionsState state_;
};

TEST(GenerationIdentity, TextAndSystemSource) {
    EXPECT_EQ(generation_identity_text(kOwnedGenerationIdentityPrefix, kCountingGuid),
              "owned-00010203-0405-0607-0809-0A0B0C0D0E0F");
    EXPECT_EQ(generation_identity_text(kOwnedImageIdentityPrefix, kCountingGuid),
              "owned-image-00010203-0405-0607-0809-0A0B0C0D0E0F");
    GenerationGuid high{};
    high.fill(0xAB);
    EXPECT_EQ(generation_identity_text(kOwnedGenerationIdentityPrefix, high),
              "owned-ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB");

    auto a = system_generation_guid();
    auto b = system_generation_guid();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ((*a)[6] >> 4, 4);       // version 4
    EXPECT_EQ((*a)[8] & 0xC0, 0x80);  // RFC 4122 variant
}

TEST_F(GenerationApplyTest, WritesStampedStonesLayersAndProvenanceIntoTheBody) {
    const std::uint64_t id = open(test::artwork_project());
    const std::string before_text = test::session_text(state_.data, id);

    const json& body = apply_and_commit(id, test::generation_result(test::generated_stones(3, 2), 2));
    EXPECT_EQ(session(id).revision, 1u);

    const std::string identity = "owned-00010203-0405-0607-0809-0A0B0C0D0E0F";
    ASSERT_EQ(body["stones"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const json& stone = body["stones"][i];
        EXPECT_TRUE(json_equal_exact(stone["homeX"], stone["x"]));
        EXPECT_TRUE(json_equal_exact(stone["homeY"], stone["y"]));
        EXPECT_EQ(stone["generationId"], identity);
        EXPECT_EQ(stone["anchorId"], identity + ":" + std::to_string(i));
    }
    EXPECT_TRUE(json_equal_exact(body["layers"], json::parse(R"([{"color":"#002030","hidden":false},
                                                                  {"color":"#102030","hidden":false}])")));
    EXPECT_TRUE(json_equal_exact(body["options"]["colors"], json(8u)));
    EXPECT_TRUE(json_equal_exact(body["source"]["colorSettings"], test::source_color_settings()));
    EXPECT_EQ(body["source"]["type"], "image");  // the rest of the source stays

    const json expected_record = json::parse(R"({"schema":1,"kernel":"integrated-packed70w-v1",
        "method":"inherited70j-area-v1","partition":"prepared-native-filled-editor70z-v1",
        "preparation":"normal70d-mask-v1","sourcePreparation":"source70y-v1","finalization":"precision57b-v1",
        "colorPolicy70z":"configured-source-color70z-v1","colorMathProfile70z":"v8-rounded-static-rgb-v1",
        "colorStage70z":"prepared-native-only"})");
    EXPECT_TRUE(json_equal_exact(body["integration"]["nativeGeneration70x"], expected_record));

    // The saved text passes the save validation and keeps the body's own member order, with the new
    // members after the remembered ones.
    const std::string saved = test::session_text(state_.data, id);
    EXPECT_TRUE(validate_project_save_g139(saved)) << saved;
    // The session's text (assembled from the stones' texts the apply wrote) is the document's own.
    EXPECT_EQ(saved, *encode_ordered_project_json(*session(id).document, &session(id).order));
    const auto at = [&](std::string_view needle) { return saved.find(needle); };
    EXPECT_LT(at("\"name\""), at("\"options\""));
    EXPECT_LT(at("\"options\""), at("\"layers\""));
    EXPECT_LT(at("\"layers\""), at("\"stones\""));
    EXPECT_LT(at("\"stones\""), at("\"source\""));
    EXPECT_LT(at("\"source\""), at("\"integration\""));
    // The written options keep their order; the colour count is appended after the remembered keys.
    EXPECT_NE(saved.find(R"("options":{"width":254,"height":254,"diameter":2.8,"holeExtra":0.2,"gap":0.6,)"
                         R"("density":100,"mode":"fill","colors":8,)"),
              std::string::npos)
        << saved;

    // Undo gives back the former text byte for byte, redo the applied one, and again.
    const json applied_document = *session(id).document;
    for (std::uint64_t revision = 1; revision < 5; revision += 2) {
        auto undone = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, revision, Edit(edit::Undo{}));
        ASSERT_TRUE(undone) << reason(undone);
        EXPECT_EQ(test::session_text(state_.data, id), before_text);
        auto redone =
            run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, revision + 1, Edit(edit::Redo{}));
        ASSERT_TRUE(redone) << reason(redone);
        EXPECT_EQ(test::session_text(state_.data, id), saved);
        EXPECT_TRUE(json_equal_exact(*session(id).document, applied_document));
    }
}

TEST_F(GenerationApplyTest, RefusesResultsOutsideTheContract) {
    const std::uint64_t id = open(test::artwork_project());
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* sentence;
    };
    const Case cases[] = {
        {"outline contract in filled mode",
         [](json& r) { r["nativeContract"] = "prepared-native-filled-editor70z-v1"; },
         "Native generation final contract or geometry failed"},
        {"contract missing", [](json& r) { r.erase("nativeContract"); },
         "Native generation final contract or geometry failed"},
        {"pass false", [](json& r) { r["precision57b"]["final"]["pass"] = false; },
         "Native generation final contract or geometry failed"},
        {"pass truthy but not true", [](json& r) { r["precision57b"]["final"]["pass"] = 1; },
         "Native generation final contract or geometry failed"},
        {"stones not an array", [](json& r) { r["stones"] = json::object(); }, "Missing bounded generated stones"},
        {"50,001 stones", [](json& r) { r["stones"] = test::generated_stones(50'001, 1, 4.0, 250); },
         "Missing bounded generated stones"},
        {"empty palette", [](json& r) { r["palette"] = json::array(); }, "Invalid generated palette"},
        {"nine colours", [](json& r) { r["palette"] = test::palette_of(9); }, "Invalid generated palette"},
        {"colour equal to the palette length", [](json& r) { r["stones"][1]["color"] = 1; },
         "Invalid retained native generation records"},
        {"negative colour", [](json& r) { r["stones"][1]["color"] = -1; }, "Invalid retained native generation records"},
        {"float colour", [](json& r) { r["stones"][1]["color"] = 0.0; }, "Invalid retained native generation records"},
        {"missing x", [](json& r) { r["stones"][2].erase("x"); }, "Invalid retained native generation records"},
        {"text y", [](json& r) { r["stones"][2]["y"] = "5"; }, "Invalid retained native generation records"},
        {"non-finite x", [](json& r) { r["stones"][0]["x"] = std::numeric_limits<double>::infinity(); },
         "Invalid retained native generation records"},
        {"stone not an object", [](json& r) { r["stones"][0] = json::array({5, 5}); },
         "Invalid retained native generation records"},
        {"legacy profile", [](json& r) { r["colorMathProfile70z"] = "v8-legacy-static-rgb-v1"; },
         "Missing or invalid native generated color math provenance"},
        {"profile missing", [](json& r) { r.erase("colorMathProfile70z"); },
         "Missing or invalid native generated color math provenance"},
        // The profile is read while the stones are stamped: a stone's own check answers first, and
        // the profile before the format check of the new body.
        {"missing x, profile missing",
         [](json& r) {
             r["stones"][2].erase("x");
             r.erase("colorMathProfile70z");
         },
         "Invalid retained native generation records"},
        {"stone past the centre bound, profile missing",
         [](json& r) {
             r["stones"][1]["y"] = 1300.0;
             r.erase("colorMathProfile70z");
         },
         "Missing or invalid native generated color math provenance"},
        {"stone past the centre bound", [](json& r) { r["stones"][1]["y"] = 1300.0; }, "Invalid native stone center"},
    };
    for (const Case& c : cases) {
        json result = test::generation_result(test::generated_stones(3), 1);
        c.change(result);
        EXPECT_EQ(failure(begin(id, std::move(result))), c.sentence) << c.name;
    }
    EXPECT_EQ(session(id).revision, 0u);
}

TEST_F(GenerationApplyTest, BoundsOfStonesAndPalette) {
    // 50,000 small stones (1.7 mm holes) at a 2.4 mm pitch in a 600 mm square frame.
    json project = test::artwork_project(0, 600, 600);
    project["options"]["diameter"] = 1.5;
    const std::uint64_t big = open(project);
    auto full = apply(begin(big, test::generation_result(test::generated_stones(50'000, 8, 2.4, 240), 8)));
    EXPECT_TRUE(full) << reason(full);
    close(big);

    const std::uint64_t id = open(test::artwork_project());
    auto eight = apply(begin(id, test::generation_result(test::generated_stones(16, 8), 8)));
    EXPECT_TRUE(eight) << reason(eight);
}

TEST_F(GenerationApplyTest, IdentityFailureCancelAndStaleState) {
    const std::uint64_t id = open(test::artwork_project());
    const json result = test::generation_result(test::generated_stones(3), 1);

    auto no_guid = apply(begin(id, result), [] { return std::optional<GenerationGuid>(); });
    EXPECT_EQ(reason(no_guid), "Native generation identity unavailable");

    // A cancelled job stops before any lookup, even of a session that does not exist.
    GenerationApplyJob cancelled = begin(id, result);
    cancelled.source.session = 999;
    cancelled.cancel->store(true);
    EXPECT_EQ(failure(std::move(cancelled)), "Native project transaction cancelled");

    GenerationApplyJob stale = begin(id, result);
    stale.source.revision = 1;
    const std::string stale_reason = failure(std::move(stale));
    EXPECT_FALSE(stale_reason.empty());
    EXPECT_NE(stale_reason, "Native generation policy changed");

    // Anything the job started from that changed since: policy changed.
    struct Change {
        const char* name;
        void (*change)(json&);
    };
    const Change changes[] = {
        {"gap", [](json& d) { d["options"]["gap"] = 0.7; }},
        {"gap of another number kind", [](json& d) { d["options"]["gap"] = json(1u); }},
        {"a stone added", [](json& d) { d["stones"].push_back({{"x", 50}, {"y", 50}, {"color", 0}}); }},
        {"layer colour", [](json& d) { d["layers"][0]["color"] = "#000000"; }},
        {"colour settings", [](json& d) { d["source"]["colorSettings"]["maxColors"] = 5; }},
    };
    for (const Change& c : changes) {
        const std::uint64_t other = open(test::artwork_project(2));
        GenerationApplyJob job = begin(other, result);
        c.change(*session(other).document);
        EXPECT_EQ(failure(std::move(job)), "Native generation policy changed") << c.name;
        close(other);
    }
}

TEST_F(GenerationApplyTest, StampingReplacesTheMembersItSetsAndKeepsEveryOther) {
    // Members before, between and after the stamped ones, two of them stamped already, and a keep
    // mark that is not true; then a stone stamped by an earlier generation and two kept, one with a
    // member whose name sorts before the mark's; last a stone whose names begin as the stamped ones
    // and the mark do but are others, on either side of them.
    const json near_names = {{"anchor", 1},     {"anchorIdX", 2}, {"gz", 3},           {"home", 4},
                             {"homeXY", 5},     {"homeZ", 6},     {"_", 7},            {"__keepAnchor5", true},
                             {"__keepAnchor590", true}};
    json near_stone = near_names;
    near_stone.update(json{{"x", 20.0}, {"y", 6.0}, {"color", 0}});
    const json stones = json::array({{{"x", 40.5}, {"y", 7}, {"color", 0}, {"__keepAnchor59", false},
                                      {"anchorId", "old"}, {"homeX", 1}, {"extra", true}, {"zone", "b"}, {"A", 1}},
                                     {{"x", 60.0}, {"y", 8.0}, {"color", 0}, {"anchorId", "a"}, {"generationId", "g"},
                                      {"homeX", 2}, {"homeY", 3}},
                                     {{"x", 10.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}, {"homeX", 9}},
                                     {{"x", 15.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}, {"Z", "n"}},
                                     near_stone});
    const std::string identity = "owned-00010203-0405-0607-0809-0A0B0C0D0E0F";
    json expected = json::array(
        {{{"A", 1}, {"__keepAnchor59", false}, {"anchorId", identity + ":0"}, {"color", 0}, {"extra", true},
          {"generationId", identity}, {"homeX", 40.5}, {"homeY", 7}, {"x", 40.5}, {"y", 7}, {"zone", "b"}},
         {{"anchorId", identity + ":1"}, {"color", 0}, {"generationId", identity}, {"homeX", 60.0}, {"homeY", 8.0},
          {"x", 60.0}, {"y", 8.0}},
         {{"color", 0}, {"homeX", 9}, {"x", 10.0}, {"y", 5.0}},
         {{"Z", "n"}, {"color", 0}, {"x", 15.0}, {"y", 5.0}}});
    json near_record = near_stone;
    near_record.update(json{{"anchorId", identity + ":4"}, {"generationId", identity}, {"homeX", 20.0}, {"homeY", 6.0}});
    expected.push_back(near_record);
    // A result someone else still holds is copied; the apply's own gives its stones' members.
    for (const bool own : {false, true}) {
        const std::uint64_t id = open(test::artwork_project(3));
        GenerationApplyJob job = begin(id, json::object());
        job.result = std::make_shared<json>(test::generation_result(stones, 1));
        job.result_is_own = own;
        auto transaction = apply(std::move(job));
        ASSERT_TRUE(transaction) << reason(transaction);
        ASSERT_TRUE(commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag()));
        EXPECT_TRUE(json_equal_exact((*session(id).document)["stones"], expected)) << own;
        close(id);
    }
}

// A long layout is stamped by workers chunk by chunk: each record still has its own position's
// anchor and its own stone's home, and a kept stone at either side of a chunk's edge, first or last
// only loses its mark, whether the result is copied or taken. A record of another shape in the
// middle of a chunk gets its own order node, and the records after it get nodes of their own names
// again.
TEST_F(GenerationApplyTest, LongLayoutsAreStampedStoneByStone) {
    constexpr std::size_t kCount = 9000;
    json stones = test::generated_stones(kCount, 2, 5.0, 110);
    for (json& stone : stones) stone["y"] = stone["y"].get<double>() + 30.0;  // below the retained rows
    // Records of another shape inside a chunk and first in one (the workers take chunks of 128
    // stones, whichever is next, however many workers there are: 2304 and 5760 start one).
    for (const std::size_t at : {3000, 2304, 5760}) stones[at]["placementRole"] = "packed";
    // Kept stones at retained centres: (5,5), (10,5), (15,5), (20,5), (25,5).
    const std::size_t kept_at[] = {0, 1151, 1152, 4608, kCount - 1};
    for (std::size_t k = 0; k < std::size(kept_at); ++k) {
        stones[kept_at[k]] = {{"x", 5.0 + 5.0 * static_cast<double>(k)}, {"y", 5.0}, {"color", 1},
                              {"__keepAnchor59", true}};
    }
    const std::string identity = "owned-00010203-0405-0607-0809-0A0B0C0D0E0F";
    // A stone of a colour past the palette, or without "x", refuses the layout wherever it lies,
    // whether the apply copies the stones or takes them, and before a missing identity.
    const std::pair<const char*, void (*)(json&)> spoils[] = {
        {"colour past the palette", [](json& stone) { stone["color"] = 2; }},
        {"no x", [](json& stone) { stone.erase("x"); }},
    };
    for (const auto& [spoil, change] : spoils) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{6000}, kCount - 1}) {
            json spoiled = stones;
            change(spoiled[at]);
            for (const bool own : {false, true}) {
                const std::uint64_t id = open(test::artwork_project(40, 600, 600));
                GenerationApplyJob job = begin(id, json::object());
                job.result = std::make_shared<json>(test::generation_result(spoiled, 2));
                job.result_is_own = own;
                EXPECT_EQ(failure(std::move(job)), "Invalid retained native generation records")
                    << spoil << " at " << at << (own ? ", taken" : ", copied");
                close(id);
            }
        }
        json spoiled = stones;
        change(spoiled[6000]);
        const std::uint64_t id = open(test::artwork_project(40, 600, 600));
        EXPECT_EQ(reason(apply(begin(id, test::generation_result(spoiled, 2)),
                               [] { return std::optional<GenerationGuid>(); })),
                  "Invalid retained native generation records")
            << spoil << " without an identity";
        close(id);
    }
    for (const bool own : {false, true}) {
        const std::uint64_t id = open(test::artwork_project(40, 600, 600));
        GenerationApplyJob job = begin(id, json::object());
        job.result = std::make_shared<json>(test::generation_result(stones, 2));
        job.result_is_own = own;
        auto transaction = apply(std::move(job));
        ASSERT_TRUE(transaction) << reason(transaction);
        ASSERT_TRUE(commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag()));
        const json& written = (*session(id).document)["stones"];
        ASSERT_EQ(written.size(), kCount);
        std::size_t next_kept = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            json expected = stones[i];
            if (next_kept < std::size(kept_at) && kept_at[next_kept] == i) {
                expected.erase("__keepAnchor59");
                ++next_kept;
            } else {
                expected["anchorId"] = identity + ":" + std::to_string(i);
                expected["generationId"] = identity;
                expected["homeX"] = stones[i]["x"];
                expected["homeY"] = stones[i]["y"];
            }
            ASSERT_TRUE(json_equal_exact(written[i], expected)) << own << " stone " << i << ": " << written[i].dump();
            const OrderNode* node = order_tree_get(session(id).order, std::vector<std::string>{"stones"})->child_at(i);
            std::vector<std::string> names;
            for (std::size_t k = 0; k < node->size(); ++k) names.push_back(node->key_at(k));
            std::vector<std::string> own_names;
            for (const auto& [key, value] : written[i].items()) own_names.push_back(key);
            if (next_kept == 0 || kept_at[next_kept - 1] != i) {
                ASSERT_EQ(names, own_names) << own << " stone " << i;
            }
        }
        EXPECT_EQ(test::session_text(state_.data, id),
                  *encode_ordered_project_json(*session(id).document, &session(id).order));
        close(id);
    }
}

// The format and save checks of a long layout take what the stamping read: a stone past the centre
// bound, onto its neighbour, or with a radius of its own refuses the layout in any range, at either
// side of a range's edge, whether the apply copies the stones or takes them.
TEST_F(GenerationApplyTest, LongLayoutsAreCheckedAsTheStampingReadThem) {
    constexpr std::size_t kCount = 9000;
    const json stones = test::generated_stones(kCount, 2, 5.0, 110);
    struct Spoil {
        const char* name;
        void (*change)(json& stone, const json& neighbour);
        const char* sentence;
    };
    const Spoil spoils[] = {
        {"past the centre bound", [](json& stone, const json&) { stone["y"] = 1300.0; },
         "Invalid native stone center"},
        {"onto its neighbour", [](json& stone, const json& neighbour) { stone["x"] = neighbour["x"]; },
         "Native project has invalid cutting geometry; save refused"},
        {"own radius", [](json& stone, const json&) { stone["radius"] = 1.0; },
         "Mixed-radius finalization requires its separate native contract"},
        // Off the 0.0001 mm grid and a little too close: on the grid its units would be far enough.
        {"under the spacing off the grid",
         [](json& stone, const json& neighbour) { stone["x"] = neighbour["x"].get<double>() + 3.59996; },
         "Native project has invalid cutting geometry; save refused"},
    };
    for (const Spoil& spoil : spoils) {
        for (const std::size_t at : {std::size_t{1}, std::size_t{1151}, std::size_t{1152}, std::size_t{6000},
                                     kCount - 1}) {
            json spoiled = stones;
            spoil.change(spoiled[at], stones[at - 1]);
            for (const bool own : {false, true}) {
                const std::uint64_t id = open(test::artwork_project(0, 600, 600));
                GenerationApplyJob job = begin(id, json::object());
                job.result = std::make_shared<json>(test::generation_result(spoiled, 2));
                job.result_is_own = own;
                EXPECT_EQ(failure(std::move(job)), spoil.sentence)
                    << spoil.name << " at " << at << (own ? ", taken" : ", copied");
                close(id);
            }
        }
    }
}

// Where no thread starts for the stamping, the calling thread stamps every chunk before it makes
// the room for the centres the save check takes: each chunk's centres wait beside it and are placed
// after the round, so a clean long layout still applies and one stone onto its neighbour is still
// refused, whether the apply copies the stones or takes them.
TEST_F(GenerationApplyTest, CentresReadBeforeTheirRoomIsMadeReachTheSaveCheck) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    constexpr std::size_t kCount = 9000;
    const json stones = test::generated_stones(kCount, 2, 5.0, 110);
    const json spoiled = [&] {
        json layout = stones;
        layout[6000]["x"] = stones[5999]["x"];
        return layout;
    }();
    const int code = exit_code_where_threads_are_refused([&] {
        for (const bool own : {false, true}) {
            for (const json* layout : {&stones, &spoiled}) {
                const std::uint64_t id = open(test::artwork_project(0, 600, 600));
                GenerationApplyJob job = begin(id, json::object());
                job.result = std::make_shared<json>(test::generation_result(*layout, 2));
                job.result_is_own = own;
                auto transaction = apply(std::move(job));
                close(id);
                if (layout == &stones && !transaction) return 5;
                if (layout == &spoiled &&
                    reason(transaction) != "Native project has invalid cutting geometry; save refused")
                    return 6;
            }
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "3: no limit set, 4: a thread started, 5: the clean layout refused, 6: the spoiled one "
                          "not refused for its geometry";
}

// A caller that frees the result after its answer gets it back, applied or refused.
TEST_F(GenerationApplyTest, LeavesTheResultToTheCallerThatAsksForIt) {
    const std::uint64_t id = open(test::artwork_project());
    for (const std::size_t palette : {1u, 9u}) {  // applied; refused ("Invalid generated palette")
        SharedJson slot;
        GenerationApplyJob job = begin(id, json::object());
        auto result = std::make_shared<json>(test::generation_result(test::generated_stones(2), palette));
        const json* held = result.get();
        job.result = std::move(result);
        job.result_is_own = true;
        job.leftover = &slot;
        EXPECT_EQ(apply(std::move(job)).has_value(), palette == 1) << palette;
        EXPECT_EQ(slot.get(), held) << palette;
        EXPECT_EQ(slot.use_count(), 1) << palette;
    }
}

// The history counts the previous stones by the text the session knows for them (the opened text
// where it is the writer's, the shared stones' text) exactly as by writing them: the same size from
// every opening of one document.
TEST_F(GenerationApplyTest, HistoryCountsThePreviousStonesAsWritten) {
    json project = test::artwork_project();
    project["name"] = "Kunstwerk \xC3\xA9";
    project["layers"].push_back({{"color", "#445566"}, {"hidden", false}});
    for (int i = 0; i < 30; ++i) {
        const double x = 5.25 + 2.5 * i;
        const double y = 7.0 + 0.0625 * i;
        project["stones"].push_back({{"x", x}, {"y", y}, {"color", i % 2}, {"homeX", x}, {"homeY", y},
                                     {"placementRole", "packed"}, {"note", i % 3 == 0 ? "\xE2\x82\xAC" : "b"}});
    }
    const std::string text = test::document_text(project);
    struct Case {
        const char* name;
        std::string text;
        bool shared;   // the session's stones are written into shared chunks first
        bool written;  // the reader finds the opened text the writer's
    };
    const Case cases[] = {
        {"spaced text", text.substr(0, 1) + " " + text.substr(1), false, false},
        {"the writer's text", text, false, true},
        {"shared stones", text, true, true},
        {"spaced text, shared stones", " " + text, true, false},
    };
    std::optional<std::uint64_t> expected;
    for (const Case& c : cases) {
        const std::uint64_t id = test::open_text_session(state_.data, c.text);
        EXPECT_EQ(session(id).opened_text_written, c.written) << c.name;
        if (c.shared) {
            ASSERT_TRUE(session_shared_stones(session(id))) << c.name;
        }
        auto transaction = apply(begin(id, test::generation_result(test::generated_stones(5, 2), 2)));
        ASSERT_TRUE(transaction) << c.name << ": " << reason(transaction);
        EXPECT_EQ(transaction->entry.before_known, nullptr) << c.name;
        if (!expected) expected = transaction->entry.size;
        EXPECT_EQ(transaction->entry.size, *expected) << c.name;
        close(id);
    }
}

// A job that read its editing source in place holds views of the session's document: while they
// are the session's very values the apply stands on them; once the session holds another document
// (a commit copies the one a job reads before writing), the source is read and compared again.
TEST_F(GenerationApplyTest, AJobReadingInPlaceIsCheckedAgainstAnotherDocument) {
    const json result = test::generation_result(test::generated_stones(3), 1);
    const auto begin_in_place = [&](std::uint64_t id) {
        auto source = read_editing_source_in_place(state_.data, kApplyOwner, id, session(id).revision, std::nullopt);
        EXPECT_TRUE(source) << reason(source);
        GenerationApplyJob job;
        if (source) job.source = std::move(*source);
        job.result = std::make_shared<const json>(result);
        return job;
    };
    const std::uint64_t copied = open(test::artwork_project(2));
    auto expected = apply(begin(copied, result));
    ASSERT_TRUE(expected) << reason(expected);

    const std::uint64_t viewed = open(test::artwork_project(2));
    auto applied = apply(begin_in_place(viewed));
    ASSERT_TRUE(applied) << reason(applied);
    EXPECT_EQ(applied->entry.size, expected->entry.size);

    // An equal document that is not the one the views point into: read again, still the same.
    GenerationApplyJob same = begin_in_place(viewed);
    session(viewed).document = std::make_shared<json>(*session(viewed).document);
    applied = apply(std::move(same));
    ASSERT_TRUE(applied) << reason(applied);
    EXPECT_EQ(applied->entry.size, expected->entry.size);

    GenerationApplyJob changed = begin_in_place(viewed);
    session(viewed).document = std::make_shared<json>(*session(viewed).document);
    (*session(viewed).document)["options"]["gap"] = 0.7;
    EXPECT_EQ(failure(std::move(changed)), "Native generation policy changed");
}

TEST_F(GenerationApplyTest, KeptStonesShareTheirRetainedOrderNodes) {
    // Retained stones at integer centres (5,5), (10,5), (15,5).
    const std::uint64_t id = open(test::artwork_project(3));
    const OrderNode* retained = order_tree_get(session(id).order, std::vector<std::string>{"stones"});
    ASSERT_NE(retained, nullptr);

    json stones = json::array({{{"x", 10.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}, {"homeX", 9}},
                               {{"x", 40.0}, {"y", 40.0}, {"color", 0}},
                               {{"x", 5.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}}});
    auto transaction = apply(begin(id, test::generation_result(stones, 1)));
    ASSERT_TRUE(transaction) << reason(transaction);
    const OrderNode* stones_after = transaction->entry.order_after->child("stones");
    ASSERT_NE(stones_after, nullptr);
    ASSERT_EQ(stones_after->size(), 3u);
    EXPECT_EQ(stones_after->child_ptr_at(0), retained->child_ptr_at(1));
    EXPECT_EQ(stones_after->child_ptr_at(2), retained->child_ptr_at(0));

    ASSERT_TRUE(commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag()));
    const json& body = *session(id).document;
    // A kept stone loses only its keep mark; the new one is stamped with its own position.
    EXPECT_TRUE(json_equal_exact(body["stones"][0], json{{"x", 10.0}, {"y", 5.0}, {"color", 0}, {"homeX", 9}}));
    EXPECT_EQ(body["stones"][1]["anchorId"], "owned-00010203-0405-0607-0809-0A0B0C0D0E0F:1");
    const std::string saved = test::session_text(state_.data, id);
    // The kept stone is written through its retained order node (its keys as the file had them).
    EXPECT_NE(saved.find(R"("stones":[{"color":0,"x":10.0,"y":5.0,"homeX":9},)"), std::string::npos) << saved;

    close(id);
    const std::uint64_t other = open(test::artwork_project(3));
    json lost = json::array({{{"x", 12.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}}});
    EXPECT_EQ(failure(begin(other, test::generation_result(lost, 1))), "Preserved point lacks retained native identity");
    // Minus zero is its own centre.
    json signed_zero = json::array({{{"x", -0.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}}});
    json project = test::artwork_project();
    project["stones"] = json::array({{{"x", 0.0}, {"y", 5.0}, {"color", 0}}});
    const std::uint64_t zero = open(project);
    EXPECT_EQ(failure(begin(zero, test::generation_result(signed_zero, 1))),
              "Preserved point lacks retained native identity");
}

// The session's text of a long layout, assembled from its chunks, is the writer's text of the new
// document with its order: a chunk of new records only takes the text its stamping range wrote,
// and a chunk holding a kept stone (whose retained order writes a member it does not know last,
// not in key order) is written with its templates, wherever that chunk lies; every chunk holds the
// count of its text's escapes that the snapshot's reply is written by.
TEST_F(GenerationApplyTest, LongLayoutsAreWrittenChunkByChunkAsTheirOrderWritesThem) {
    constexpr std::size_t kCount = 9000;  // 71 chunks of 128 stones, taken by the workers one at a time
    json stones = test::generated_stones(kCount, 2, 5.0, 110);
    for (json& stone : stones) stone["y"] = stone["y"].get<double>() + 30.0;  // below the retained rows
    struct Case {
        const char* what;
        std::vector<std::size_t> kept;
    };
    const Case cases[] = {
        {"no kept stone", {}},
        {"the first stone", {0}},
        {"first and last of a chunk", {128, 255}},
        {"both sides of a chunk's edge", {1151, 1152}},
        {"the last chunk's last stone", {kCount - 1}},
    };
    for (const Case& c : cases) {
        json layout = stones;
        for (std::size_t k = 0; k < c.kept.size(); ++k) {
            layout[c.kept[k]] = {{"x", 5.0 + 5.0 * static_cast<double>(k)}, {"y", 5.0}, {"color", 1},
                                 {"__keepAnchor59", true}, {"homeX", 1}};
        }
        for (const bool own : {false, true}) {
            const std::uint64_t id = open(test::artwork_project(40, 600, 600));
            GenerationApplyJob job = begin(id, json::object());
            job.result = std::make_shared<json>(test::generation_result(layout, 2));
            job.result_is_own = own;
            auto transaction = apply(std::move(job));
            ASSERT_TRUE(transaction) << c.what << ": " << reason(transaction);
            ASSERT_TRUE(commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag()));
            auto text = session_document_text(state_.data, kApplyOwner, id, session(id).revision);
            ASSERT_TRUE(text) << reason(text);
            EXPECT_EQ(*text, test::session_text(state_.data, id)) << c.what << (own ? ", taken" : ", copied");
            EXPECT_EQ(text->find(R"("x":5.0,"y":5.0,"homeX":1})") != std::string::npos, !c.kept.empty()) << c.what;
            // Each chunk knows its text's escapes, whether its stamping range or the chunk wrote it.
            ASSERT_TRUE(session(id).shared_stones);
            for (const ArrayChunkPtr& chunk : session(id).shared_stones->chunks())
                ASSERT_EQ(chunk->escapes, json_string_escape_bytes(chunk->text)) << c.what;
            close(id);
        }
    }
}

// A text or float the writer refuses answers as the new records' order check wherever the record
// lies: before a later record's fault, a fault of the result found after the records, and the
// save check's own refusal, which a kept record (not judged by the order check) still meets.
TEST_F(GenerationApplyTest, AnUnwritableValueAnswersWhereTheOrderCheckDoes) {
    const auto fresh = [](double x, json id) { return json{{"x", x}, {"y", 40.0}, {"color", 0}, {"sourceColorId", id}}; };
    const json broken = std::string("\xff");
    const json kept = {{"x", 5.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}, {"note", broken}};
    const json lost = {{"x", 12.0}, {"y", 5.0}, {"color", 0}, {"__keepAnchor59", true}};
    const json infinite = {{"x", 30.0}, {"y", 40.0}, {"color", 0}, {"sourceColorId", std::nan("")}};
    struct Case {
        const char* what;
        json stones;
        bool bad_profile;
        const char* answer;
    };
    const Case cases[] = {
        {"a broken text in a later record", {fresh(20, "a"), fresh(25, broken)}, false, "Native generated point order"},
        {"a float without text in a later record", {fresh(20, "a"), infinite}, false, "Native generated point order"},
        {"a broken text before a lost kept stone", {fresh(20, "a"), fresh(25, broken), lost}, false,
         "Native generated point order"},
        {"a lost kept stone before a broken text", {fresh(20, "a"), lost, fresh(25, broken)}, false,
         "Preserved point lacks retained native identity"},
        {"a broken text and an unknown profile", {fresh(20, "a"), fresh(25, broken)}, true,
         "Native generated point order"},
        {"a kept stone's broken text", {fresh(20, "a"), kept}, false, "Native generated validation encoding"},
        {"a kept stone's broken text and an unknown profile", {fresh(20, "a"), kept}, true,
         "Missing or invalid native generated color math provenance"},
    };
    for (const Case& c : cases) {
        const std::uint64_t id = open(test::artwork_project(3));
        json result = test::generation_result(c.stones, 1);
        if (c.bad_profile) result["colorMathProfile70z"] = "unknown";
        EXPECT_EQ(failure(begin(id, std::move(result))), c.answer) << c.what;
        close(id);
    }
}

TEST_F(GenerationApplyTest, RetainedProfileMustMatch) {
    const std::uint64_t id = open(test::artwork_project());
    apply_and_commit(id, test::generation_result(test::generated_stones(3), 1));

    GenerationApplyJob job = begin(id, test::generation_result(test::generated_stones(4), 1));
    ASSERT_EQ(job.source.color_math_profile, std::optional<std::string>("v8-rounded-static-rgb-v1"));
    json result = *job.result;
    result["colorMathProfile70z"] = "rr22-portable-rounded-rgb-research-v1";
    job.result = std::make_shared<const json>(result);
    EXPECT_EQ(failure(std::move(job)), "Retained color math profile changed; layout retained");

    const json& body = apply_and_commit(id, test::generation_result(test::generated_stones(4), 1));
    EXPECT_EQ(body["stones"].size(), 4u);
    EXPECT_EQ(session(id).revision, 2u);
}

TEST_F(GenerationApplyTest, ColourCountFollowsModeAndSettings) {
    struct Case {
        const char* mode;
        const char* contract;
        json settings;
        std::uint64_t colors;
        const char* kernel;
    };
    const json limited_single = {{"mode", "limited"}, {"outlineColor", "single"}};
    const Case cases[] = {
        {"outline", "prepared-native-outline-editor70z-v1", limited_single, 1, "outline-generation70w-v1"},
        {"fill", "prepared-filled-editor70z-v1", limited_single, 8, "integrated-packed70w-v1"},
        {"contour", "prepared-native-contour-editor70z-v1", limited_single, 8, "contour-generation70w-v1"},
        {"fill", "prepared-filled-editor70z-v1", {{"mode", "single"}}, 1, "integrated-packed70w-v1"},
        {"outline", "prepared-native-outline-editor70z-v1", {{"mode", "single"}}, 1, "outline-generation70w-v1"},
        {"contour", "prepared-native-contour-editor70z-v1", {{"mode", "single"}}, 1, "contour-generation70w-v1"},
        {"fill", "prepared-filled-editor70z-v1", nullptr, 8, "integrated-packed70w-v1"},
    };
    for (const Case& c : cases) {
        json project = test::artwork_project();
        project["options"]["mode"] = c.mode;
        const std::uint64_t id = open(project);
        json result = test::generation_result(test::generated_stones(3), 1, c.contract);
        if (c.settings.is_null()) {
            result.erase("sourceColorSettings");
        } else {
            result["sourceColorSettings"] = c.settings;
        }
        const json& body = apply_and_commit(id, result);
        SCOPED_TRACE(std::string(c.mode) + " " + c.settings.dump());
        EXPECT_TRUE(json_equal_exact(body["options"]["colors"], json(c.colors)));
        EXPECT_EQ(body["integration"]["nativeGeneration70x"]["kernel"], c.kernel);
        EXPECT_TRUE(json_equal_exact(body["source"]["colorSettings"], c.settings));
        close(id);
    }
}


TEST_F(GenerationApplyTest, WritesTheBodyInsideAnEnvelope) {
    const json envelope = {{"format", "Corvenstead70Development"},
                           {"version", 1},
                           {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
                           {"integration", {{"color", {{"mode", "legacy"}, {"cap", 8}}}}},
                           {"base", test::artwork_project(2)}};
    const std::uint64_t id =
        test::open_text_session(state_.data, test::document_text(envelope, R"({"format":0,"version":0,"base":{}})"));
    ASSERT_EQ(session(id).body_path, std::vector<std::string>{"base"});
    const std::string before = test::session_text(state_.data, id);
    const json& body = apply_and_commit(id, test::generation_result(test::generated_stones(3), 1));
    EXPECT_EQ(body["stones"].size(), 3u);
    EXPECT_TRUE(body["integration"].contains("nativeGeneration70x"));
    const json& root = *session(id).document;
    EXPECT_TRUE(json_equal_exact(root["integration"], envelope["integration"]));
    EXPECT_TRUE(json_equal_exact(root["typography"], envelope["typography"]));
    const std::string saved = test::session_text(state_.data, id);
    EXPECT_EQ(saved.rfind(R"({"format":"Corvenstead70Development","version":1,"base":{)", 0), 0u) << saved;
    EXPECT_TRUE(validate_project_save_g139(saved));
    auto undone = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, 1, Edit(edit::Undo{}));
    ASSERT_TRUE(undone) << reason(undone);
    EXPECT_EQ(test::session_text(state_.data, id), before);
}

// The road of a one-colour layout: generate in one colour, apply, then "Change layout settings"
// clears the layout so that the artwork can be laid out again. The filled engine itself makes the
// layout from a 40 x 40 mm square, so its stones carry the source colour id it writes.
TEST_F(GenerationApplyTest, AOneColourLayoutCanBeLaidOutAgain) {
    const std::uint64_t id = open(test::artwork_project(0, 40, 40));
    auto begun = read_editing_source_g138(state_.data, kApplyOwner, id, session(id).revision, "#7655c5");
    ASSERT_TRUE(begun) << reason(begun);

    constexpr std::uint64_t side = 200;
    std::vector<std::uint8_t> rgba(side * side * 4, 0);
    std::vector<std::uint8_t> mask(side * side, 0);
    for (std::uint64_t y = 20; y < 180; ++y) {
        for (std::uint64_t x = 20; x < 180; ++x) {
            mask[y * side + x] = 1;
            rgba[4 * (y * side + x) + 3] = 255;
        }
    }
    const PhysicalSettings physical = test::physical(40, 40, 2.8, 0.2, 0.6, 100);
    auto generated = generate_filled_nextgen_v5(rgba, mask, side, side, physical, 65, *begun->color_settings, 7,
                                                make_cancel_flag(), 0);
    ASSERT_TRUE(generated) << reason(generated);
    ASSERT_FALSE((*generated)["stones"].empty());
    EXPECT_EQ((*generated)["stones"][0]["sourceColorId"], kSingleSourceColorId);
    (*generated)["colorMathProfile70z"] = "v8-rounded-static-rgb-v1";  // the owned core's annotation

    GenerationApplyJob job;
    job.source = std::move(*begun);
    job.result = std::make_shared<const json>(std::move(*generated));
    auto transaction = apply(std::move(job));
    ASSERT_TRUE(transaction) << reason(transaction);
    ASSERT_TRUE(commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag()));
    EXPECT_EQ((*session(id).document)["source"]["colorSettings"]["mode"], "single");

    auto prepared = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, session(id).revision,
                                          Edit(edit::PrepareArtwork{}));
    ASSERT_TRUE(prepared) << reason(prepared);
    EXPECT_EQ((*session(id).document)["stones"], json::array());
}

}  // namespace
}  // namespace corv
