// One checked portrait from a test package of our provider, the stand-in runtime and models and
// the stand-in landmarker, with test pins: identity, framing, package files, cancellation, the
// runtime sentence and the result object against its own validation.

#include "portrait/checked_portrait.hpp"

#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "portrait/engine_package.hpp"
#include "portrait/runtime_prerequisites.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace corv {
namespace {

using nlohmann::json;
using test::EnginePackage;

// A bright disc on a dark ground.
std::vector<std::uint8_t> bright_disc_frame() {
    // The whole frame starts at 25, and the loop below overwrites just the disc.
    std::vector<std::uint8_t> rgb(640 * 640 * 3, 25);
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            // The radius is 180 and its edge belongs to the disc: (500, 320) gives 32400 and is
            // painted, (501, 320) gives 32761 and is skipped.
            if ((x - 320) * (x - 320) + (y - 320) * (y - 320) > 180 * 180) continue;
            std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * 640 + x) * 3;
            // Red runs from 170 to 239 and blue from 160 to 239, so neither cast wraps.
            p[0] = static_cast<std::uint8_t>(170 + (x + y) % 70);
            p[1] = 210;
            p[2] = static_cast<std::uint8_t>(160 + (3 * x) % 80);
        }
    }
    return rgb;
}

// Builds a request that passes all identity checks for the given subject kind. The table cases
// start from it and then spoil one thing, so the digest here has to match the pixels it is sent
// with.
PortraitRequest disc_request(const char* kind) {
    PortraitRequest r;
    r.schema = 1;
    r.algorithm = std::string(kPortraitAlgorithm);
    r.interpretation = "p06-p10-p12-mask-only-v1";
    r.subject_kind = kind;
    r.rgb = bright_disc_frame();
    r.source_sha256 = sha256_hex(r.rgb);
    r.physical = {100, 100, 2.8, 0.2, 0.6, 100, 0, 0, "SS10"};
    // The number has no default look, so finding it again in the summary shows that the request's
    // revision reached the result.
    r.revision = 41;
    return r;
}

// Flattens a result into one line, or gives the error sentence as it is, so that a table row can
// expect either outcome with a single string.
std::string summary(const std::expected<json, std::string>& result) {
    if (!result) return result.error();
    const json& r = *result;
    // The const operator[] of the json library does not add a missing key, it requires the key to
    // be there. The members read here are therefore a precondition on a successful result.
    const json& crop = r["effectiveCrop"];
    const json& exact = r["validation"]["exact"];
    std::string s = "crop " + std::to_string(crop["left"].get<std::int64_t>()) + " " +
                    std::to_string(crop["top"].get<std::int64_t>()) + " " +
                    std::to_string(crop["side"].get<std::uint64_t>());
    // Equal digests mean that the framing left the pixels unchanged. A crop of the full 640 side
    // therefore reads "same frame", and a real crop reads "reframed".
    s += r["effectiveFrameSHA256"] == r["sourceSHA256"] ? " | same frame" : " | reframed";
    s += " | framing " + r["framing"]["mode"].get<std::string>();
    s += r["points"].empty() ? " | no points" : " | points";
    // A mask that is not binary counts as 0 bytes instead of throwing. A complete one has 640 *
    // 640 = 409600.
    s += " | mask " + std::to_string(r["mask"].is_binary() ? r["mask"].get_binary().size() : 0);
    // The object check comes first, because looking up a key in a null value through a const
    // reference is not allowed.
    s += exact.is_object() && exact["pass"] == true ? " | pass" : " | no pass";
    s += r["faceCount"].is_null() ? " | faces null" : " | faces " + std::to_string(r["faceCount"].get<std::uint64_t>());
    // std::to_string prints a double with six decimals, which is why the expected lines say
    // 3.000000.
    s += " | hole " + std::to_string(r["hole"].get<double>()) + " revision " + std::to_string(r["revision"].get<std::uint64_t>());
    return s;
}

