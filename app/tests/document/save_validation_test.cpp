/*
 * Checks the save validation that decides whether a project may be saved and under which id, and
 * the certification that lets legacy grid layouts through despite rounding. The helper validate
 * runs a document through three entry points, by text, by text with value, and by value with a
 * size verdict and a writer, and expects one answer. The tests move from size and parsing through
 * envelope, body and stone array to contract and cutting geometry. The grid tests share a fixture
 * whose options and stones belong together; the pair rule, document recognition and unit reader
 * are then tried on their own.
 */
#include "document/save_validation.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/document_fixtures.hpp"
#include "document/grid_certification.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "document/read_model_fixtures.hpp"
#include "spacing/radius_request.hpp"
#include "outline/precision_contract.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::compact;
using test::reason;

// Puts both outcomes into one text, so that a single comparison covers them; the "id:" prefix
// keeps a save id from being taken for an error message.
std::string answer(const std::expected<std::string, std::string>& result) {
    return result ? "id:" + *result : result.error();
}

// The check of the text; the check of the value the text was written from must agree with it.
std::string validate(const json& document) {
    const std::string text = compact(document);
    const std::string from_text = answer(validate_project_save_g139(text));
    EXPECT_EQ(answer(validate_encoded_project_save(text, document)), from_text) << text.substr(0, 200);
    const auto write = [&]() -> std::expected<std::string, std::string> { return text; };
    // The measured check is given only a verdict on the size, so the limits of the text check are
    // worked out here: not empty and at most kMaxSaveTextBytes.
    const bool size_supported = !text.empty() && text.size() <= kMaxSaveTextBytes;
    EXPECT_EQ(answer(validate_measured_project_save(size_supported, document, write)), from_text) << text.substr(0, 200);
    return from_text;
}

// ---------------------------------------------------------------------------------------------
// Save validation

TEST(SaveValidation, TextSizeAndParsing) {
    EXPECT_EQ(reason(validate_project_save_g139("")), "Native project save size unsupported");
    std::string text = compact(test::development_document());
    // Spaces after the root value are valid JSON, so the text can be one byte over the limit
    // without being malformed. The later shrink to 60,000,000 drops one space and lands on the
    // limit, which is accepted.
    text.resize(60'000'001, ' ');
    EXPECT_EQ(reason(validate_project_save_g139(text)), "Native project save size unsupported");
    text.resize(60'000'000);
    EXPECT_EQ(validate_project_save_g139(text).value_or("refused"), "qms70");
    EXPECT_EQ(reason(validate_project_save_g139("{\"format\": }")), "Malformed native project save");
}

TEST(SaveValidation, EnvelopeFormatsMapToSaveIds) {
    const std::pair<const char*, const char*> table[] = {
        {"CorvensteadDivurarozoRurade", "qmsproject"}, {"Corvenstead65Research", "qms65"},
        {"Corvenstead70PTypography", "qms70p"},        {"Corvenstead70SRepair", "qms70s"},
        {"Corvenstead70Development", "qms70"},         {"CorvensteadDivereraraMI02", "qms70"},
        {"Corvenstead70ADevelopment", "qms70a"},
    };
    for (const auto& [format, id] : table) {
        json document = test::development_document();
        document["format"] = format;
        document["version"] = 7;  // not looked at here
        EXPECT_EQ(validate(document), std::string("id:") + id) << format;
    }
    // The format is matched exactly: a save id such as "qmsproject" is not a format name, and
    // neither is a lower-case spelling.
    for (const json& format : {json("qmsproject"), json(nullptr), json(5), json("corvenstead70development")}) {
        json document = test::development_document();
        document["format"] = format;
        EXPECT_EQ(validate(document), "Unsupported native project save envelope") << format;
    }
    EXPECT_EQ(validate(json::array()), "Unsupported native project save envelope");
    json no_format = test::development_document();
    no_format.erase("format");
    EXPECT_EQ(validate(no_format), "Unsupported native project save envelope");
}

