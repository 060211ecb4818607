// The import advisory over a finished source upload: when the image's transparency is trusted to
// separate artwork from backdrop, the corrected options; otherwise the options unchanged with the
// reason; the upload and contract refusals; cancellation.

#include "artwork/import_policy.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/source_request.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The helpers stamp each upload with this instant as its last activity, so a time passed as kStart
// + 90s reads directly as ninety seconds idle.
const MonotonicInstant kStart{std::chrono::seconds(1000)};

// An opaque image whose pixels for which `clear(x, y)` holds get the alpha `clear_alpha`.
template <class Clear>
PendingUpload upload(std::uint64_t width, std::uint64_t height, Clear clear, std::uint8_t clear_alpha = 0) {
    SourcePreparationRequest declared;
    declared.schema = 1;
    declared.preparation = "source70y-v1";
    declared.width = width;
    declared.height = height;
    PendingUpload u;
    u.declaration = declared;
    // Four bytes a pixel. This total is set apart from the declaration's width and height, so a
    // test can change those afterwards and leave the byte count agreeing with the data.
    u.declared_total = width * height * 4;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            // Rows are stored top to bottom, so pixel p = y * width + x has its alpha at byte 4 *
            // p + 3. Colour is white everywhere, which leaves alpha as the only thing that can
            // tell artwork from backdrop.
            u.bytes.insert(u.bytes.end(), {255, 255, 255, clear(x, y) ? clear_alpha : std::uint8_t{255}});
        }
    }
    u.last_activity = kStart;
    u.cancel = make_cancel_flag();
    return u;
}

// A square with a ring one pixel wide made clear. For side 10 that is 100 - 8 * 8 = 36 pixels, the
// 0.36 expected below; for side 2 the ring is the whole image.
PendingUpload framed(std::uint64_t side, std::uint8_t clear_alpha = 0) {
    return upload(side, side, [side](std::uint64_t x, std::uint64_t y) {
        return x == 0 || y == 0 || x + 1 == side || y + 1 == side;
    }, clear_alpha);
}

// The corrected options differ from these in threshold (128 becomes 255) and ignoreWhite (true
// becomes false) and gain a colour mode; the source kind and mode must come through as they are.
const json kImageOptions = json{{"__sourceKind", "image"}, {"threshold", 128}, {"ignoreWhite", true}, {"mode", "fill"}};

std::expected<json, std::string> advise(PendingUpload u, const json& options = kImageOptions, bool enabled = true,
                                        MonotonicInstant now = kStart + 1s) {
    // Taken before the move: arguments are evaluated in no fixed order, so reading u.cancel inside
    // the call could find an upload already moved from.
    auto cancel = u.cancel;
    auto text = import_policy_r38(std::move(u), options, enabled, 8'000'000'000'001ULL, cancel, now);
    if (!text) return std::unexpected(text.error());
    return json::parse(*text);
}

TEST(ImportPolicy, TransparentFrameApplies) {
    // Compares the raw text, because parsing would hide the member order and the spelling of 1.0.
    // The flag is null here, so the advisory must also run without one.
    auto text = import_policy_r38(framed(10), kImageOptions, true, 8'000'000'000'001ULL, nullptr, kStart);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              R"({"schema":1,"jobId":8000000000001,"width":10,"height":10,"decision":{"options":{"__defaultColorMode":)"
              R"("auto","__sourceKind":"image","ignoreWhite":false,"mode":"fill","threshold":255},"applied":true,)"
              R"("reason":"Alpha already defines the backdrop; preserve opaque white and source neutral colors",)"
              R"("transparentFraction":0.36,"transparentBorderFraction":1.0}})");
}

TEST(ImportPolicy, Fractions) {
    struct Case {
        const char* name;
        PendingUpload upload;
        bool applied;
        double fraction;
        double border_fraction;
    };
    PendingUpload two_opaque = framed(10);
    // Alpha bytes 4 * 5 + 3 = 23 and 4 * 90 + 3 = 363. Both pixels lie on the ring, so 34 of its
    // 36 pixels stay clear, and that alone must withdraw the trust.
    for (const std::size_t p : {5u, 90u}) two_opaque.bytes[4 * p + 3] = 255;  // (5, 0) and (0, 9)
    // A clear border is not enough: the thin frame has 100 * 100 - 98 * 98 = 396 clear pixels,
    // under 4 % of the image, and a fully clear image has no artwork left. In the 1 x 5 image each
    // pixel touches an edge, so both fractions are 4 / 5.
    Case cases[] = {
        {"two opaque frame pixels", std::move(two_opaque), false, 34.0 / 100, 34.0 / 36},
        {"thin frame on 100 x 100", framed(100), false, 396.0 / 10000, 1.0},
        {"fully transparent", upload(7, 4, [](auto, auto) { return true; }), false, 1.0, 1.0},
        {"alpha 48 is transparent", framed(10, 48), true, 0.36, 1.0},
        {"alpha 49 is opaque", framed(10, 49), false, 0.0, 0.0},
        {"1 x 5, all border", upload(1, 5, [](auto, std::uint64_t y) { return y != 2; }), false, 0.8, 0.8},
    };
    for (Case& c : cases) {
        auto reply = advise(std::move(c.upload));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        const json& d = (*reply)["decision"];
        EXPECT_EQ(d["applied"], c.applied) << c.name;
        EXPECT_EQ(d["reason"], std::string(c.applied ? kImportReasonApplied : kImportReasonNotConfident)) << c.name;
        EXPECT_DOUBLE_EQ(d["transparentFraction"].get<double>(), c.fraction) << c.name;
        EXPECT_DOUBLE_EQ(d["transparentBorderFraction"].get<double>(), c.border_fraction) << c.name;
        // An untrusted image must get its options back unchanged; the corrected set is pinned by
        // TransparentFrameApplies.
        EXPECT_EQ(d["options"], c.applied ? d["options"] : kImageOptions) << c.name;
    }
}

