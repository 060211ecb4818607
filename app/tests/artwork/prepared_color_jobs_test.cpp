// The prepared colour job bodies on sources the test inserts, and the small prepared colour helpers.

#include "artwork/prepared_color_jobs.hpp"
#include "artwork/prepared_fixtures.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

using testing::kPortableProfile;

// A registry holding one source, and a request that agrees with it in identity, size and math
// profile. Tests start from this match and spoil one thing at a time.
struct Retained {
    PreparedSourceRegistry registry;
    Identity identity;
    std::uint64_t handle = 7;
    CancelFlag flag = make_cancel_flag();

    Retained() {
        identity.schema = 1;
        identity.job_id = 9;
        identity.project_id = "p";
        identity.source_identity = "s";
        identity.strategy = "integrated-packed70w-v1";
        identity.framing = std::make_shared<const json>(json::object());
        identity.source_policy = std::make_shared<const json>(json::object());
        // The profile must equal the one in request(), or the job refuses the pair as a mismatch.
        identity.dependencies = std::make_shared<const json>(json{{"mathProfile", kPortableProfile}});
        PreparedSource source;
        source.identity = identity;
        source.color.request.rgba.assign(20 * 10 * 4, 0);
        for (std::size_t i = 0; i < 200; ++i) {
            // The left ten columns are red and the right ten blue: pixel 25 is column 5 of the
            // second row, so red. Green stays 0 from the assignment.
            source.color.request.rgba[4 * i] = i % 20 < 10 ? 255 : 0;
            source.color.request.rgba[4 * i + 2] = i % 20 < 10 ? 0 : 255;
            source.color.request.rgba[4 * i + 3] = 255;
        }
        source.color.request.mask.assign(200, 1);
        PreparedSourceData domain;
        domain.width = 20;
        domain.height = 10;
        domain.physical.width = 20;
        domain.physical.height = 10;
        domain.physical.diameter = 2;
        source.preparation = domain;
        // Taking the time from the table's own clock keeps the source's age on the same scale as
        // the registry's.
        source.created = registry.table.clock();
        // The source shares this flag with the fixture, so a test can cancel the source after it
        // has been stored.
        source.cancel = flag;
        // The source is moved into the table, so later access has to go through source(), which
        // throws if the handle is no longer listed.
        registry.table.sources.insert_or_assign(handle, std::move(source));
    }
    PreparedSource& source() { return registry.table.sources.at(handle); }

    // Leaves rgba empty on purpose, because the job uses the retained pixels and refuses a request
    // that brings its own. One point lies in the red half and one in the blue.
    OriginalColorRequest request() const {
        OriginalColorRequest r;
        r.schema = 1;
        r.algorithm = "original-footprint64-70-v1";
        r.math_profile = kPortableProfile;
        r.width = 20;
        r.height = 10;
        r.options = {20, 10, 2};
        r.points = {{5, 5, {}}, {15, 5, {}}};
        r.cap = 8;
        return r;
    }
};

TEST(PreparedOriginalJob, RetainedPixelsAreLentAndGivenBack) {
    Retained r;
    // Comparing the buffer's address, not its contents, shows that the same storage comes back and
    // that no copy took its place.
    const std::uint8_t* pixels = r.source().color.request.rgba.data();
    auto reply = run_prepared_original_job(r.registry, r.handle, r.identity, r.request());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["targets"], json::parse(R"(["#ff0000","#0000ff"])"));
    EXPECT_EQ(r.source().color.request.rgba.data(), pixels);
    EXPECT_EQ(r.source().color.request.mask.size(), 200u);

    const std::string mismatch = "Retained Original color source/physical/profile mismatch or duplicate pixels";
    // Each call changes a new copy of the valid request. An unexpected success gives an empty
    // string, which can't equal the mismatch text.
    const auto failure = [&](auto change) {
        OriginalColorRequest q = r.request();
        change(q);
        auto out = run_prepared_original_job(r.registry, r.handle, r.identity, q);
        return out ? std::string() : out.error();
    };
    EXPECT_EQ(failure([](auto& q) { q.rgba = {1, 2, 3, 4}; }), mismatch);
    EXPECT_EQ(failure([](auto& q) { q.math_profile = "rr22-portable-legacy-rgb-research-v1"; }), mismatch);
    // The physical size is compared exactly: even the next double above 20 is a mismatch.
    EXPECT_EQ(failure([](auto& q) { q.options.width = std::nextafter(20.0, 21.0); }), mismatch);
    EXPECT_EQ(failure([](auto& q) { q.width = 21; }), mismatch);
    // The refusals must not cost the source its pixels either, so the address is checked again
    // after all four.
    EXPECT_EQ(r.source().color.request.rgba.data(), pixels);

    // A cancelled source is refused and keeps its pixels while it is still listed.
    Retained fresh;
    const std::uint8_t* kept = fresh.source().color.request.rgba.data();
    raise_cancel_flag(fresh.flag);
    auto cancelled = run_prepared_original_job(fresh.registry, fresh.handle, fresh.identity, fresh.request());
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error(), "");
    // The job may drop a cancelled source from the table, and source() would then throw, so the
    // pixels are checked only if the entry is still there.
    if (fresh.registry.table.sources.contains(fresh.handle)) {
        EXPECT_EQ(fresh.source().color.request.rgba.data(), kept);
    }

    Retained bare;
    // Without a preparation there is nothing to compare the request with, and the job reports that
    // separately from a mismatch.
    bare.source().preparation.reset();
    EXPECT_EQ(run_prepared_original_job(bare.registry, bare.handle, bare.identity, bare.request()).error(),
              "Missing original-color source domain");
}