TEST(SaveValidation, FindingTheBody) {
    json document = test::development_document();
    document["project"].erase("stones");
    EXPECT_EQ(validate(document), "Missing native project save body");
    document["project"] = json::object();
    EXPECT_EQ(validate(document), "Missing native project save body");

    // "project" must be an object to be followed; "base" is the fallback.
    json based = test::development_document();
    // Copied before "project" is overwritten; in the other order "base" would receive the text.
    based["base"] = based["project"];
    based["project"] = "not an envelope";
    EXPECT_EQ(validate(based), "id:qms70");

    // Eight levels below the root are allowed, a ninth is not.
    for (const auto& [depth, expected] : {std::pair{8, "id:qms70"}, {9, "Native save envelope depth exceeded"}}) {
        json body = test::development_document()["project"];
        // Here depth counts the "project" steps from the root to the body. The loop wraps the body
        // depth - 1 times and the envelope adds the last step: 7 + 1 for 8, and 8 + 1 for 9.
        for (int i = 1; i < depth; ++i) body = json{{"project", body}};
        json nested = {{"format", "Corvenstead70Development"}, {"version", 1}, {"project", body}};
        EXPECT_EQ(validate(nested), expected) << depth;
    }
}

TEST(SaveValidation, StoneArrayLimits) {
    json document = test::development_document(0);
    EXPECT_EQ(validate(document), "id:qms70");  // an empty layout still goes through the check
    document["project"]["stones"] = json::array();
    // The entries are empty objects without any coordinates, yet the message is about the array:
    // its length is refused before its entries are looked at.
    for (int i = 0; i < 50'001; ++i) document["project"]["stones"].push_back(json::object());
    EXPECT_EQ(validate(document), "Unsupported native save points");
    document["project"]["stones"] = "none";
    EXPECT_EQ(validate(document), "Unsupported native save points");
}

TEST(SaveValidation, UniformContractAndGeometry) {
    json missing = test::development_document();
    missing["project"]["options"].erase("density");
    EXPECT_EQ(validate(missing), "Unsupported native uniform save contract");
    json text_option = test::development_document();
    text_option["project"]["options"]["gap"] = "0.6";
    EXPECT_EQ(validate(text_option), "Unsupported native uniform save contract");
    json no_options = test::development_document();
    no_options["project"].erase("options");
    EXPECT_EQ(validate(no_options), "Unsupported native uniform save contract");

    json overlapping = test::development_document();
    overlapping["project"]["stones"][1]["x"] = 8.5;  // 3.5 mm apart, pitch 3.6
    EXPECT_EQ(validate(overlapping), "Native project has invalid cutting geometry; save refused");
    json outside = test::development_document();
    outside["project"]["stones"][0]["x"] = 1.4;  // hole radius 1.5
    EXPECT_EQ(validate(outside), "Native project has invalid cutting geometry; save refused");
    json mixed_radius = test::development_document();
    // The member counts by being there: even a null radius takes the stone out of the uniform
    // contract.
    mixed_radius["project"]["stones"][0]["radius"] = nullptr;
    EXPECT_EQ(validate(mixed_radius), "Mixed-radius finalization requires its separate native contract");
    // The request reader takes the stones as they are; their centres are the inspection's to judge.
    json text_centre = test::development_document();
    text_centre["project"]["stones"][1]["y"] = "5";
    EXPECT_EQ(validate(text_centre), "Invalid finite finalization coordinate y");
    json null_density = test::development_document();
    null_density["project"]["options"]["density"] = nullptr;
    EXPECT_EQ(validate(null_density), "Unsupported native uniform save contract");
}

// A long layout's centres are read by workers in ranges: the first stone in order that the check
// refuses answers, whichever range it lies in and whatever a later range finds.
TEST(SaveValidation, LongLayoutsAnswerWithTheirFirstRefusedStone) {
    json document = test::development_document(0);
    document["project"]["options"]["width"] = 600;
    document["project"]["options"]["height"] = 600;
    json& stones = document["project"]["stones"];
    // Fills 90 rows of 100 with 5 mm steps, so centres run from 5 to 500 and from 5 to 450, inside
    // the 600 mm frame. The layout is good until a case spoils it.
    for (int i = 0; i < 9000; ++i) stones.push_back({{"x", 5 + 5 * (i % 100)}, {"y", 5 + 5 * (i / 100)}, {"color", i % 2}});
    const std::string radius = "Mixed-radius finalization requires its separate native contract";
    const std::string text_y = "Invalid finite finalization coordinate y";
    // An index of -1 leaves that fault out. With faults at 3000 and 7000 the one at 3000 answers,
    // whichever kind it is, and in the last case stone 1124 answers ahead of its neighbour 1125.
    // The first and the last stone, 0 and 8999, are covered as well.
    const struct {
        int radius_at, text_at;
        std::string answer;
    } cases[] = {
        {-1, -1, "id:qms70"}, {3000, 7000, radius}, {7000, 3000, text_y}, {-1, 8999, text_y},
        {0, -1, radius},      {1125, 1124, text_y},
    };
    for (const auto& c : cases) {
        json spoiled = document;
        if (c.radius_at >= 0) spoiled["project"]["stones"][c.radius_at]["radius"] = 1.2;
        if (c.text_at >= 0) spoiled["project"]["stones"][c.text_at]["y"] = "5";
        EXPECT_EQ(validate(spoiled), c.answer) << c.radius_at << " " << c.text_at;
    }
}

// An object under "mixed70a", even an empty one, moves the document to the mixed contract although
// its envelope format stays the same; a text under "mixed" does not.
TEST(SaveValidation, MixedSizeModelSwitchesTheContract) {
    json document = test::development_document();
    document["mixed"] = "not a model";
    EXPECT_EQ(validate(document), "id:qms70");
    document["project"]["mixed70a"] = json::object();
    // Stones without an owner cannot be sized.
    EXPECT_EQ(validate(document), "Unknown mixed-size object owner.");
    // The stones still have no owner, yet the message changes, so the layers are checked before
    // any stone is sized.
    document["project"]["layers"] = nullptr;
    EXPECT_EQ(validate(document), "Unsupported native mixed save contract");
}

// Two SS6 image stones (2.0 mm with 0.2 mm: 2.2 mm holes) keep the project's gap between their
// hole edges exactly: a centre distance equal to hole + gap is enough, one 0.0001 mm short is not;
// a layout laid at one gap is refused under a wider one.
TEST(SaveValidation, MixedSmallStonesKeepTheProjectGapExactly) {
    struct Case {
        double gap;
        double distance;
        const char* expected;
    };
    const char* refused = "Native project has invalid cutting geometry; save refused";
    // The needed distance is 2.2 + gap: 2.71 at a gap of 0.51 and 2.8 at 0.6. So 2.72 passes at
    // the first gap and is refused at the second.
    const Case cases[] = {
        {0.51, 2.71, "id:qms70a"}, {0.51, 2.7099, refused}, {0.51, 2.72, "id:qms70a"},
        {0.6, 2.72, refused},      {0.6, 2.8, "id:qms70a"},  {0.6, 2.7999, refused},
    };
    for (const Case& c : cases) {
        json document = test::mixed_project(2);
        document["mixed70a"]["objects"]["image"] = {
            {"kind", "image"}, {"size", "SS6"}, {"diameter70s", 2.0}, {"holeExtra", 0.2}, {"holeDiameter70s", 2.2}};
        json& body = document["base"];
        body["options"]["diameter"] = 2.0;
        body["options"]["gap"] = c.gap;
        body["stones"][1]["x"] = 5 + c.distance;
        EXPECT_EQ(validate(document), c.expected) << "gap " << c.gap << ", " << c.distance << " mm apart";
    }
}

// A value that would not read back as it is (a compact byte array, nesting the reader refuses) is
// checked through its text.
TEST(SaveValidation, EncodedValueThatDoesNotReadBackAlike) {
    json deep = test::development_document();
    json nested = json::array();
    // Each pass puts one more array around the last: 1 + 124 = 125 arrays, and with the root and
    // body objects 127 levels. The extra array below makes 128, which the reader refuses.
    for (int i = 0; i < 124; ++i) nested = json::array({nested});  // 127 levels with the envelope
    deep["project"]["note"] = nested;
    EXPECT_EQ(validate(deep), "id:qms70");
    deep["project"]["note"] = json::array({nested});
    EXPECT_EQ(validate(deep), "Malformed native project save");

    json bytes = test::development_document();
    bytes["project"]["stones"] = json::binary({1, 2});
    const std::string text = compact(bytes);
    EXPECT_EQ(answer(validate_encoded_project_save(text, bytes)), answer(validate_project_save_g139(text)));
    // Measured, such a value is checked through the text its writer gives, and that writer's
    // failure passes through.
    bool written = false;
    const auto write = [&]() -> std::expected<std::string, std::string> {
        written = true;
        return text;
    };
    EXPECT_EQ(answer(validate_measured_project_save(true, bytes, write)), answer(validate_project_save_g139(text)));
    // The flag proves that the writer was asked, since an answer worked out from the value alone
    // could happen to match.
    EXPECT_TRUE(written);
    const auto refuse = []() -> std::expected<std::string, std::string> { return std::unexpected("unwritable"); };
    EXPECT_EQ(answer(validate_measured_project_save(true, bytes, refuse)), "unwritable");
    EXPECT_EQ(answer(validate_measured_project_save(false, test::development_document(), refuse)),
              "Native project save size unsupported");
}

// The caller's report of the very inspection the mixed check would run stands for that check; any
// other inspection does not.
TEST(SaveValidation, KnownInspectionStandsForTheMixedCheck) {
    const json document = test::mixed_project();
    const json& body = document["base"];
    const std::string text = compact(document);
    auto inspection = read_radius_request({{"schema", 1}, {"algorithm", "radius70a-v1"}, {"operation", "inspect"},
                                           {"points", body["stones"]}, {"options", body["options"]},
                                           {"model", document["mixed70a"]}, {"layers", body["layers"]}});
    ASSERT_TRUE(inspection) << reason(inspection);
    // This report is deliberately untrue: the layout passes when it is really checked. A refusal
    // therefore proves that the report was used, and an accepted save that it was set aside.
    const json failing = {{"pass", false}, {"pairs", json::array()}, {"outside", json::array()}};
    EXPECT_EQ(answer(validate_encoded_project_save(text, document, {&*inspection, &failing})),
              "Native project has invalid cutting geometry; save refused");

    RadiusRequest wider = *inspection;
    json options = body["options"];
    options["width"] = 101;
    // The copied request gets options of its own, so the first request keeps its width. With 101
    // against the document's 100 the report no longer belongs to this layout, and the real check
    // runs.
    wider.options = make_shared_json(options);
    EXPECT_EQ(answer(validate_encoded_project_save(text, document, {&wider, &failing})), "id:qms70a");
    EXPECT_EQ(answer(validate_encoded_project_save(text, document)), "id:qms70a");
    EXPECT_EQ(answer(validate_encoded_project_save("", document)), "Native project save size unsupported");
}

// The grid's rounded rows break the spacing rule, and only the certification lets them be saved.
// Another appVersion takes the document out of the legacy kind, and the same stones are refused.
TEST(SaveValidation, LegacyGridDocumentsAreCertified) {
    const json options = test::legacy_options(2.8, 0.2, 0.6, 100, 100);
    const json stones = test::legacy_grid_stones(2.8, 0.2, 0.6, 8, 8);
    json legacy = test::legacy_document(stones, options);
    EXPECT_EQ(validate(legacy), "id:qmsproject");

    json other = legacy;
    other["appVersion"] = "2.0.0";
    EXPECT_EQ(validate(other), "Native project has invalid cutting geometry; save refused");
}

// ---------------------------------------------------------------------------------------------
// Legacy grid certification

class LegacyGrid : public ::testing::Test {
protected:
    // Options and stones are made from the same diameter, hole extra and gap, so the stones lie on
    // the grid that the options describe. Tests that change only one of the two break that match
    // on purpose.
    json options = test::legacy_options(2.8, 0.2, 0.6, 100, 100);
    json stones = test::legacy_grid_stones(2.8, 0.2, 0.6, 8, 8);

    // Runs the real inspection and gives a null value when it fails, which is why a test checks
    // for an object before reading the report.
    json inspect(const json& points) {
        PrecisionRequest request;
        request.schema = 1;
        request.algorithm = kPrecisionAlgorithm;
        request.points = make_shared_json(points);
        request.options.width = options.at("width").get<double>();
        request.options.height = options.at("height").get<double>();
        request.options.diameter = options.at("diameter").get<double>();
        request.options.hole_extra = options.at("holeExtra").get<double>();
        request.options.gap = options.at("gap").get<double>();
        request.options.density = options.at("density").get<double>();
        return run_precision_operation(std::move(request), "inspect", false, make_cancel_flag()).value_or(json());
    }
    std::expected<bool, std::string> certify(const json& points, const json& opts, const json& report,
                                              bool legacy = true) {
        return certify_legacy_grid(legacy, points, opts, report, make_cancel_flag());
    }
};

TEST_F(LegacyGrid, RoundingArtefactsOfTheGridAreCertified) {
    const json report = inspect(stones);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["pass"], false);
    EXPECT_GT(report["pairs"].size(), 0u);  // rounded rows come closer than the pitch
    EXPECT_EQ(certify(stones, options, report), true);
    EXPECT_EQ(certify(stones, options, report, false), false);
}