TEST(ImportPolicy, OnlyEnabledImageImportsAreScanned) {
    struct Case {
        const char* name;
        json options;
        bool enabled;
        bool scanned;
    };
    auto with = [](const char* key, json value) {
        json o = kImageOptions;
        o[key] = std::move(value);
        return o;
    };
    json no_kind = kImageOptions;
    no_kind.erase("__sourceKind");
    // The kind is matched with its case, so "Image" is not scanned. The invert flag counts by
    // truthiness: true, 1 and "yes" stop the scan, while false, 0 and null let it run.
    const Case cases[] = {
        {"disabled", kImageOptions, false, false},
        {"Image", with("__sourceKind", "Image"), true, false},
        {"no kind", no_kind, true, false},
        {"invert true", with("invert", true), true, false},
        {"invert 1", with("invert", 1), true, false},
        {"invert yes", with("invert", "yes"), true, false},
        {"invert false", with("invert", false), true, true},
        {"invert 0", with("invert", 0), true, true},
        {"invert empty", with("invert", ""), true, true},
        {"invert null", with("invert", nullptr), true, true},
    };
    for (const Case& c : cases) {
        auto reply = advise(framed(10), c.options, c.enabled);
        ASSERT_TRUE(reply) << c.name;
        const json& d = (*reply)["decision"];
        EXPECT_EQ(d["applied"], c.scanned) << c.name;
        // Without a scan there are no fractions to report, so the member must be absent, not zero.
        EXPECT_EQ(d.contains("transparentFraction"), c.scanned) << c.name;
        if (!c.scanned) {
            EXPECT_EQ(d["reason"], std::string(kImportReasonDisabled)) << c.name;
            EXPECT_EQ(d["options"], c.options) << c.name;
        }
    }
}

TEST(ImportPolicy, Refusals) {
    EXPECT_EQ(advise(framed(10), json::array({1})).error(), "Invalid native import advisory contract");
    EXPECT_EQ(advise(framed(10), "image").error(), "Invalid native import advisory contract");
    json large = kImageOptions;
    large["note"] = std::string(65'536, 'n');
    EXPECT_EQ(advise(framed(10), large).error(), "Invalid native import advisory contract");
    json just_fits = kImageOptions;
    const std::size_t base = json(kImageOptions).dump().size();
    // The dump comes to base + 7 + (65,536 - base - 7) = 65,536 characters, which is still
    // accepted: the limit includes its own value.
    just_fits["n"] = std::string(65'536 - base - 7, 'n');  // ,"n":"..." adds 7 characters around the text
    EXPECT_TRUE(advise(framed(10), just_fits));

    EXPECT_EQ(advise(framed(10), kImageOptions, true, kStart + 91s).error(), "Native upload expired; prepare again");
    EXPECT_TRUE(advise(framed(10), kImageOptions, true, kStart + 90s));
    PendingUpload incomplete = framed(10);
    incomplete.bytes.pop_back();
    EXPECT_EQ(advise(std::move(incomplete)).error(), "Incomplete native upload");

    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. The 16 bytes still match declared_total,
    // so the upload counts as complete and the refusal comes from the dimensions.
    PendingUpload overflowing = framed(2);
    auto& declared = std::any_cast<SourcePreparationRequest&>(overflowing.declaration);
    declared.width = 1ULL << 32;
    declared.height = 1ULL << 32;
    EXPECT_EQ(advise(std::move(overflowing)).error(), "Import dimensions overflow");

    PendingUpload cancelled = framed(10);
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(advise(std::move(cancelled)).error(), "Native import advisory cancelled");
    // Cancellation is also answered when the advisory is disabled and there would be nothing to
    // scan.
    PendingUpload cancelled_disabled = framed(10);
    raise_cancel_flag(cancelled_disabled.cancel);
    EXPECT_EQ(advise(std::move(cancelled_disabled), kImageOptions, false).error(), "Native import advisory cancelled");
}

}  // namespace
}  // namespace corv