TEST(PreparedConfiguredJob, PolicyStepAndJobExpiry) {
    Retained r;
    // Replacing the stage puts the test in control of what the policy step receives, with no
    // colour analysis needed on the source.
    r.registry.table.stages.attribute = [](const PreparedColorRecord&, const json& result,
                                           const CancelFlag&) -> std::expected<json, std::string> {
        return json{{"placementVotes", nullptr}, {"other", result}};
    };
    PreparedJobRecord job;
    job.cancel = make_cancel_flag();
    job.math_profile = kPortableProfile;
    job.started = std::chrono::steady_clock::now();
    const MonotonicClock now = steady_monotonic_clock();
    // The attributed value has no "result": the policies receive null and refuse it.
    auto out = run_prepared_configured_job(r.registry, r.handle, r.identity, json::object(), job, now);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Unsupported final-color policy contract");

    // The job now appears to have started two minutes ago, yet the attribution's own error must
    // come through word for word.
    job.started -= std::chrono::seconds(120);
    r.registry.table.stages.attribute = [](const PreparedColorRecord&, const json&,
                                           const CancelFlag&) -> std::expected<json, std::string> {
        return std::unexpected(std::string("attribution refused"));
    };
    EXPECT_EQ(run_prepared_configured_job(r.registry, r.handle, r.identity, json::object(), job, now).error(),
              "attribution refused");
}

TEST(PreparedColorHelpers, SmallEncoders) {
    // The weights are summed in doubles, so white ends just under 255. The comparison is exact,
    // and a different order of operations could break it.
    EXPECT_EQ(source_hex_luma("#ffffff"), 254.99999999999997);
    EXPECT_EQ(source_hex_luma("#000000"), 0.0);
    // Digits of either case; a byte that is not a digit counts as 0.
    EXPECT_EQ(source_hex_luma("#FfFFfF"), source_hex_luma("#ffffff"));
    // The red pair "1g" reads as 1 x 16 + 0, and the other channels are 0.
    EXPECT_EQ(source_hex_luma("#1g0000"), 16 * 0.2126);
    // The three-digit short form is not expanded; it counts as black.
    EXPECT_EQ(source_hex_luma("#fff"), 0.0);
    // A value that is not an object, or has no colour, still yields a null, so the results stay
    // aligned with the input.
    EXPECT_EQ(collect_color_members({json{{"color", 3}}, json(5), json::object()}),
              (std::vector<json>{json(3), json(nullptr), json(nullptr)}));
    const auto packed = encode_prepared_points_xy({json{{"x", 1}, {"y", 2}}, json(5)});
    EXPECT_EQ(packed[0], json::parse(R"({"color":0,"placementRole":"packed","x":1,"y":2})"));
    EXPECT_TRUE(packed[1]["x"].is_null() && packed[1]["y"].is_null());

    FilledResult filled;
    filled.job_id = 4;
    // JSON has no NaN or infinity, so such numbers must arrive in the report as null, without
    // losing the point or the field.
    filled.points = {{1.5, 2}, {std::nan(""), 3}};
    filled.native_ms = std::numeric_limits<double>::infinity();
    filled.trace = {{"lattice", {{1, 1}}}};
    filled.cleanup = json{{"removed", 2}};
    const json report = serialize_prepared_layout_report(filled);
    EXPECT_EQ(report["points"], json::parse(R"([{"x":1.5,"y":2.0},{"x":null,"y":3.0}])"));
    EXPECT_TRUE(report["nativeMs"].is_null());
    EXPECT_EQ(report["trace"][0]["name"], "lattice");
    EXPECT_EQ(report["jobId"], 4);
    EXPECT_EQ(report["cleanup"]["removed"], 2);
    // The exact count makes the test fail when a field is added to the report or dropped from it,
    // even one not checked above.
    EXPECT_EQ(report.size(), 10u);
}

}  // namespace
}  // namespace corv