// Runs `body` in a child with the stand-in runtime loaded: the engine's pool is process-wide.
std::string in_package_child(const std::function<std::string(EnginePackage&)>& body) {
    // The body is captured by reference, which holds because the child's result is awaited before
    // this function returns.
    return test::run_in_child([&] {
        try {
            auto fake = test::load_fake_runtime();
            test::reset_fake_landmarker();
            EnginePackage package;
            return body(package);
        } catch (const std::exception& e) {
            return std::string("threw: ") + e.what();
        }
    });
}

// The line expected of an unspoiled run. It is shared with the case that removes the face files,
// which must change nothing for the kind "other".
const std::string kOriginalOk =
    "crop 0 0 640 | same frame | framing original | points | mask 409600 | pass | faces null | hole 3.000000 "
    "revision 41";

// Each row spoils one part of a valid run and names the exact line or refusal expected. The people
// case after the table is separate because its sentence comes from the resource check and not from
// a constant.
TEST(CheckedPortrait, RunsFromATestPackage) {
    using Spoil = std::function<void(EnginePackage&, PortraitRequest&, Framing&, CancelFlag&)>;
    struct Case {
        const char* name;
        // Receives everything by reference before the run starts, so a row can change package
        // files, pixels, framing or the cancel flag.
        Spoil spoil;
        std::string expected;
    };
    // Deletes the three files that a run for people needs and a run for "other" does without.
    const auto remove_face_files = [](EnginePackage& p) {
        for (const char* f : {"libmediapipe.dll", "face_landmarker_exact_run40.task", "selfie_multiclass_exact_run40.onnx"})
            std::filesystem::remove(p.folder / f);
    };
    // In the manual rows the numbers are zoom and position. Zoom 200 halves the side to 320, and
    // position 50, 0 puts left at 160, half of the 320 spare pixels, and top at 0. Zoom 100 leaves
    // no spare pixels, so 30 and 70 have no effect.
    const Case cases[] = {
        {"other, original", [](EnginePackage&, PortraitRequest&, Framing&, CancelFlag&) {}, kOriginalOk},
        {"manual zoom 100 is the whole frame",
         [](EnginePackage&, PortraitRequest&, Framing& f, CancelFlag&) { f = framing::Manual{100, 30, 70}; },
         "crop 0 0 640 | same frame | framing manual | points | mask 409600 | pass | faces null | hole 3.000000 "
         "revision 41"},
        {"manual zoom 200", [](EnginePackage&, PortraitRequest&, Framing& f, CancelFlag&) { f = framing::Manual{200, 50, 0}; },
         "crop 160 0 320 | reframed | framing manual | points | mask 409600 | pass | faces null | hole 3.000000 "
         "revision 41"},
        {"other without the face files",
         [&](EnginePackage& p, PortraitRequest&, Framing&, CancelFlag&) { remove_face_files(p); }, kOriginalOk},
        {"a correct digest of other pixels",
         [](EnginePackage&, PortraitRequest& r, Framing&, CancelFlag&) {
             // One flipped bit in a copy gives a well-formed digest that belongs to other pixels.
             // This reaches the comparison, whereas the upper-case digest below is refused for its
             // form.
             std::vector<std::uint8_t> other = r.rgb;
             other[0] ^= 1;
             r.source_sha256 = sha256_hex(other);
         },
         "Portrait pixel identity mismatch"},
        {"an upper-case digest",
         [](EnginePackage&, PortraitRequest& r, Framing&, CancelFlag&) {
             // The cast to unsigned char is needed because toupper is undefined for negative char
             // values. Digits pass through unchanged.
             for (char& c : r.source_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "Invalid portrait frame identity"},
        {"manual zoom 99", [](EnginePackage&, PortraitRequest&, Framing& f, CancelFlag&) { f = framing::Manual{99, 0, 0}; },
         "Invalid manual portrait framing"},
        {"manual before the contract",
         [](EnginePackage&, PortraitRequest& r, Framing& f, CancelFlag&) {
             // Both the position 101 and schema 2 are unacceptable here. Expecting the framing
             // sentence fixes the order in which the two are checked.
             f = framing::Manual{100, 101, 0};
             r.schema = 2;
         },
         "Invalid manual portrait framing"},
        {"cancelled before the work", [](EnginePackage&, PortraitRequest&, Framing&, CancelFlag& c) { c->store(true); },
         "Portrait cancelled"},
        {"cancelled right after the diagnostics",
         [](EnginePackage& p, PortraitRequest&, Framing&, CancelFlag& c) {
             // The capture copies the shared pointer, so the callback sets the same flag that the
             // run holds. The flag goes up after validation, and the run must then refuse to hand
             // out its finished result.
             p.setup.after_validation = [c] { c->store(true); };
         },
         "Portrait final validation refused; existing design retained"},
        {"the CV provider does not load",
         [](EnginePackage& p, PortraitRequest&, Framing&, CancelFlag&) {
             // The file is replaced first and pinned again afterwards, so the run gets as far as
             // loading it. The refusal expected is that of the load.
             p.place("mi02_cv_provider.dll", "not a library");
             p.repin();
         },
         map_runtime_load_error("Pinned native CV provider load refused")},
    };
    // A new child and a new package for each row keep one row's damage from reaching the next.
    for (const Case& c : cases) {
        const std::string out = in_package_child([&](EnginePackage& package) {
            PortraitRequest request = disc_request("other");
            Framing framing = framing::Original{};
            CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
            c.spoil(package, request, framing, cancel);
            // The setup is read after the spoil has run, so a callback placed in it takes effect.
            return summary(run_native_portrait(package.folder, std::move(request), cancel, framing, package.setup));
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }

    // A run for people without the face files must refuse with the very sentence of the resource
    // check.
    const std::string people = in_package_child([&](EnginePackage& package) {
        remove_face_files(package);
        // Asked after the files are gone, so that it yields the error to compare with.
        const auto expected = check_portrait_resource_files(package.folder, true);
        const auto result = run_native_portrait(package.folder, disc_request("people"),
                                                std::make_shared<std::atomic<bool>>(false), framing::Original{},
                                                package.setup);
        // Both sides must have failed before error() may be read on either. In any other outcome
        // the summary is returned, so the mismatch shows what happened.
        return !expected && !result && result.error() == expected.error() ? std::string("resources sentence")
                                                                           : summary(result);
    });
    EXPECT_EQ(people, "resources sentence");
}

// Checks the shape of the points and the mask inside the child and reports a short text. The first
// 1 stands for at least one point and the second for a passed validation.
TEST(CheckedPortrait, PointsAreTheValidatedStones) {
    const std::string out = in_package_child([](EnginePackage& package) {
        const auto result = run_native_portrait(package.folder, disc_request("other"),
                                                std::make_shared<std::atomic<bool>>(false), framing::Original{},
                                                package.setup);
        if (!result) return result.error();
        const json& points = (*result)["points"];
        std::string s = std::to_string(points.size() > 0);
        for (const json& p : points) {
            // Three members together with the three named ones means that a point carries exactly
            // color, x and y.
            if (p.size() != 3 || p["color"] != 0 || !p["x"].is_number() || !p["y"].is_number()) return std::string("bad point");
        }
        // The reply writer writes the mask's bytes as the array of their integers.
        const json& mask = (*result)["mask"];
        if (!mask.is_binary()) return std::string("bad mask");
        // The mask is binary: a value such as 255 for a set pixel would be refused here.
        for (const std::uint8_t m : mask.get_binary()) {
            if (m > 1) return std::string("bad mask");
        }
        const json& exact = (*result)["validation"]["exact"];
        return s + " " + std::to_string(exact.is_object() && exact["pass"] == true);
    });
    EXPECT_EQ(out, "1 1");
}

// Compares the direct text writer with the plain route of building json values and encoding them.
// The stones hold numbers that are hard to print: negative zero, small and large exponents, the
// double next to 0.51 and the smallest subnormal.
TEST(CheckedPortrait, ReplyTextWritesThePointsAsTheirValuesWouldBe) {
    const std::vector<PortraitStone> stones = {
        {1.5, 2.25, 1.5},          {600, 0, 1.5},          {-0.0, 1e-7, 1.5},
        {123.456789, 599.999999, 1.5}, {1e16, 4294967296.000001, 1.5}, {std::nextafter(0.51, 1.0), 5e-324, 1.5},
    };
    // The lengths cover the empty list, a single point without a separator, and all six.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, stones.size()}) {
        const std::vector<PortraitStone> some(stones.begin(), stones.begin() + static_cast<std::ptrdiff_t>(count));
        // The null under "points" marks the place where the stones go. Keys are sorted, so "mask"
        // comes before it and "revision" and "zone" after it, which tests the joins on both sides.
        const json members = {{"mask", json::binary({0, 1, 7})}, {"points", nullptr}, {"revision", 41u}, {"zone", "last"}};
        json with_points = members;
        with_points["points"] = portrait_points_json(some);
        const auto expected = encode_ordered_project_json(with_points, nullptr);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(checked_portrait_text(CheckedPortrait{members, some}), *expected) << count << " points";
    }
    // Both routes must refuse a NaN coordinate, and with the same error. The broken stone is
    // second, after one that can be written.
    const std::vector<PortraitStone> broken = {{1, 2, 1.5}, {std::nan(""), 2, 1.5}};
    EXPECT_EQ(checked_portrait_text(CheckedPortrait{json{{"points", nullptr}}, broken}).error(),
              encode_ordered_project_json(json{{"points", portrait_points_json(broken)}}, nullptr).error());
}

// A layout's points are written in batches with their coordinates' texts remembered: rows that
// repeat their y and, every other row, their x, of lengths around a batch, with values that fall
// into the same remembered slot, and a stone that is not finite in the first or a later batch.
TEST(CheckedPortrait, ReplyTextOfRowsOfPointsWritesEachAsItsValue) {
    // Lays stones in rows of 37, with odd rows shifted. Stone 40 is row 1, column 3: x = 45.375125
    // + 21.06006 + 3.51001 = 69.945195 and y = 150.447618.
    const auto layout = [](std::size_t count) {
        std::vector<PortraitStone> stones;
        for (std::size_t i = 0; i < count; ++i) {
            // The integer division happens before the cast, so row is a whole number and stones of
            // one row share the same y to the bit.
            const auto row = static_cast<double>(i / 37), column = static_cast<double>(i % 37);
            const double shift = (i / 37) % 2 == 1 ? 3.51001 : 0;
            stones.push_back({45.375125 + 7.02002 * column + shift, 144.368618 + 6.079 * row, 1.5});
        }
        return stones;
    };
    const json members = {{"points", nullptr}, {"revision", 41u}};
    // The reference text, made by the plain json route from the same members.
    const auto plain = [&](const std::vector<PortraitStone>& stones) {
        json with_points = members;
        with_points["points"] = portrait_points_json(stones);
        return encode_ordered_project_json(with_points, nullptr);
    };
    // Two stones are appended to each layout, so the lists written hold 257, 258, 259, 515 and
    // 3002 stones.
    for (const std::size_t count : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{513},
                                    std::size_t{3000}}) {
        std::vector<PortraitStone> stones = layout(count);
        // Many distinct texts share the table's slots, and a repeat of an early one comes late.
        stones.push_back({0.000001, 1e-7, 1.5});
        // The standard lets push_back take an element of the same vector, even when the vector has
        // to grow.
        stones.push_back(stones.front());
        const auto expected = plain(stones);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(checked_portrait_text(CheckedPortrait{members, stones}), *expected) << count << " points";
        // Index 256 exists even for the shortest layout, thanks to the two appended stones.
        for (const std::size_t at : {std::size_t{0}, std::size_t{255}, std::size_t{256}, count - 1}) {
            std::vector<PortraitStone> broken = stones;
            // Just y is broken, so x of the same stone is still a valid number when the refusal
            // comes.
            broken[at].y = std::numeric_limits<double>::infinity();
            EXPECT_EQ(checked_portrait_text(CheckedPortrait{members, broken}).error(), plain(broken).error())
                << count << " points, broken at " << at;
        }
    }
}

}  // namespace
}  // namespace corv
