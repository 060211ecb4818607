// The local detail repair: the upload steps on a hand-moved clock, the request and recipe checks,
// the area and its ink mask, the clearance pass and the proposal, on drawn previews with a
// centre-line generator stand-in.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "artwork/local_detail.hpp"
#include "artwork/local_detail_fixtures.hpp"
#include "artwork/local_detail_upload.hpp"
#include "common/base64.hpp"
#include "common/int128.hpp"
#include "common/stone_sizes.hpp"
#include "common/manual_clock.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixedCentres;
using testing::LocalDetailCase;
using testing::local_image_stone;

// Runs the whole repair on a drawn case. The generator shares its mask buffer with `centres`, so a
// test that passes its own FixedCentres can read afterwards which mask the repair handed over.
std::expected<json, std::string> run_case(const LocalDetailCase& c, const FixedCentres& centres = {},
                                          CancelFlag cancel = make_cancel_flag()) {
    return regenerate_local_detail(c.request, c.preview.rgba, cancel, centres.generator());
}

// Folds success into the text "ok", so one string comparison covers both outcomes and a failure
// prints the sentence that was really given.
std::string local_error_of(const std::expected<json, std::string>& r) { return r ? std::string("ok") : r.error(); }

// ---------------------------------------------------------------------------------------------
// Upload steps