TEST_F(LegacyGrid, NotCertified) {
    const json report = inspect(stones);
    json same_cell = stones;
    // Puts two stones into one grid cell. The report was made before the copy was added and does
    // not name it, so the shared cell has to be noticed from the stones.
    same_cell.push_back(stones[3]);
    EXPECT_EQ(certify(same_cell, options, report), false);

    json density = options;
    density["density"] = 99;
    EXPECT_EQ(certify(stones, density, report), false);

    EXPECT_EQ(certify(json::array(), options, json{{"pairs", json::array()}, {"outside", json::array()}}), false);

    json off_grid = stones;
    off_grid[5]["x"] = off_grid[5]["x"].get<double>() + 0.0001;
    EXPECT_EQ(certify(off_grid, options, report), false);

    json outside_report = report;
    outside_report["outside"] = json::array({0});
    EXPECT_EQ(certify(stones, options, outside_report), false);

    json bad_pair = report;
    // The stones are numbered from 0, so their count is one past the last index. Such a pair must
    // give false and not be used to reach into the array.
    bad_pair["pairs"].push_back({{"a", 0}, {"b", stones.size()}});
    EXPECT_EQ(certify(stones, options, bad_pair), false);

    json sized = stones;
    sized[0]["size70a"] = "SS10";
    EXPECT_EQ(certify(sized, options, report), false);

    for (const char* key : {"mode", "spaceX", "spaceY", "diameter", "gap"}) {
        json changed = options;
        // The key is compared as a std::string, because two const char* would be compared by
        // address. 0.05 gives the numeric keys a value the grid was not laid with.
        changed[key] = key == std::string("mode") ? json("outline") : json(0.05);
        EXPECT_EQ(certify(stones, changed, report), false) << key;
    }
}