json request_json(std::uint64_t w, std::uint64_t h) {
    // A request the begin step accepts, from which each row spoils one thing. The rgba array has
    // to be empty because the pixels follow in chunks; model and options may still be null at this
    // stage.
    return json{{"schema", 1},
                {"algorithm", "local-detail-l02-v1"},
                {"state", {{"points", json::array()}, {"layers", json::parse(R"([{"color":"#000000"}])")},
                           {"model", nullptr}, {"options", nullptr}}},
                {"width", w},
                {"height", h},
                {"rgba", json::array()},
                {"region", {1, 1, 2, 2}},
                {"scale", 1},
                {"offsetX", 0},
                {"offsetY", 0},
                {"size", "SS3"},
                {"idPrefix", "s70a-ld02-1"},
                {"requireSmaller", true}};
}

struct LocalDetailUploadSteps : ::testing::Test {
    testing::ManualClock clock;
    FilledJobs jobs;
    LocalDetailUploads uploads;
    // The sweep keeps the address of `uploads`, so both must belong to the same fixture object.
    // The other five slots are null, which limits these tests to sweeping local detail uploads.
    StaleUploadSweepSet sweep{nullptr, nullptr, nullptr, nullptr, nullptr, &uploads};

    // Reading and beginning are two steps with one error channel. A request the reader refuses
    // returns before the job list is touched.
    std::expected<void, std::string> begin(std::uint64_t id, const json& request) {
        auto read = read_local_detail_request(request);
        if (!read) return std::unexpected(read.error());
        return begin_local_detail_upload(jobs, uploads, sweep, id, std::move(*read), clock.now());
    }
    // "null" stands for a begin that succeeded, so accepted and refused rows fit in one table of
    // expected texts.
    std::string begin_text(std::uint64_t id, const json& request) {
        auto r = begin(id, request);
        return r ? "null" : r.error();
    }
};

TEST_F(LocalDetailUploadSteps, PreviewSizeAndContract) {
    // Built once and captured by reference, since two rows need the same 50,000 points.
    json points = json::array();
    for (int i = 0; i < 50'000; ++i) points.push_back({{"x", 1}, {"y", 1}});
    struct Row {
        std::string what;
        std::function<void(json&)> edit;
        std::string expected;
    };
    const std::string pixels = "Local detail uses the existing preview, up to one million pixels.";
    const std::string contract = "Unsupported local detail upload contract";
    // Each edit starts from a valid 1000 x 1000 request, exactly the million pixels allowed; one
    // more row of pixels gives 1,001,000 and is refused. In the overflow row 2^40 * 2^40 wraps to
    // 0 in 64 bits, so the wrapped product must not be taken for a small preview.
    const std::vector<Row> rows = {
        {"1000 x 1000", [](json&) {}, "null"},
        {"1000 x 1001", [](json& r) { r["height"] = 1001; }, pixels},
        {"width 0", [](json& r) { r["width"] = 0; }, pixels},
        {"overflowing product", [](json& r) { r["width"] = 1ull << 40; r["height"] = 1ull << 40; }, pixels},
        {"one byte of rgba", [](json& r) { r["rgba"] = json::array({0}); }, contract},
        {"schema 2", [](json& r) { r["schema"] = 2; }, contract},
        {"other algorithm", [](json& r) { r["algorithm"] = "local-detail-l02-v2"; }, contract},
        {"8 layers", [](json& r) { r["state"]["layers"] = json::array({{}, {}, {}, {}, {}, {}, {}, {}}); }, "null"},
        {"9 layers", [](json& r) { r["state"]["layers"] = json::array({{}, {}, {}, {}, {}, {}, {}, {}, {}}); }, contract},
        {"no layer", [](json& r) { r["state"]["layers"] = json::array(); }, contract},
        {"50,000 points", [&](json& r) { r["state"]["points"] = points; }, "null"},
        {"50,001 points",
         [&](json& r) {
             // Copies the shared array into this request before adding to it, so the total is
             // 50,001 here and the other row still sees 50,000.
             r["state"]["points"] = points;
             r["state"]["points"].push_back(json::object());
         },
         contract},
        {"previous null", [](json& r) { r["previous"] = nullptr; }, "null"},
    };
    std::uint64_t id = 100;
    for (const Row& row : rows) {
        json request = request_json(1000, 1000);
        row.edit(request);
        EXPECT_EQ(begin_text(++id, request), row.expected) << row.what;
        // Rows whose begin was refused are aborted as well, and the abort must answer true for
        // them too.
        ASSERT_TRUE(abort_local_detail_upload(jobs, uploads, id));  // keep below the job limit
    }
    auto mirror = request_json(10, 10);
    mirror["mirror"] = false;
    EXPECT_FALSE(read_local_detail_request(mirror)) << "an extra key is the reader's refusal";
    // Leaving out "previous" is allowed and leaves it unset, just as the row with an explicit null
    // is accepted above.
    auto absent = read_local_detail_request(request_json(10, 10));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->previous);
}

TEST_F(LocalDetailUploadSteps, JobLimitSweepAndDuplicates) {
    const std::string refused = "Native local detail job limit or duplicate ID";
    // The limit is four listed jobs. Ids 1 and 4 are uploads, 2 and 3 go straight into the job
    // list, and id 5 is refused until one of them leaves.
    ASSERT_EQ(begin_text(1, request_json(2, 2)), "null");
    EXPECT_EQ(begin_text(1, request_json(2, 2)), refused);
    // Upload 4 has to begin one millisecond after upload 1. When upload 1 later reaches 90.001 s
    // idle, upload 4 stands at exactly 90 s and survives the sweep, so just one slot opens.
    clock.advance(1ms);
    jobs.jobs.emplace(2, make_cancel_flag());  // jobs of other kinds count too
    jobs.jobs.emplace(3, make_cancel_flag());
    ASSERT_EQ(begin_text(4, request_json(2, 2)), "null");
    EXPECT_EQ(begin_text(5, request_json(2, 2)), refused);
    // A copy of the flag, because the sweep erases the entry it comes from and the flag is
    // examined afterwards.
    CancelFlag first = uploads.uploads.at(1).cancel;
    clock.advance(90s - 1ms);  // upload 1 idle exactly 90 s: not swept
    EXPECT_EQ(begin_text(5, request_json(2, 2)), refused);
    clock.advance(1ms);  // 90.001 s
    EXPECT_EQ(begin_text(5, request_json(2, 2)), "null");
    // Beginning an upload sweeps the stale ones first. A swept upload has its flag raised, so work
    // still holding the flag can stop, and it disappears from both the uploads and the job list.
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(uploads.uploads.contains(1));
    EXPECT_FALSE(jobs.jobs.contains(1));
}

TEST_F(LocalDetailUploadSteps, ChunksAndFinishRules) {
    // 128 * 256 pixels of four bytes are 131,072 bytes, or 2 * 65,536. After one accepted chunk
    // the upload is therefore exactly half full, which the finish below relies on.
    ASSERT_EQ(begin_text(9, request_json(128, 256)), "null");  // 131,072 bytes: two full chunks
    const std::vector<std::uint8_t> bytes(65'536, 7);
    const std::string text = encode_base64(bytes);
    auto chunk = [&](std::uint64_t id, std::uint64_t offset, std::string_view t) {
        auto r = append_local_detail_chunk(jobs, uploads, id, offset, t, clock.now());
        return r ? std::string("null") : r.error();
    };
    EXPECT_EQ(chunk(9, 0, text), "null");
    // A chunk has to start where the received bytes end. After the first one that is 65,536, so
    // sending offset 0 again is refused and not written twice.
    EXPECT_EQ(chunk(9, 0, text), "Invalid local detail upload offset/chunk");
    // The offset is right this time; four more characters make the text longer than one full chunk
    // can be.
    EXPECT_EQ(chunk(9, 65'536, text + "AAAA"), "Invalid local detail upload offset/chunk");
    // "QR==" decodes to a single byte but leaves stray bits set in its second character; the
    // canonical spelling of that byte is "QQ==". Accepting both would give the same data two
    // texts.
    EXPECT_EQ(chunk(9, 65'536, "QR=="), "Noncanonical base64");
    EXPECT_EQ(chunk(9, 65'536, ""), "Local detail upload exceeds declared dimensions");
    EXPECT_EQ(chunk(8, 0, text), "Unknown local detail upload");
    auto taken = take_local_detail_upload(jobs, uploads, 9, clock.now());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Incomplete local detail upload");
    EXPECT_FALSE(jobs.jobs.contains(9)) << "a finish that fails early frees the job slot";
    // Taking an upload uses it up even when it fails, so a second finish finds nothing under the
    // id and the caller has to begin again.
    EXPECT_EQ(take_local_detail_upload(jobs, uploads, 9, clock.now()).error(), "Unknown local detail upload");

    // 128 * 128 * 4 = 65,536 bytes, complete after one chunk. That leaves the 91 idle seconds as
    // the only reason for the finish to fail.
    ASSERT_EQ(begin_text(10, request_json(128, 128)), "null");
    EXPECT_EQ(chunk(10, 0, text), "null");
    clock.advance(91s);
    EXPECT_EQ(take_local_detail_upload(jobs, uploads, 10, clock.now()).error(),
              "Local detail upload expired; preview again");
    EXPECT_FALSE(jobs.jobs.contains(10));

    ASSERT_EQ(begin_text(11, request_json(128, 128)), "null");
    // Raising the flag in the job list is enough to stop the next chunk.
    raise_cancel_flag(jobs.jobs.at(11));
    EXPECT_EQ(chunk(11, 0, text), "Native local detail check cancelled");
    // The two steps look at different flags. A chunk consults the flag now listed under the id,
    // which is fresh, and passes; the finish consults the flag the upload began with, which is
    // still raised, and answers cancelled.
    jobs.jobs[11] = make_cancel_flag();  // a newer job under the same id
    EXPECT_EQ(chunk(11, 0, text), "null");
    EXPECT_EQ(take_local_detail_upload(jobs, uploads, 11, clock.now()).error(), "Native local detail check cancelled");
    // The finish frees a slot only when the listed flag is its own. Erasing by id alone would drop
    // the newer job from the list.
    EXPECT_TRUE(jobs.jobs.contains(11)) << "the newer job keeps its listing";
}

TEST(LocalDetailState, ReaderForms) {
    const json state = json::parse(R"({"points":[],"layers":[],"model":null,"options":null})");
    EXPECT_TRUE(read_local_detail_state(state));
    json fifth = state;
    fifth["mirror"] = true;
    EXPECT_FALSE(read_local_detail_state(fifth));
    // A null model is accepted but a missing one is not: the object form needs its four keys, no
    // fewer and no more.
    json missing = state;
    missing.erase("model");
    EXPECT_FALSE(read_local_detail_state(missing));
    // The array form has no keys, so position decides: points, layers, model, options. The values
    // differ so that a swapped pair would show.
    auto array_form = read_local_detail_state(json::parse(R"([[{"x":1}],[{"color":"#000000"}],{"m":1},{"o":2}])"));
    ASSERT_TRUE(array_form);
    EXPECT_EQ((*array_form->points)[0]["x"], 1);
    EXPECT_EQ((*array_form->layers)[0]["color"], "#000000");
    EXPECT_EQ((*array_form->model)["m"], 1);
    EXPECT_EQ((*array_form->options)["o"], 2);
}

TEST(LocalDetailHelpers, LayersAndIdentities) {
    // A layer the stage draws hidden blocks the repair whatever form its flag takes.
    EXPECT_TRUE(any_layer_hidden(json::parse(R"([{"hidden":"true"}])")));
    EXPECT_TRUE(any_layer_hidden(json::parse(R"([{"hidden":0},{"hidden":1}])")));
    // Falsy flags leave a layer visible, and the entry 3, which is not an object, is passed over
    // instead of failing the check.
    EXPECT_FALSE(any_layer_hidden(json::parse(R"([{"hidden":0},{"hidden":""},{"hidden":null},{"hidden":false},3])")));
    EXPECT_TRUE(any_layer_hidden(json::parse(R"([{"color":"#000000"},{"hidden":true}])")));
    // Two layers are black and the first one, index 1, is the answer.
    EXPECT_EQ(find_black_layer(json::parse(R"([{"color":"#ff0000"},{"color":"#000000"},{"color":"#000000"}])")), 1u);
    // The colour must match in full: a longer text that begins with the black colour does not
    // count, nor does the short form.
    EXPECT_EQ(find_black_layer(json::parse(R"([{"color":"#0000000"},{"color":"#000"}])")), std::nullopt);
    // Only text ids are collected. The numeric id, the point without one and the entry that is not
    // an object are skipped without an error.
    auto ids = collect_point_ids(json::parse(R"([{"id70a":"a"},{"id70a":7},{"x":1},3])"));
    EXPECT_EQ(ids, (std::unordered_set<std::string>{"a"}));
}

TEST(LocalDetailHelpers, UnitsAndNumbers) {
    // One unit is a ten-thousandth of a millimetre, so 254.1235 mm is 2,541,235 units. Whole units
    // keep later clearance comparisons exact.
    EXPECT_EQ(local_detail_units(254.1235).value(), 2'541'235);
    EXPECT_EQ(local_detail_units(0).value(), 0);
    // 1.65 has no exact binary form, yet it must come out as the whole number 16,500 and not be
    // refused for its rounding error.
    EXPECT_EQ(local_detail_units(1.65).value(), 16'500);
    // 254.12345 mm would be 2,541,234.5 units and falls between two whole ones. Negative, infinite
    // and NaN values are refused with the same sentence.
    for (double bad : {254.12345, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_EQ(local_detail_units(bad).error(), "Local detail physical settings require at most four decimal places");
    // Text is not converted to a number, and the error names the key that was asked for.
    EXPECT_EQ(read_local_detail_number(json{{"width", "1"}}, "width").error(), "Invalid local detail width");
    EXPECT_EQ(read_local_detail_number(json{{"width", 3}}, "width").value(), 3.0);
}

// ---------------------------------------------------------------------------------------------
// The proposal

TEST(LocalDetailEngine, ProposalOnADrawnI) {
    LocalDetailCase c;
    FixedCentres centres;
    auto result = run_case(c, centres);
    ASSERT_TRUE(result) << result.error();
    const json& r = *result;
    EXPECT_EQ(r["algorithm"], "local-detail-l02-v1");
    EXPECT_EQ(r["nativeOnly"], true);
    const json& report = r["report"];
    // Stones a and b lie at (10, 10) and (90, 90), outside the area that runs from 40 to 60 mm
    // both ways; c at (50, 50) is inside it and is the one removed.
    EXPECT_EQ(report["keptExact"], 2);
    EXPECT_EQ(report["removed"], 1);
    EXPECT_EQ(report["placed"], 6);
    // The centres are 2.5 mm apart. Two local holes of radius 0.8 mm and a gap of 0.5 mm need 2.1
    // mm, so none blocks the next.
    EXPECT_EQ(report["blockedByNeighbors"], 0);
    // The bar is 4 x 16 mm at two pixels a millimetre, hence 8 x 32 pixels.
    EXPECT_EQ(report["sourceInkPixels"], 8 * 32);
    EXPECT_EQ(report["centerlineCoverage"], 0.75);
    EXPECT_EQ(report["holeDiameterMM"], 1.6);
    // Two kept stones and six new ones. The kept ones come first, so new stones start at index 2,
    // and their ids count up from 0 after the prefix.
    ASSERT_EQ(r["points"].size(), 8u);
    EXPECT_EQ(r["points"][0]["id70a"], "a");
    EXPECT_EQ(r["points"][2]["id70a"], "s70a-ld02-7-0");
    EXPECT_EQ(r["points"][7]["id70a"], "s70a-ld02-7-5");
    EXPECT_EQ(r["points"][2]["localDetailL02"], true);
    EXPECT_EQ(r["points"][2]["size70a"], "SS3");
    // The case starts with a single red layer; black is appended after it, and the new stones
    // point at that second layer by index.
    EXPECT_EQ(r["points"][2]["color"], 1);
    EXPECT_EQ(r["layers"].size(), 2u);
    EXPECT_EQ(r["layers"][1], json::parse(R"({"color":"#000000","hidden":false})"));
    const json& recipe = r["recipe"];
    EXPECT_EQ(recipe["pixelWidth"], 200);
    EXPECT_EQ(recipe["destination"], json::parse("[40.0,40.0,20.0,20.0]"));
    EXPECT_EQ(recipe["sourceHash"].get<std::string>().size(), 64u);
    // The mask handed to the generator is the bar, pixel for pixel.
    std::size_t ink = 0;
    for (std::uint64_t row = 0; row < 200; ++row)
        for (std::uint64_t col = 0; col < 200; ++col) {
            const bool bar = col >= 96 && col < 104 && row >= 84 && row < 116;
            // The mask holds one byte a pixel, 0 or 1, so adding the bytes counts the ink.
            ink += (*centres.last_mask)[row * 200 + col];
            ASSERT_EQ((*centres.last_mask)[row * 200 + col], bar ? 1 : 0) << col << "," << row;
        }
    EXPECT_EQ(ink, 256u);

    // A redo sends the recipe back: the repaired stones, wherever they lie, belong to the repair.
    LocalDetailCase redo;
    redo.set_points(r["points"]);
    redo.set_layers(r["layers"]);
    EXPECT_EQ(local_error_of(run_case(redo)), "Missing local detail recipe; no regeneration allowed");
    // The recipe is valid for the redo because preview, frame and area are unchanged. The id
    // prefix is the same as well: the six old stones are removed, so their ids are free to be used
    // again.
    redo.request.previous = make_shared_json(recipe);
    auto again = run_case(redo);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["report"]["removed"], 6);
    EXPECT_EQ((*again)["layers"].size(), 2u) << "the black layer is found again";
}

// One edit to a valid case and the sentence it is about. A passing row may still fail later with
// another sentence; it only shows that this particular check let the value through.
struct CheckRow {
    std::string what;
    std::function<void(LocalDetailCase&)> edit;
    std::string sentence;  // the step's sentence
    bool passes;           // true: the run does not fail with that sentence
};

// Each row edits a fresh case, so no change leaks into the next row.
void run_check_rows(const std::vector<CheckRow>& rows) {
    for (const CheckRow& row : rows) {
        LocalDetailCase c;
        row.edit(c);
        const std::string got = local_error_of(run_case(c));
        if (row.passes) {
            EXPECT_NE(got, row.sentence) << row.what;
        } else {
            EXPECT_EQ(got, row.sentence) << row.what;
        }
    }
}

TEST(LocalDetailEngine, RequestChecks) {
    const std::string frame = "Local detail requires a valid frame,100% density and zero extra axis spacing";
    const std::string decimals = "Local detail physical settings require at most four decimal places";
    const std::string prefix = "Invalid local stone identity prefix";
    const std::string smaller = "Choose a smaller local size or use enlargement only";
    const std::string area = "Select a valid source area inside the design";
    auto option = [](std::string key, json value) {
        // Captures the key and value by copy, because the edit runs from the table after this
        // helper's parameters are gone.
        return [key, value](LocalDetailCase& c) {
            json o = c.options();
            o[key] = value;
            c.set_options(o);
        };
    };
    auto layer_color = [](json value) {
        return [value](LocalDetailCase& c) {
            json l = c.layers();
            // A null value means the layer loses its colour altogether, which is refused as an
            // invalid layer, while a malformed colour has its own sentence.
            if (value.is_null()) l[0].erase("color");
            else l[0]["color"] = value;
            c.set_layers(l);
        };
    };
    auto image_size = [](std::string size) {
        return [size](LocalDetailCase& c) {
            json m = c.model();
            m["objects"]["image"]["size"] = size;
            c.set_model(m);
        };
    };
    // The rows come in pairs around each limit. Frame 600, gap 10, scale 3, an 80-byte prefix and
    // an area ending exactly on the frame pass, and the next step beyond is refused. Density is
    // compared as a value: 100, 100.0 and the text "100" pass, 99.5 does not.
    run_check_rows({
        {"frame 600", option("width", 600), frame, true},
        {"gap 10", option("gap", 10), frame, true},
        {"gap 0", option("gap", 0), frame, true},
        {"frame 600.00001", option("width", 600.00001), frame, false},
        {"gap 10.5", option("gap", 10.5), frame, false},
        {"density 100", option("density", 100), frame, true},
        {"density 100.0", option("density", 100.0), frame, true},
        {"density 99.5", option("density", 99.5), frame, false},
        {"density as text", option("density", "100"), frame, true},
        {"spaceX 0.5", option("spaceX", 0.5), frame, false},
        {"width 254.12345", option("width", 254.12345), decimals, false},
        {"width 254.1235", option("width", 254.1235), decimals, true},
        {"colour #AbCdEf", layer_color("#AbCdEf"), "Invalid local detail color", true},
        {"colour #abc", layer_color("#abc"), "Invalid local detail color", false},
        {"colour without #", layer_color("abcdef0"), "Invalid local detail color", false},
        {"no colour", layer_color(nullptr), "Invalid local detail layer", false},
        {"prefix with digits", [](LocalDetailCase& c) { c.request.id_prefix = "s70a-ld02-123"; }, prefix, true},
        {"prefix with _", [](LocalDetailCase& c) { c.request.id_prefix = "s70a-ld_02"; }, prefix, false},
        {"prefix not s70a-", [](LocalDetailCase& c) { c.request.id_prefix = "s71a-ld02"; }, prefix, false},
        {"prefix of 81 bytes", [](LocalDetailCase& c) { c.request.id_prefix = "s70a-" + std::string(76, '1'); }, prefix,
         false},
        {"prefix of 80 bytes", [](LocalDetailCase& c) { c.request.id_prefix = "s70a-" + std::string(75, '1'); }, prefix,
         true},
        {"size SS8", [](LocalDetailCase& c) { c.request.size = "SS8"; }, "Unsupported local stone size", false},
        {"image SS10, local SS3", [](LocalDetailCase&) {}, smaller, true},
        {"SS6 and SS6",
         [&](LocalDetailCase& c) {
             // Equal sizes are refused: the local stone has to be strictly smaller than the
             // image's.
             image_size("SS6")(c);
             c.request.size = "SS6";
         },
         smaller, false},
        {"image SS12", image_size("SS12"), smaller, false},
        {"image SS12 without requireSmaller",
         [&](LocalDetailCase& c) {
             // The same SS12 image is refused in the row above; with require_smaller off, the size
             // relation no longer decides.
             image_size("SS12")(c);
             c.request.require_smaller = false;
         },
         smaller, true},
        {"region at the right and bottom edges", [](LocalDetailCase& c) { c.request.region = {80, 80, 20, 20}; }, area,
         true},
        {"region past the edge", [](LocalDetailCase& c) { c.request.region = {80, 80, 20.0000001, 20}; }, area, false},
        {"scale 3", [](LocalDetailCase& c) { c.request.scale = 3; }, area, true},
        {"scale 3.0001", [](LocalDetailCase& c) { c.request.scale = 3.0001; }, area, false},
        {"catalog", [](LocalDetailCase& c) { c.set_model(json::parse(R"({"objects":{}})")); },
         "Local detail requires the versioned nominal catalog; original layout retained", false},
        {"no image owner", [](LocalDetailCase& c) { c.set_model(json::parse(R"({"catalog70s":"nominal70s-v1"})")); },
         "No image size owner", false},
        {"current layout fails",
         [](LocalDetailCase& c) {
             // The new stone sits 0.5 mm from stone a while both holes are 3.0 mm wide. The layout
             // as it stands is inspected too, so a clash far from the selected area also stops the
             // repair.
             json p = c.points();
             p.push_back(local_image_stone(10.5, 10, "clash"));
             c.set_points(p);
         },
         "Local detail layout does not meet the selected mixed-radius clearance/frame", false},
    });
}

TEST(LocalDetailEngine, SavedRecipe) {
    LocalDetailCase first;
    auto made = run_case(first);
    ASSERT_TRUE(made) << made.error();
    // A real recipe from a successful run; each row below spoils one member of it.
    const json recipe = (*made)["recipe"];
    const std::string stale = "Saved local detail source/frame identity is stale; undo or reset the repair";
    const std::string one_area = "This checkpoint supports one repair area; undo before selecting another";
    auto with_recipe = [&](std::function<void(json&)> edit) {
        // The recipe is captured by reference and outlives the table. Each edit works on its own
        // copy, so the rows start from the same recipe.
        return [&recipe, edit](LocalDetailCase& c) {
            json saved = recipe;
            edit(saved);
            c.request.previous = make_shared_json(saved);
        };
    };
    // The area may differ by a rounding error: 0.00005 mm passes and 0.0002 mm counts as another
    // area. The pixel width must also be a whole number in form: the JSON library compares 200 and
    // 200.0 as equal, so the refusal comes from the kind of number.
    run_check_rows({
        {"region off by 0.00005", with_recipe([](json& s) { s["region"][1] = 40.00005; }), one_area, true},
        {"region off by 0.0002", with_recipe([](json& s) { s["region"][2] = 20.0002; }), one_area, false},
        {"pixelWidth 200.0", with_recipe([](json& s) { s["pixelWidth"] = 200.0; }), stale, false},
        {"another preview", with_recipe([](json& s) { s["sourceHash"] = std::string(64, '0'); }), stale, false},
        {"another frame", with_recipe([](json& s) { s["frameWidth"] = 101; }), stale, false},
        {"region not an array", with_recipe([](json& s) { s["region"] = "40,40,20,20"; }), "Invalid saved local region",
         false},
    });
}

TEST(LocalDetailEngine, AreaMembershipAndInk) {
    const std::string lettering = "No dark lettering found in this selection";
    const std::string colored = "This repair version supports dark lettering; choose the text rather than colored artwork";
    const std::string crossing = "Enlarged source letters cross neighboring artwork; move or reduce enlargement";
    const std::string border = "Enlarged region exceeds the design border; move inward or reduce enlargement";
    const std::string protected_area =
        "Selected area contains protected, manually edited or text-owned stones; nothing changed";
    auto bar = [](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        // Repaints exactly the pixels of the drawn bar, which leaves no black ink behind to decide
        // the outcome.
        return [=](LocalDetailCase& c) { c.preview.fill(96, 104, 84, 116, r, g, b, a); };
    };
    auto with_stone = [](json stone) {
        return [stone](LocalDetailCase& c) {
            json p = c.points();
            p.push_back(stone);
            c.set_points(p);
        };
    };
    // The locked and the text stone stand at (45, 45), inside the area, where each forbids the
    // repair. The repaired one stands outside at (80, 20) and is still found, because repaired
    // stones count wherever they lie.
    json locked = local_image_stone(45, 45, "locked");
    locked["locked"] = true;
    json text = local_image_stone(45, 45, "text");
    text["text65"] = true;
    json repaired = local_image_stone(80, 20, "old");
    repaired["localDetailL02"] = true;
    run_check_rows({
        {"alpha 200 is not ink", bar(0, 0, 0, 200), lettering, false},
        {"luminance 220 is not ink", bar(220, 220, 220, 255), lettering, false},
        {"mid grey is ink", bar(128, 128, 128, 255), lettering, true},
        {"locked stone in an empty area",
         [&](LocalDetailCase& c) {
             // With the bar painted white there is no ink either. The protection sentence still
             // wins, so the stones are checked before the lettering is looked for.
             bar(255, 255, 255, 255)(c);
             with_stone(locked)(c);
         },
         protected_area, false},
        {"text stone", with_stone(text), protected_area, false},
        {"repaired stone outside the area", with_stone(repaired), "Missing local detail recipe; no regeneration allowed",
         false},
        {"enlargement over dark artwork",
         [](LocalDetailCase& c) {
             // Enlarged 1.5 times about (50, 50), the bar spans x 47 to 53 and y 38 to 62 mm. The
             // dark patch covers x 47 to 53 and y 38 to 40 mm, outside the selected area but under
             // the enlarged letters.
             c.request.scale = 1.5;
             c.preview.fill(94, 106, 76, 80, 0, 0, 0);
         },
         crossing, false},
        {"the same enlargement over white", [](LocalDetailCase& c) { c.request.scale = 1.5; }, crossing, true},
        {"dark edge pixel at scale 1",
         [](LocalDetailCase& c) {
             // Pixel column 80 covers 40.0 to 40.5 mm and the area now starts at 40.3, so its left
             // edge cuts through the dark column. Artwork running across the edge is a crossing
             // even without enlargement.
             c.request.region = {40.3, 40, 19.7, 20};
             c.preview.fill(80, 81, 84, 116, 0, 0, 0);
         },
         crossing, false},
        {"5e-9 mm past the frame",
         [](LocalDetailCase& c) {
             // The area already ends on the frame at 80 + 20 = 100 mm, so any offset to the right
             // goes past it. A few billionths of a millimetre are tolerated as rounding; the next
             // row's 0.001 mm is not.
             c.request.region = {80, 40, 20, 20};
             c.request.offset_x = 5e-9;
         },
         border, true},
        {"0.001 mm past the frame",
         [](LocalDetailCase& c) {
             c.request.region = {80, 40, 20, 20};
             c.request.offset_x = 0.001;
         },
         border, false},
    });
    // Exactly 10 % of the ink coloured passes; one pixel more fails.
    LocalDetailCase ten;
    ten.preview.fill(96, 104, 84, 116, 0, 0, 0);
    // Dark red still counts as ink, so this recolours 8 * 2 = 16 pixels without changing the total
    // of 256.
    ten.preview.fill(96, 104, 84, 86, 100, 0, 0);  // 16 coloured
    ten.preview.fill(96, 98, 86, 87, 100, 0, 0);   // 18 coloured
    ten.preview.fill(96, 104, 112, 116, 255, 255, 255);  // ink 256 - 32 = 224
    ten.preview.fill(96, 104, 107, 112, 255, 255, 255);  // 224 - 40 = 184
    ten.preview.fill(96, 100, 106, 107, 255, 255, 255);  // 184 - 4 = 180
    EXPECT_EQ(local_error_of(run_case(ten)), "ok") << "18 of 180 ink pixels coloured";
    // This pixel was black ink already, so the total stays at 180 while the coloured count rises
    // from 18 to 19.
    ten.preview.set(98, 86, 100, 0, 0);
    EXPECT_EQ(local_error_of(run_case(ten)), colored) << "19 of 180";

    LocalDetailCase edge;  // a stone exactly on the area's right edge belongs to the area
    with_stone(local_image_stone(60, 50, "edge"))(edge);
    auto r = run_case(edge);
    ASSERT_TRUE(r) << r.error();
    // The two removed stones are c, in the middle, and the one at x = 40 + 20 = 60. If edge stones
    // did not belong to the area, the count would be 1.
    EXPECT_EQ((*r)["report"]["removed"], 2);
}

TEST(LocalDetailEngine, LayersHolesAndClearance) {
    // An existing black layer is used again and none is added. With one kept stone, points[1] is
    // the first new one and carries layer index 0.
    LocalDetailCase black;
    black.set_layers(json::parse(R"([{"color":"#000000"}])"));
    black.set_points(json::array({local_image_stone(10, 10, "a")}));
    auto r = run_case(black);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["layers"].size(), 1u);
    EXPECT_EQ((*r)["points"][1]["color"], 0);

    json seven = json::array();
    for (int i = 0; i < 7; ++i) seven.push_back({{"color", "#11111" + std::to_string(i)}});
    LocalDetailCase gains;
    gains.set_layers(seven);
    r = run_case(gains);
    ASSERT_TRUE(r) << r.error();
    // Seven layers leave room for one more, so black becomes the eighth, at index 7.
    EXPECT_EQ((*r)["layers"][7]["color"], "#000000");
    EXPECT_EQ((*r)["points"][2]["color"], 7);
    // Now eight layers are in use and none of them is black, so there is nothing to reuse and no
    // room to add.
    seven.push_back({{"color", "#222222"}});
    LocalDetailCase full;
    full.set_layers(seven);
    EXPECT_EQ(local_error_of(run_case(full)), "Eight colors are already in use; free one color before adding black detail");

    // A layer the stage draws hidden blocks the repair whatever form its flag takes in the file.
    LocalDetailCase hidden_one;
    for (const char* layers : {R"([{"color":"#ff0000","hidden":1}])", R"([{"color":"#ff0000","hidden":"yes"}])",
                               R"([{"color":"#ff0000","hidden":true}])"}) {
        hidden_one.set_layers(json::parse(layers));
        EXPECT_EQ(local_error_of(run_case(hidden_one)), "Unhide layers before applying a local source repair") << layers;
    }
    hidden_one.set_layers(json::parse(R"([{"color":"#ff0000","hidden":0}])"));
    EXPECT_EQ(local_error_of(run_case(hidden_one)), "ok");

    // The allowance applies to the local stone too: raising it from 0.2 to 0.25 mm takes the local
    // hole from 1.6 to 1.65 mm.
    LocalDetailCase wide;
    wide.set_model(testing::local_image_model(0.25));
    r = run_case(wide);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["report"]["holeDiameterMM"], 1.65);
    EXPECT_EQ((*r)["recipe"]["holeExtra"], 0.25);

    // An allowance of 0.0001 makes the local hole odd; the kept stones belong to a text owner so
    // that the current layout's inspection never reads the image allowance.
    LocalDetailCase odd;
    // The local hole becomes 1.4 + 0.0001 = 1.4001 mm, or 14,001 units. Its radius would be
    // 7,000.5 units, which whole units cannot hold.
    json model = testing::local_image_model(0.0001);
    model["objects"]["text1"] = json::parse(
        R"({"kind":"text","size":"SS10","diameter70s":2.8,"holeExtra":0.2,"holeDiameter70s":3.0})");
    odd.set_model(model);
    json kept = json::array({local_image_stone(10, 10, "a")});
    kept[0]["owner70a"] = "text1";
    odd.set_points(kept);
    EXPECT_EQ(local_error_of(run_case(odd)), "Local hole radius exceeds supported decimal precision");
}

TEST(LocalDetailEngine, ClearanceIsExactAndIdentitiesAreFresh) {
    // A kept hole of radius 1.5 mm at (50, 37); local radius 0.8 mm and gap 0.5 mm reach 2.8 mm.
    auto with_centres = [](json points) {
        FixedCentres f;
        f.points = std::move(points);
        return f;
    };
    LocalDetailCase c;
    c.set_points(json::array({local_image_stone(50, 37, "k")}));
    // From 37 to 39.8 is exactly the reach of 1.5 + 0.8 + 0.5 = 2.8 mm. Touching the limit is
    // allowed, while 39.7999 in the next run is one unit short and is blocked.
    auto at = run_case(c, with_centres(json::parse(R"([{"x":50,"y":39.8},{"x":50,"y":45}])")));
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ((*at)["report"]["placed"], 2);
    auto closer = run_case(c, with_centres(json::parse(R"([{"x":50,"y":39.7999},{"x":50,"y":45}])")));
    ASSERT_TRUE(closer) << closer.error();
    EXPECT_EQ((*closer)["report"]["placed"], 1);
    EXPECT_EQ((*closer)["report"]["blockedByNeighbors"], 1);
    // Ids count the stones placed, not the centres offered: the first centre was blocked, so the
    // second one gets number 0.
    EXPECT_EQ((*closer)["points"][1]["id70a"], "s70a-ld02-7-0");
    auto pair = run_case(c, with_centres(json::parse(R"([{"x":50,"y":45},{"x":50,"y":47},{"x":50,"y":47.1}])")));
    ASSERT_TRUE(pair) << pair.error();
    // Centres are taken in order, and a blocked one leaves no hole behind. 47.1 is measured
    // against 45, exactly 2.1 mm away, and not against the refused 47.
    EXPECT_EQ((*pair)["report"]["blockedByNeighbors"], 1) << "47 is within 2.1 mm of 45; 47.1 is not";
    EXPECT_EQ((*pair)["points"][2]["id70a"], "s70a-ld02-7-1");
    // The only centre is 2 mm from the kept stone. A repair that would place nothing is refused as
    // a whole, so the stones in the area are not lost without a replacement.
    EXPECT_EQ(local_error_of(run_case(c, with_centres(json::parse(R"([{"x":50,"y":39}])")))),
              "No safe local stones fit; original layout retained");
    EXPECT_EQ(local_error_of(run_case(c, with_centres(json::array()))), "No safe local stones fit; original layout retained");

    LocalDetailCase taken;
    // This stone lies outside the area and is kept, and it already carries the id the first new
    // stone would receive.
    taken.set_points(json::array({local_image_stone(10, 10, "s70a-ld02-7-0")}));
    EXPECT_EQ(local_error_of(run_case(taken)), "Local stone identity collision; preview again");

    CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(local_error_of(run_case(LocalDetailCase{}, FixedCentres{}, cancel)), "Local detail preview cancelled");
}

// The clearance pass files kept holes in a table of cells (or a hash when the stones are spread
// too wide for one); whichever it uses, the placed centres must be those of checking every centre
// against every hole. Centres on a 0.1 mm grid put many of them exactly at reach and on cell edges.
TEST(LocalDetailEngine, ClearanceMatchesEveryHoleAgainstEveryCentre) {
    const json model = json::parse(R"({"catalog70s":"nominal70s-v1","objects":{"image":{"kind":"image","size":"SS10",)"
                                   R"("diameter70s":2.8,"holeExtra":0.2,"holeDiameter70s":3.0}}})");
    constexpr std::int64_t kRadius = 8'000;
    constexpr std::int64_t kGap = 5'000;
    // Read from the catalog, as the kept stones' holes are: 3.0 mm is 30,000 units, so the radius
    // is 15,000. With the local radius and gap the reach is 28,000 units.
    const std::int64_t kept_radius = read_stone_size_catalog(local_image_stone(0, 0, "a"), model)->cutting_hole_units / 2;
    std::uint32_t seed = 7;
    // A fixed seed gives the same layouts on every run. Unsigned arithmetic wraps without
    // undefined behaviour, and the shift drops the low bits, which repeat soonest in a generator
    // of this kind. The seed carries on from the first case into the second.
    auto next = [&] {
        seed = seed * 1'664'525u + 1'013'904'223u;
        return seed >> 8;
    };
    struct Case {
        const char* name;
        double far;  // a kept stone this far out spreads the layout beyond any table
    };
    for (const Case& c : {Case{"table", 0.0}, Case{"hash", 1e9}}) {
        json kept = json::array();
        for (int i = 0; i < 150; ++i)
            kept.push_back(local_image_stone((next() % 1'000) / 10.0, (next() % 1'000) / 10.0, "k" + std::to_string(i)));
        if (c.far > 0) kept.push_back(local_image_stone(c.far, c.far, "far"));
        json generated = json::array();
        for (int i = 0; i < 600; ++i) generated.push_back({{"x", (next() % 1'000) / 10.0}, {"y", (next() % 1'000) / 10.0}});
        // In the hash case this centre is 0.3 mm from the far stone, well under the reach of 2.8
        // mm. It must be blocked out there as well, which fails if distant holes are filed
        // wrongly.
        generated.push_back({{"x", c.far > 0 ? c.far : 50.0}, {"y", c.far > 0 ? c.far + 0.3 : 50.0}});

        // The input holds plain pointers to the kept stones, the centres and the model, so these
        // have to stay alive during the call.
        auto placed = place_local_stones({&kept, &generated, &model, kRadius, kGap, "SS3", "s70a-ld02-1", 0},
                                         make_cancel_flag());
        ASSERT_TRUE(placed) << placed.error();

        struct Disc {
            std::int64_t x, y, r;
        };
        // The plain reference: every accepted centre is tested against every hole so far, with no
        // cells involved.
        std::vector<Disc> discs;
        for (const json& k : kept)
            discs.push_back({*local_detail_units(k["x"].get<double>()), *local_detail_units(k["y"].get<double>()), kept_radius});
        std::vector<std::string> expected;
        for (const json& g : generated) {
            const std::int64_t X = *local_detail_units(g["x"].get<double>());
            const std::int64_t Y = *local_detail_units(g["y"].get<double>());
            bool clear = true;
            for (const Disc& d : discs) {
                // Squares are taken in 128 bits. The far stone is 10^13 units out, and a squared
                // difference of about 10^26 does not fit in 64.
                const i128 dx = X - d.x, dy = Y - d.y, reach = d.r + kRadius + kGap;
                // Strictly less, so a centre exactly at reach stays clear; on the 0.1 mm grid that
                // happens often. Comparing squares avoids a square root and its rounding.
                if (dx * dx + dy * dy < reach * reach) clear = false;
            }
            if (!clear) continue;
            expected.push_back(g.dump());
            // An accepted centre becomes a hole for the ones after it, with the smaller local
            // radius. The outcome therefore depends on the order of the centres, and the real pass
            // has to keep the same order.
            discs.push_back({X, Y, kRadius});
        }
        std::vector<std::string> got;
        // Only the coordinates are compared, as text and in sequence, so a stone placed out of
        // order or with an altered number fails as well.
        for (const json& stone : placed->stones) got.push_back(json{{"x", stone["x"]}, {"y", stone["y"]}}.dump());
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_EQ(placed->blocked, generated.size() - expected.size()) << c.name;
        // Both outcomes occur often enough for the comparison to mean something.
        EXPECT_GT(expected.size(), 20u) << c.name;
        EXPECT_GT(placed->blocked, 200u) << c.name;
    }
}

// Every kept hole is read before any kept centre: a refused hole is reported even when an earlier
// stone's centre is refused too.
TEST(LocalDetailEngine, KeptHolesAreRefusedBeforeKeptCentres) {
    const json model = testing::local_image_model(0.2);
    json bad_centre = local_image_stone(10, 10, "a");
    bad_centre["x"] = "10";
    json bad_hole = local_image_stone(20, 20, "b");
    // No object in the model has this name, so the stone's hole cannot be found. The other stone
    // has a readable hole, but its x is text.
    bad_hole["owner70a"] = "nobody";
    const json generated = json::array();
    const json both = json::array({bad_centre, bad_hole});
    const json centre_only = json::array({bad_centre, local_image_stone(20, 20, "b")});
    // There are no generated centres, so a refusal can only come from reading the kept stones.
    auto run = [&](const json& kept) {
        auto r = place_local_stones({&kept, &generated, &model, 8'000, 5'000, "SS3", "s70a-ld02-1", 0}, make_cancel_flag());
        return r ? std::string("ok") : r.error();
    };
    const std::string hole_sentence = run(json::array({bad_hole}));
    EXPECT_NE(hole_sentence, "ok");
    // The stone with the bad centre stands first in the list, yet the hole's sentence is expected:
    // one loop doing both reads per stone would report the centre instead.
    EXPECT_EQ(run(both), hole_sentence);
    EXPECT_EQ(run(centre_only), "Invalid local detail x");
}

// A generated centre is read x first, then y, then both are converted: the first refusal in that
// order ends the pass, whatever form the centre takes.
TEST(LocalDetailEngine, GeneratedCentresAreCheckedXThenYThenTheirUnits) {
    const json model = testing::local_image_model(0.2);
    const json kept = json::array({local_image_stone(10, 10, "a")});
    const std::string decimals = "Local detail physical settings require at most four decimal places";
    struct Case {
        const char* name;
        json point;
        std::string expected;
    };
    // The row with x = -1 and a text y fixes the order. Converting x as soon as it was read would
    // give the decimals sentence; the expected answer is the refusal of y, so both are read first.
    const std::vector<Case> cases = {
        {"decimals", json::parse(R"({"x":50.5,"y":60.25})"), "ok"},
        {"whole numbers", json::parse(R"({"x":50,"y":60})"), "ok"},
        {"more members", json::parse(R"({"w":1,"x":50.5,"yy":"no","y":60.25,"z":null})"), "ok"},
        {"no x", json::parse(R"({"y":60})"), "Invalid local detail x"},
        {"not an object", json(5), "Invalid local detail x"},
        {"text y", json::parse(R"({"x":50,"y":"60"})"), "Invalid local detail y"},
        {"both read before either is converted", json::parse(R"({"x":-1,"y":"60"})"), "Invalid local detail y"},
        {"five decimals", json::parse(R"({"x":50.00001,"y":60})"), decimals},
        {"negative y", json::parse(R"({"x":50,"y":-0.5})"), decimals},
        {"beyond any frame", json::parse(R"({"x":50,"y":1e15})"), decimals},
    };
    for (const Case& c : cases) {
        const json generated = json::array({c.point});
        auto r = place_local_stones({&kept, &generated, &model, 8'000, 5'000, "SS3", "s70a-ld02-1", 0}, make_cancel_flag());
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.name;
        if (r) {
            // (50, 60) is far from the one kept stone at (10, 10), so clearance blocks none of the
            // well-formed centres.
            ASSERT_EQ(r->stones.size(), 1u) << c.name;
            EXPECT_EQ(r->stones[0]["x"], c.point["x"]) << c.name;
        }
    }
}

TEST(LocalDetailEngine, Readability) {
    json a = assess_local_readability(15, 1.65, 0.5);
    EXPECT_EQ(a["sourceInkHeightMM"], 15.0);
    // The pitch is the 1.65 mm hole plus the 0.5 mm gap plus 0.01, so 15 mm of ink holds about 6.9
    // stones in height and draws no warning. The 5 mm case below holds about 2.3 and does.
    EXPECT_DOUBLE_EQ(a["verticalStonePitches"].get<double>(), 15 / 2.16);
    EXPECT_TRUE(a["qualityWarning"].is_null());
    EXPECT_EQ(a["qualityDiagnostic"], "physical-resolution-advisory-v1");
    EXPECT_EQ(a["notAReadabilityGuarantee"], true);
    EXPECT_TRUE(assess_local_readability(5, 1.65, 0.5)["qualityWarning"].is_string());

    // Ink rows 120 to 149 of a 600-row preview of a 300 mm frame span 15 mm.
    LocalDetailCase tall;
    tall.preview = testing::LocalPreview(600, 600);
    tall.preview.fill(96, 104, 120, 150, 0, 0, 0);
    // The declared size has to follow the replaced preview; the case was built for 200 x 200
    // pixels.
    tall.request.width = tall.request.height = 600;
    tall.set_options(json::parse(R"({"width":300,"height":300,"gap":0.5})"));
    tall.set_model(testing::local_image_model(0.25));
    // At two pixels a millimetre the ink lies at y 60 to 75 mm, inside the area's 55 to 80. Stone
    // c at (50, 50) is now outside the area and is kept, 12 mm from the nearest new centre.
    tall.request.region = {40, 55, 20, 25};
    FixedCentres centres;
    centres.points = json::parse(R"([{"x":50,"y":62},{"x":50,"y":67}])");
    auto r = run_case(tall, centres);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["report"]["resolution"]["sourceInkHeightMM"], 15.0);
    EXPECT_TRUE((*r)["report"]["resolution"]["qualityWarning"].is_null());
}

}  // namespace
}  // namespace corv