// The inspection has its own flag and still completes; only the certification sees the raised one.
// Cancelling gives an error, so it cannot be confused with an uncertified grid.
TEST_F(LegacyGrid, CancelledBetweenStones) {
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(certify_legacy_grid(true, stones, options, inspect(stones), cancel)),
              "Legacy grid validation cancelled");
}

TEST(LegacyGridPairs, PitchLessOneUnitPassesLessTwoFails) {
    const i128 hole = 10'000;
    // Distances come in squared, in units of 0.0001 mm, so 36,000 is a pitch of 3.6 mm. There
    // 35,999 squared passes and 35,998 squared does not; the allowance stays one unit at 1.8 mm
    // and at 22 mm.
    for (const i128 pitch : {i128{36'000}, i128{18'000}, i128{220'000}}) {
        EXPECT_TRUE(legacy_grid_pair_accepted(pitch * pitch, hole, pitch));
        EXPECT_TRUE(legacy_grid_pair_accepted((pitch - 1) * (pitch - 1), hole, pitch));
        EXPECT_FALSE(legacy_grid_pair_accepted((pitch - 2) * (pitch - 2), hole, pitch));
    }
    // With a pitch one unit above the hole, the one-unit allowance ends exactly where the holes
    // touch: 10,000 squared is 100,000,000 and passes, 99,999,999 does not.
    EXPECT_FALSE(legacy_grid_pair_accepted(hole * hole - 1, hole, hole + 1));  // holes overlap
    EXPECT_TRUE(legacy_grid_pair_accepted(hole * hole, hole, hole + 1));
}

TEST(LegacyGridPairs, ReportedPairsAreMeasuredFromTheStones) {
    // Two stones of one row a whole pitch apart, reported as a pair: accepted.
    const json options = test::legacy_options(2.8, 0.2, 0.6, 100, 100);
    const json stones = test::legacy_grid_stones(2.8, 0.2, 0.6, 1, 2);
    // The report is written by hand and holds only indexes, so the distance has to come from the
    // stones. Being listed as a pair is not in itself a reason to refuse.
    const json report = {{"pairs", json::array({{{"a", 0}, {"b", 1}}})}, {"outside", json::array()}};
    EXPECT_EQ(certify_legacy_grid(true, stones, options, report, make_cancel_flag()), true);
}

TEST(LegacyStudioDocument, Recognition) {
    const json base = test::legacy_document(json::array(), json::object());
    EXPECT_TRUE(is_legacy_studio_document(base));
    struct Case {
        const char* what;
        json patch;  // members to set (null values remove)
        bool expected;
    };
    // The version has to be the integer 1. A palette rules the document out with app version 1.0.0
    // but not with the base document's own, and so does a "mixed" or "base" member.
    const Case cases[] = {
        {"version float", {{"version", 1.0}}, false},
        {"version 2", {{"version", 2}}, false},
        {"app 1.0.0", {{"appVersion", "1.0.0"}}, true},
        {"app 1.0.0 with palette", {{"appVersion", "1.0.0"}, {"palette", json::array()}}, false},
        {"app 1.2.0 with palette", {{"palette", json::array()}}, true},
        {"mixed", {{"mixed", 1}}, false},
        {"base", {{"base", json::object()}}, false},
        {"other format", {{"format", "Corvenstead70Development"}}, false},
    };
    for (const Case& c : cases) {
        json document = base;
        for (const auto& [key, value] : c.patch.items()) document[key] = value;
        EXPECT_EQ(is_legacy_studio_document(document), c.expected) << c.what;
    }
}

// Lengths are read as whole units of 0.0001 mm, from 0 to 1200 mm: 2.5 becomes 25,000 and 1200
// becomes 12,000,000. One unit outside either end gives nothing, and 0.00005, half a unit, is
// refused and not rounded.
TEST(LegacyStudioDocument, GridUnits) {
    EXPECT_EQ(read_grid_units(json(0)), i128{0});
    EXPECT_EQ(read_grid_units(json(2.5)), i128{25'000});
    EXPECT_EQ(read_grid_units(json(0.0001)), i128{1});
    EXPECT_EQ(read_grid_units(json(1200)), i128{12'000'000});
    EXPECT_FALSE(read_grid_units(json(1200.0001)));
    EXPECT_FALSE(read_grid_units(json(-0.0001)));
    EXPECT_FALSE(read_grid_units(json(0.00005)));
    EXPECT_FALSE(read_grid_units(json("1")));
}

}  // namespace
}  // namespace corv
