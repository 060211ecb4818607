/*
 * Drives the prepared-source table and the job records beside it through creation, lookup,
 * colour-mode resolution, attribution, release and upkeep, with a hand-moved clock in place of
 * real time. The registry tests call the table directly, while the finish, release and maintenance
 * tests go through a desk that also holds uploads and listed jobs. One cancel flag is shared by an
 * upload, its source and its job record, so raising it anywhere ends all of them. Sources are
 * found by handle together with the full identity, which is why tests copy the identity before
 * moving the inputs away. Failures come back as exact texts, and the tests compare them word for
 * word.
 */
#include "artwork/prepared_sources.hpp"

#include <chrono>
#include <any>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "artwork/prepared_fixture.hpp"
#include "artwork/source_masks.hpp"
#include "color/color_pipeline.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using prepared_fixture::Desk;
using prepared_fixture::editor_policy;
using prepared_fixture::FakeColorStep;
using prepared_fixture::PreparedInputs;
using prepared_fixture::prepared_inputs;

// A bare source table wired to a fake clock and a fake colour step. Both are declared before the
// table that calls them, so they are built first and destroyed last. Moving time.now later changes
// what the table reads as the current time.
struct Registry {
    prepared_fixture::HandClock time;
    FakeColorStep color;
    PreparedSourceTable table;
    Registry() {
        table.clock = time.clock();
        table.stages = color.stages();
    }
    // The inputs are taken by value and emptied into the table, so a caller must copy the identity
    // or note the buffer address beforehand. The default flag is made afresh on every call, so two
    // sources share a flag only when a test passes one in.
    std::expected<json, std::string> create(PreparedInputs in, bool editor = false, const CancelFlag& flag = make_cancel_flag()) {
        return create_prepared_source(table, in.identity, std::move(in.source), std::move(in.colors), flag, editor);
    }
};

TEST(PreparedRegistry, CreatesASourceFromTheRealPreparation) {
    Registry r;
    auto in = prepared_inputs();
    const std::size_t pixels = in.source.rgba.size();
    // Size and address are read before the move. A moved vector keeps its buffer, so finding the
    // same address inside the stored source shows that the pixels were handed over.
    const std::uint8_t* buffer = in.source.rgba.data();
    auto reply = r.create(std::move(in));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["schema"], 1);
    EXPECT_EQ((*reply)["contract"], "prepared-source-color70z-v1");
    EXPECT_EQ((*reply)["handle"], 1u);
    EXPECT_EQ((*reply)["sourcePreparations"], 1u);
    EXPECT_EQ((*reply)["sourcePreparation"], "source70y-v1");
    EXPECT_TRUE((*reply)["nativeSourceMS"].is_number());
    const PreparedSource& source = r.table.sources.at(1);
    EXPECT_EQ(source.color.request.rgba.data(), buffer) << "the pixels are moved, never copied";
    EXPECT_EQ(r.color.pixels_seen, pixels) << "the analysis sees the pixels";
    EXPECT_EQ(source.color.request.mask.size(), 64u * 64u);
    ASSERT_TRUE(source.preparation);
    EXPECT_FALSE(source.preparation->variant.paths.empty());
    EXPECT_EQ(source.preparation->mode, "fill");
    // The expected size has three parts: a fixed 1000, the length of the identity's JSON text, and
    // the bytes held by the preparation's variant. The budget tests below rely on the same sum.
    const std::uint64_t identity_bytes = identity_json_text(source.identity)->size();
    EXPECT_EQ((*reply)["residentBytes"],
              1000 + identity_bytes + prepared_data_resident_bytes(source.preparation->variant));
    EXPECT_EQ(source.resident_bytes, (*reply)["residentBytes"].get<std::uint64_t>());
    // This job is not an editor job, so a single combined step runs, whatever editor jobs would
    // use for the same mode.
    EXPECT_EQ(r.color.steps, std::vector<PreparedColorStep>{PreparedColorStep::combined});

    // A different job number is needed here, because the first source is still live and a repeated
    // number would be refused as a duplicate.
    auto second = r.create(prepared_inputs(8));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["handle"], 2u) << "one more per created source";
}

// With the editor flag set, the colour step follows the strategy: contour generation runs the
// single step, while outline generation and integrated packing both run the outline step.
TEST(PreparedRegistry, EditorJobsUseTheColourStepOfTheirStrategy) {
    Registry r;
    ASSERT_TRUE(r.create(prepared_inputs(1, "contour", "contour-generation70w-v1"), true));
    ASSERT_TRUE(r.create(prepared_inputs(2, "outline", "outline-generation70w-v1"), true));
    ASSERT_TRUE(r.create(prepared_inputs(3, "fill", "integrated-packed70w-v1"), true));
    EXPECT_EQ(r.color.steps, (std::vector<PreparedColorStep>{PreparedColorStep::single, PreparedColorStep::outline,
                                                              PreparedColorStep::outline}));
    EXPECT_TRUE(r.table.sources.at(1).preparation->variant.distance) << "contour mode keeps its distance labels";
}

// Each row trips exactly one of the creation failures, in the order they are met.
TEST(PreparedRegistry, CreationFailuresInTheirOrder) {
    // One way to make a creation fail. The setup gets the registry, the inputs and the flag just
    // before the call and spoils one of them, leaving the rest valid so that no earlier check
    // answers first.
    struct Row {
        std::string name;
        std::function<void(Registry&, PreparedInputs&, CancelFlag&)> setup;
        std::string failure;
        // The count shows how far creation got: 0 for everything refused up to the empty-points
        // check, 1 from the colour analysis on. The duplicate row also expects 1, but that one
        // comes from the job its own setup created.
        std::uint64_t counted;  // sourcePreparations afterwards
    };
    // Row order mirrors check order, so a new check belongs at its own place in the list. The two
    // budget rows show the split: 1000 is used up by the fixed part and the identity text overruns
    // it, while 2000 covers both and fails once the contour bytes are added. Between them, a next
    // handle of 0 means that the numbers have run out.
    const std::vector<Row> rows = {
        {"duplicate live job",
         [](Registry& r, PreparedInputs&, CancelFlag&) { ASSERT_TRUE(r.create(prepared_inputs(7))); },
         "Prepared-source job limit or duplicate ID", 1},
        {"trace", [](Registry&, PreparedInputs& in, CancelFlag&) { in.source.trace = true; },
         "Native source/color input mismatch or duplicate pixel buffers", 0},
        {"colour request carries rgba", [](Registry&, PreparedInputs& in, CancelFlag&) { in.colors.rgba = {1, 2, 3, 4}; },
         "Native source/color input mismatch or duplicate pixel buffers", 0},
        {"gap differs", [](Registry&, PreparedInputs& in, CancelFlag&) { in.colors.gap = 0.5; },
         "Native source/color input mismatch or duplicate pixel buffers", 0},
        {"white differs", [](Registry&, PreparedInputs& in, CancelFlag&) { in.colors.options.white = 250; },
         "Native source/color input mismatch or duplicate pixel buffers", 0},
        {"source policy",
         [](Registry&, PreparedInputs& in, CancelFlag&) {
             // The threshold changes in a copy of the policy, which is then wrapped anew. The
             // source settings stay as they were, so the identity now claims a policy that the
             // preparation does not produce.
             json policy = *in.identity.source_policy;
             policy["settings"]["threshold"] = 127;
             in.identity.source_policy = make_shared_json(policy);
         },
         "Native source policy mismatch", 0},
        {"strategy for filled mode",
         [](Registry&, PreparedInputs& in, CancelFlag&) { in.identity.strategy = "outline-generation70w-v1"; },
         "Native strategy/mode mismatch", 0},
        {"preparation cancelled", [](Registry&, PreparedInputs&, CancelFlag& flag) { raise_cancel_flag(flag); },
         "Native preparation cancelled", 0},
        {"identity", [](Registry&, PreparedInputs& in, CancelFlag&) { in.identity.project_id.clear(); },
         "Unsupported prepared-source identity", 0},
        {"dependencies",
         [](Registry&, PreparedInputs& in, CancelFlag&) {
             // The fixture's jobs run under profile-a, so naming profile-b here makes the recorded
             // dependencies disagree with the colour request.
             in.identity.dependencies = make_shared_json(json{{"mathProfile", "profile-b"}});
         },
         "Prepared-source dependency mismatch", 0},
        {"authoritative points",
         [](Registry&, PreparedInputs& in, CancelFlag&) {
             // One stone is enough to make the result non-empty, even though the stone itself is
             // an empty object.
             in.colors.result = make_shared_json(json{{"stones", json::array({json::object()})}});
         },
         "Prepared source requires empty authoritative points", 0},
        {"colour analysis", [](Registry& r, PreparedInputs&, CancelFlag&) { r.color.failure = "Color analysis cancelled."; },
         "Color analysis cancelled.", 1},
        {"cancelled during analysis", [](Registry& r, PreparedInputs&, CancelFlag&) { r.color.raise_flag = true; },
         "Prepared source cancelled", 1},
        {"colour budget", [](Registry& r, PreparedInputs&, CancelFlag&) { r.table.resident_budget = 1000; },
         "Prepared-source resident budget exceeded", 1},
        {"handle exhausted", [](Registry& r, PreparedInputs&, CancelFlag&) { r.table.next_handle = 0; },
         "Prepared-source handle exhausted", 1},
        {"contour budget", [](Registry& r, PreparedInputs&, CancelFlag&) { r.table.resident_budget = 2000; },
         "Prepared contour resident budget exceeded", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Registry r;
        PreparedInputs in = prepared_inputs(7);
        CancelFlag flag = make_cancel_flag();
        row.setup(r, in, flag);
        // Counted after the setup, because the duplicate row has already put one live source into
        // the table. There the size must stay 1, and in the other rows 0.
        const std::size_t before = r.table.sources.size();
        auto reply = r.create(std::move(in), false, flag);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), row.failure);
        EXPECT_EQ(r.table.sources.size(), before) << "no source is left behind";
        EXPECT_EQ(r.table.source_preparations, row.counted);
    }
}

TEST(PreparedRegistry, BothBudgetsAcceptTheirExactLimit) {
    // The probe runs with the default budget just to measure what one ordinary source needs. The
    // loop then uses these measured sizes, so the test holds when the fixture grows.
    Registry probe;
    auto reply = probe.create(prepared_inputs());
    ASSERT_TRUE(reply);
    const std::uint64_t total = (*reply)["residentBytes"];
    // What the first budget check weighs: the source before its contour data is added.
    const std::uint64_t colour = 1000 + identity_json_text(prepared_inputs().identity)->size();
    // Both checks refuse only what exceeds the budget. With exactly the colour part the first
    // check passes and the contour check fails; one byte less fails the first. With exactly the
    // total both pass, and one byte less fails the contour check.
    for (std::uint64_t budget : {colour, colour - 1, total, total - 1}) {
        Registry r;
        r.table.resident_budget = budget;
        auto out = r.create(prepared_inputs());
        if (budget == total) {
            EXPECT_TRUE(out) << out.error();
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), budget == colour - 1 ? "Prepared-source resident budget exceeded"
                                                        : "Prepared contour resident budget exceeded");
        }
    }
}

// Creation compares the given policy with the preparation's by value, so 100 matches 100.0. Lookup
// and release compare with the identity as it was stored, where the kind of number counts too.
TEST(PreparedRegistry, IdentityNumbersMatchByValueAtCreationAndExactlyLater) {
    Registry r;
    PreparedInputs in = prepared_inputs();
    json policy = *in.identity.source_policy;
    // Guards the premise: if the fixture held an integer already, the next line would change
    // nothing and the test would prove nothing.
    ASSERT_TRUE(policy["physical"]["density"].is_number_float());
    policy["physical"]["density"] = 100;  // an integer against the preparation's 100.0
    in.identity.source_policy = make_shared_json(policy);
    Identity stored = in.identity;
    ASSERT_TRUE(r.create(std::move(in)));
    EXPECT_TRUE(find_prepared_source(r.table, 1, stored));
    Identity later = stored;
    policy["physical"]["density"] = 100.0;
    // This identity differs from the stored one in a single number, 100.0 instead of 100. The JSON
    // library's own equality treats these as equal, so the lookup has to be stricter than that.
    later.source_policy = make_shared_json(policy);
    auto found = find_prepared_source(r.table, 1, later);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Prepared-source identity/revision mismatch");
    EXPECT_EQ(r.table.sources.size(), 1u);
    Identity older = stored;
    older.project_revision = 2;
    auto released = release_prepared_source(r.table, 1, older);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), "Prepared-source identity/revision mismatch");
    EXPECT_EQ(r.table.sources.size(), 1u) << "a mismatch leaves the source in place";
    EXPECT_TRUE(release_prepared_source(r.table, 1, stored));
    // Once released, the same identity gets the unknown-handle text and not the mismatch text,
    // because there is no longer a source to compare with.
    auto again = release_prepared_source(r.table, 1, stored);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Unknown, cancelled or expired prepared-source handle");
}

// A source lives for 120 seconds from its creation, and four live sources fill the table.
TEST(PreparedRegistry, SourcesExpireAfterTheirCreationOnlyAndWhenCancelled) {
    Registry r;
    std::vector<CancelFlag> flags;
    // The four sources start at 0, 10, 20 and 30 seconds, and the clock stands at 40 when the loop
    // ends. Each keeps its own flag so that one can be cancelled alone.
    for (std::uint64_t job = 1; job <= 4; ++job) {
        flags.push_back(make_cancel_flag());
        ASSERT_TRUE(r.create(prepared_inputs(job), false, flags.back()));
        r.time.now += 10s;
    }
    auto fifth = r.create(prepared_inputs(5));
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "Prepared-source job limit or duplicate ID");

    // Index 3 is job 4. Raising its flag is enough to make the lookup refuse it, although it is
    // just 10 seconds old.
    raise_cancel_flag(flags[3]);
    auto cancelled = find_prepared_source(r.table, 4, prepared_inputs(4).identity);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Unknown, cancelled or expired prepared-source handle");

    r.time.now += 120s - 40s;  // the first is exactly 120 s old; using it never renewed it
    // At 120 seconds job 1 has reached its limit and job 4 is cancelled, which leaves jobs 2 and 3
    // at ages 110 and 100.
    EXPECT_EQ(prepared_status_locked(r.table)["liveJobs"], 2);
    r.time.now += 30s;
    // At 150 seconds jobs 2 and 3 are 140 and 130 seconds old, so nothing is live and no bytes are
    // held. The preparation count is a running total that does not fall with expiry, and the
    // refused fifth attempt did not add to it.
    EXPECT_EQ(prepared_status_locked(r.table),
              (json{{"liveJobs", 0}, {"residentBytes", 0}, {"sourcePreparations", 4}}));
    // The job number that was refused when the table was full is accepted now: a refusal leaves no
    // trace of the number.
    EXPECT_TRUE(r.create(prepared_inputs(5)));
}

// A given default mode takes precedence over the mode found by the analysis. Without one the
// analysis decides, and a result of limited is refused from either side. Null settings are
// accepted like an empty object, but an array is not.
TEST(PreparedRegistry, DefaultColourModeResolution) {
    struct Row {
        std::string analysis_mode;
        std::optional<std::string> default_mode;
        json settings;
        std::string expected;  // the resolved mode, or the failure
    };
    const std::vector<Row> rows = {
        {"limited", std::nullopt, json::object(), "Unsupported default source-color mode"},
        {"limited", "auto", json::object(), "auto"},
        {"auto", std::nullopt, json::object(), "auto"},
        {"limited", "limited", json::object(), "Unsupported default source-color mode"},
        {"single", std::nullopt, nullptr, "single"},
        {"single", std::nullopt, json::array(), "Unsupported default source-color mode"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.analysis_mode + " / " + row.default_mode.value_or("none") + " / " + row.settings.dump());
        Registry r;
        // Must be set before the creation, since the analysis runs there and its mode is stored
        // with the source.
        r.color.mode = row.analysis_mode;
        PreparedInputs in = prepared_inputs();
        in.colors.settings = make_shared_json(row.settings);
        const Identity identity = in.identity;
        ASSERT_TRUE(r.create(std::move(in), true));
        auto settings = resolve_default_color_mode(r.table, 1, identity, true, row.default_mode);
        // The expected text doubles as the outcome: a text that starts with this word is a failure
        // message, and any other is a mode name.
        if (row.expected.starts_with("Unsupported")) {
            ASSERT_FALSE(settings);
            EXPECT_EQ(settings.error(), row.expected);
        } else {
            ASSERT_TRUE(settings) << settings.error();
            EXPECT_EQ((*settings)["mode"], row.expected);
            // The resolution also writes to the stored source: its single-colour flag is set for
            // single and stays clear for auto.
            EXPECT_EQ(r.table.sources.at(1).color.single_color, row.expected == "single");
        }
    }
}

// The single-colour flag can come from the outline setting as well. The mode stays auto here, yet
// the flag is set because outlineColor is single.
TEST(PreparedRegistry, OutlineSingleColourSettingSetsTheFlag) {
    Registry r;
    PreparedInputs in = prepared_inputs(7, "outline", "outline-generation70w-v1");
    in.colors.settings = make_shared_json(json{{"outlineColor", "single"}, {"mode", "auto"}});
    const Identity identity = in.identity;
    ASSERT_TRUE(r.create(std::move(in), true));
    auto settings = resolve_default_color_mode(r.table, 1, identity, false, std::nullopt);
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["mode"], "auto");
    EXPECT_TRUE(r.table.sources.at(1).color.single_color);
}

// Attribution can take long, so the source is checked before the work and again after it. A source
// that ends in between gives its own error text, different from that of a handle already dead at
// the start.
TEST(PreparedRegistry, AttributionChecksTheSourceIsStillAliveAfterwards) {
    Registry r;
    std::chrono::seconds work{0};
    bool cancel_during = false;
    r.table.stages.attribute = [&](const PreparedColorRecord& color, const json& result,
                                   const CancelFlag& flag) -> std::expected<json, std::string> {
        if (result.is_null()) return std::unexpected(std::string("Unsupported attribution result"));
        r.time.now += work;
        if (cancel_during) raise_cancel_flag(flag);
        return json{{"stones", result["stones"]}, {"pixels", color.request.rgba.size()}};
    };
    const Identity identity = prepared_inputs().identity;
    ASSERT_TRUE(r.create(prepared_inputs()));
    const json layout = {{"stones", json::array()}};

    auto ok = check_prepared_source_alive(r.table, 1, identity, layout);
    ASSERT_TRUE(ok) << ok.error();
    // The number counts bytes, not pixels: 64 by 64 pixels with four channels give 16384. It shows
    // that the attribution received the record stored in the table.
    EXPECT_EQ((*ok)["pixels"], 64u * 64u * 4u);
    auto refused = check_prepared_source_alive(r.table, 1, identity, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unsupported attribution result") << "the attribution's own refusal";

    // The source is 100 seconds old when the call starts, so the first check passes. The 20
    // seconds of work bring it to 120, which already counts as expired.
    r.time.now += 100s;
    work = 20s;  // the source reaches 120 s while the attribution runs
    auto expired = check_prepared_source_alive(r.table, 1, identity, layout);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "Prepared source cancelled or expired during work");
    // The same call now fails at the first check, before any attribution, and so gives the other
    // text.
    auto gone = check_prepared_source_alive(r.table, 1, identity, layout);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Unknown, cancelled or expired prepared-source handle");

    // The new source gets handle 2 although handle 1 is gone: handles are not used again. With
    // work back at zero, the flag alone can end this source.
    ASSERT_TRUE(r.create(prepared_inputs(8)));
    work = 0s;
    cancel_during = true;
    auto cancelled = check_prepared_source_alive(r.table, 2, prepared_inputs(8).identity, layout);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Prepared source cancelled or expired during work");
}

// ---------------------------------------------------------------------------------------------
// Finishing an upload.

TEST(PreparedFinish, FinishesAnUploadIntoASourceAndAJobRecord) {
    Desk d;
    PreparedInputs in = prepared_inputs(7, "outline", "outline-generation70w-v1");
    // The flag returned by the upload is the one to follow: finishing must pass on this same
    // instance, not make a new one.
    CancelFlag flag = d.upload(in);
    auto reply = d.finish(in, editor_policy());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["jobId"], 7u);
    EXPECT_EQ((*reply)["handle"], 1u);
    EXPECT_EQ((*reply)["resolvedSettings"], (json{{"mode", "single"}}));
    EXPECT_TRUE(d.uploads.uploads.empty());
    ASSERT_TRUE(d.filled.jobs.contains(7)) << "the job stays listed";
    const PreparedJobRecord& record = d.prepared.jobs->jobs.at(7);
    EXPECT_EQ(record.cancel, flag);
    EXPECT_EQ(d.prepared.sources->table.sources.at(1).cancel, flag) << "one shared flag";
    EXPECT_EQ(record.settings, (json{{"mode", "single"}}));
    EXPECT_EQ(record.options["gap"], 0.4);
    EXPECT_EQ(record.math_profile, "profile-a");

    // Cancelling goes through the job list alone. The source becomes unreachable at once because
    // it shares the flag, while the records stay in their lists until the maintenance pass removes
    // them.
    ASSERT_TRUE(cancel_filled_job(d.filled, 7));
    auto found = find_prepared_source(d.prepared.sources->table, 1, in.identity);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Unknown, cancelled or expired prepared-source handle");
    maintain_prepared_registry(*d.prepared.sources, *d.prepared.jobs, d.filled);
    EXPECT_FALSE(d.prepared.jobs->jobs.contains(7));
    EXPECT_FALSE(d.filled.jobs.contains(7));
}

// An upload read as it arrived hands its pixels' colour runs to the colour step, and only to it;
// one that was not read hands none.
TEST(PreparedFinish, TheColourStepGetsTheRunsTheUploadFound) {
    for (const bool read : {true, false}) {
        Desk d;
        PreparedInputs in = prepared_inputs();
        const std::size_t pixels = in.source.rgba.size() / 4;
        if (read) d.upload_read(in);
        else d.upload(in);
        auto reply = d.finish(in, editor_policy());
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(d.color.runs_seen != nullptr, read);
        // The runs are dropped from the stored request once the colour step has used them, so a
        // live source does not hold them in memory.
        EXPECT_EQ(d.prepared.sources->table.sources.at(1).color.request.color_runs, nullptr) << "the source keeps none";
        if (!read) continue;
        EXPECT_EQ(d.color.runs_seen->pixels, pixels);
        // More than one start shows that the runs describe the picture and are not an empty or
        // trivial record.
        EXPECT_GT(d.color.runs_seen->starts.size(), 1u);
    }
}

// Through the colour pipeline itself, a finish whose upload was read as it arrived labels its pixels
// as one that was not: both label rasters, for a design of several colours whose edges the mask's
// cleanup moves, with translucent and white parts.
TEST(PreparedFinish, AReadUploadLabelsItsPixelsAsAnUnreadOne) {
    testing::Rgba image(96, 80);
    for (std::size_t y = 0; y < image.height; ++y) {
        for (std::size_t x = 0; x < image.width; ++x) {
            // The coordinates are unsigned, but the centre is a double, so the difference is
            // computed in floating point and may go below zero without wrapping.
            const auto in_disc = [&](double cx, double cy, double r) {
                return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
            };
            // The three discs do not overlap, and the specks fall outside them. Every ninth column
            // of the second disc is translucent. The third changes its red value between 30 and 50
            // in bands of 12 columns: columns 36 to 47 give 50, columns 48 to 59 give 30.
            if (in_disc(25, 25, 18)) image.set(x, y, 200, 30, 40);
            else if (in_disc(70, 30, 15)) image.set(x, y, 20, 40, 190, x % 9 == 0 ? 40 : 255);
            else if (in_disc(48, 60, 16)) image.set(x, y, 30 + (x / 12) % 2 * 20, 30, 30);
            else if ((x * 7 + y * 3) % 97 == 0) image.set(x, y, 0, 0, 0);  // specks the cleanup removes
        }
    }
    const PreparedColorStages real = program_prepared_color_stages();
    // The first index is whether the upload was read, with false as 0 and true as 1. The second
    // picks the source labels or the output labels.
    std::vector<std::uint8_t> labels[2][2];
    for (const bool read : {false, true}) {
        Desk d;
        // Replaces the desk's fake colour step with the program's own stages, so that real labels
        // come out.
        d.prepared.sources->table.stages = real;
        PreparedInputs in = prepared_inputs();
        // A new picture makes everything derived from the fixture's source out of date. Job
        // number, policy, both records of the size and the dependencies are therefore set again
        // below, or creation would refuse the mismatch.
        in.source = testing::source_request(image);
        in.source.job_id = 7;
        in.source.settings.threshold = 200;
        in.source.settings.min_feature = 3;
        // Built after the threshold and the smallest feature size are set, because the policy has
        // to describe the settings that the preparation will use.
        in.identity.source_policy = make_shared_json(build_source_preparation_json(in.source));
        in.colors.math_profile = "rr22-portable-rounded-rgb-research-v1";
        in.colors.width = image.width;
        in.colors.height = image.height;
        in.colors.options.width = static_cast<double>(image.width);
        in.colors.options.height = static_cast<double>(image.height);
        // Taken last, from the finished colour request: the profile and sizes above must already
        // be in place for the record to match.
        in.identity.dependencies = make_shared_json(real.dependency_record(in.colors));
        if (read) d.upload_read(in);
        else d.upload(in);
        FinalPolicy policy = editor_policy();
        policy.editor = false;
        auto reply = d.finish(in, policy);
        ASSERT_TRUE(reply) << reply.error();
        // The pointer form of any_cast gives null instead of throwing when the stored type
        // differs, and the type must match exactly, const included. The check below therefore
        // tests both the cast and the pointer it found.
        const auto* held = std::any_cast<std::shared_ptr<const SourceColorAssignment>>(
            &d.prepared.sources->table.sources.at(1).color.analysis.detail);
        ASSERT_TRUE(held && *held);
        labels[read][0] = (*held)->source_labels;
        labels[read][1] = (*held)->output_labels;
        // Without this, two empty rasters would compare equal and the test would pass without
        // proving anything.
        ASSERT_EQ(labels[read][0].size(), image.width * image.height);
    }
    EXPECT_EQ(labels[true][0], labels[false][0]);
    EXPECT_EQ(labels[true][1], labels[false][1]);
    EXPECT_GT(std::set<std::uint8_t>(labels[false][0].begin(), labels[false][0].end()).size(), 3u) << "several colours";
}

// For a job outside the editor no default mode is resolved: the reply has no resolved settings,
// and the record keeps limited, a mode that the resolution for editor jobs refuses.
TEST(PreparedFinish, NonEditorJobsKeepTheirOwnSettings) {
    Desk d;
    PreparedInputs in = prepared_inputs();
    in.colors.settings = make_shared_json(json{{"mode", "limited"}});
    d.upload(in);
    FinalPolicy policy = editor_policy();
    policy.editor = false;
    auto reply = d.finish(in, policy);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->contains("resolvedSettings"));
    EXPECT_EQ(d.prepared.jobs->jobs.at(7).settings, (json{{"mode", "limited"}}));
}

TEST(PreparedFinish, GuardsAndTheUpload) {
    struct Row {
        std::string name;
        std::function<void(Desk&, PreparedInputs&, FinalPolicy&)> setup;
        std::string failure;
        // The two flags tell how far the finish got. Policy refusals come first and leave the
        // upload and its job in place. Once the upload has been taken or has expired, a failure
        // clears both.
        bool upload_stays;
        bool job_listed;
    };
    // Where a row uploads and spoils the policy in one statement, the comma runs the upload first.
    // The row that lists a job without an upload keeps its listing: a finish that finds no upload
    // does not touch the job.
    const std::vector<Row> rows = {
        {"algorithm", [](Desk& d, PreparedInputs& in, FinalPolicy& p) { d.upload(in), p.algorithm = "other"; },
         "Unsupported prepared final-color policy or source guard mismatch", true, true},
        {"manual guard", [](Desk& d, PreparedInputs& in, FinalPolicy& p) { d.upload(in), p.enabled60 = true; },
         "Unsupported prepared final-color policy or source guard mismatch", true, true},
        {"editor without geometry", [](Desk& d, PreparedInputs& in, FinalPolicy& p) { d.upload(in), p.geometry = false; },
         "Native editor requires exact geometry validation", true, true},
        {"no upload begun", [](Desk&, PreparedInputs&, FinalPolicy&) {}, "Unknown native source upload", false, false},
        {"listed without upload",
         [](Desk& d, PreparedInputs& in, FinalPolicy&) { d.filled.jobs[in.identity.job_id] = make_cancel_flag(); },
         "Unknown native source upload", false, true},
        {"upload expired",
         [](Desk& d, PreparedInputs& in, FinalPolicy&) {
             d.upload(in);
             // An upload has a shorter life than a source: 91 seconds is already too long here,
             // while a source lasts until 120.
             d.time.now += 91s;
         },
         "Native upload expired; prepare again", false, false},
        {"default mode unresolved",
         [](Desk& d, PreparedInputs& in, FinalPolicy& p) {
             d.upload(in);
             p.default_mode = "limited";
         },
         "Unsupported default source-color mode", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Desk d;
        PreparedInputs in = prepared_inputs(7, "outline", "outline-generation70w-v1");
        FinalPolicy policy = editor_policy();
        row.setup(d, in, policy);
        auto reply = d.finish(in, policy);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), row.failure);
        EXPECT_EQ(d.uploads.uploads.contains(7), row.upload_stays);
        EXPECT_EQ(d.filled.jobs.contains(7), row.job_listed);
        // This matters most for the unresolved default mode, which fails after the upload is used
        // up: no source or job record may stay behind.
        EXPECT_TRUE(d.prepared.sources->table.sources.empty());
        EXPECT_TRUE(d.prepared.jobs->jobs.empty());
    }
}

// The first finish uses up the upload, so the second fails for want of one. That failure must not
// clean up under the same job number, or it would take away the live source and its listing.
TEST(PreparedFinish, ASecondFinishFindsNoUploadAndLeavesTheFirstSource) {
    Desk d;
    PreparedInputs in = prepared_inputs(7, "outline", "outline-generation70w-v1");
    d.upload(in);
    ASSERT_TRUE(d.finish(in, editor_policy()));
    auto again = d.finish(in, editor_policy());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Unknown native source upload");
    EXPECT_EQ(d.prepared.sources->table.sources.size(), 1u);
    EXPECT_TRUE(d.filled.jobs.contains(7));
}

TEST(PreparedRelease, StatusAndReleaseOfSourceAndJob) {
    Desk d;
    EXPECT_EQ(*run_prepared_status(*d.prepared.sources),
              (json{{"liveJobs", 0}, {"residentBytes", 0}, {"sourcePreparations", 0}}));
    PreparedInputs in = prepared_inputs(7, "outline", "outline-generation70w-v1");
    d.upload(in);
    ASSERT_TRUE(d.finish(in, editor_policy()));

    Identity older = in.identity;
    older.source_revision = 3;
    // The identity is checked before anything is removed, so a wrong revision leaves the source,
    // its job record and the flag as they were.
    auto mismatch = run_prepared_release(*d.prepared.sources, *d.prepared.jobs, d.filled, 1, older);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "Prepared-source identity/revision mismatch");
    EXPECT_TRUE(d.prepared.jobs->jobs.contains(7)) << "a failed release leaves the job record";
    EXPECT_FALSE(is_cancelled(d.filled.jobs.at(7)));

    auto released = run_prepared_release(*d.prepared.sources, *d.prepared.jobs, d.filled, 1, in.identity);
    ASSERT_TRUE(released) << released.error();
    // Success carries a JSON null, so callers must test the result itself and not the value in it.
    EXPECT_TRUE(released->is_null());
    EXPECT_FALSE(d.prepared.jobs->jobs.contains(7));
    EXPECT_FALSE(d.filled.jobs.contains(7));
    // Live jobs and bytes return to zero, but the preparation count stays at 1, since it counts
    // the work done and not what is held.
    EXPECT_EQ(*run_prepared_status(*d.prepared.sources),
              (json{{"liveJobs", 0}, {"residentBytes", 0}, {"sourcePreparations", 1}}));
    auto twice = run_prepared_release(*d.prepared.sources, *d.prepared.jobs, d.filled, 1, in.identity);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Unknown, cancelled or expired prepared-source handle");
}

TEST(PreparedMaintenance, SweepsOldAndFlaggedJobsButNotANewerRecordUnderTheSameId) {
    Desk d;
    // Stamps the record with the clock's present value, so the moment of the call decides how old
    // the job is in the pass below.
    auto record = [&](CancelFlag flag) {
        PreparedJobRecord r;
        r.cancel = flag;
        r.started = d.time.now;
        return r;
    };
    CancelFlag old_flag = make_cancel_flag(), flagged = make_cancel_flag(), young = make_cancel_flag();
    d.prepared.jobs->jobs[1] = record(old_flag);
    d.filled.jobs[1] = old_flag;
    // Job 1 is now exactly 120 seconds old, which is enough to be swept. Jobs 2 and 3 are added
    // after the jump and have age zero, so job 2 can go only because of its flag.
    d.time.now += 120s;
    d.prepared.jobs->jobs[2] = record(flagged);
    d.filled.jobs[2] = flagged;
    raise_cancel_flag(flagged);
    d.prepared.jobs->jobs[3] = record(young);
    d.filled.jobs[3] = young;
    maintain_prepared_registry(*d.prepared.sources, *d.prepared.jobs, d.filled);
    EXPECT_FALSE(d.prepared.jobs->jobs.contains(1));
    // Sweeping by age also raises the flag, so work that still holds it learns that the job has
    // ended.
    EXPECT_TRUE(is_cancelled(old_flag));
    EXPECT_FALSE(d.prepared.jobs->jobs.contains(2));
    EXPECT_FALSE(d.filled.jobs.contains(1) || d.filled.jobs.contains(2));
    EXPECT_TRUE(d.prepared.jobs->jobs.contains(3));
    EXPECT_TRUE(d.filled.jobs.contains(3));

    // A record replaced after collection survives: the removal compares the flag instance.
    CancelFlag newer = make_cancel_flag();
    d.prepared.jobs->jobs[3] = record(newer);
    // Job number 3 is right, but the flag passed is that of the earlier record. The newer record
    // is therefore neither removed nor cancelled.
    EXPECT_TRUE(release_prepared_job(*d.prepared.jobs, d.filled, 3, young));
    EXPECT_TRUE(d.prepared.jobs->jobs.contains(3));
    EXPECT_FALSE(is_cancelled(newer));
}

// Job 1 of the registry, cancelled: the next pass that reaches the table sweeps it.
CancelFlag list_cancelled_job(Desk& d) {
    CancelFlag flagged = make_cancel_flag();
    raise_cancel_flag(flagged);
    PreparedJobRecord r;
    r.cancel = flagged;
    d.prepared.jobs->jobs[1] = r;
    return flagged;
}

TEST(PreparedMaintenance, APassNeverWaitsForABusyRegistry) {
    Desk d;
    list_cancelled_job(d);
    auto held = d.prepared.sources->mutex.lock();
    ASSERT_TRUE(held);
    // The pass runs on a thread of its own, so the lock belongs to someone else, as it would in
    // the program. If the pass waited for the lock, the join would never return.
    std::thread pass([&] { maintain_prepared_registry(*d.prepared.sources, *d.prepared.jobs, d.filled); });
    pass.join();  // returns although the registry is held
    EXPECT_TRUE(d.prepared.jobs->jobs.contains(1)) << "the pass was skipped";
    held->unlock();
    maintain_prepared_registry(*d.prepared.sources, *d.prepared.jobs, d.filled);
    EXPECT_FALSE(d.prepared.jobs->jobs.contains(1));
}

// A pass that fails (here its clock, as a pass with no memory left would) ends neither the program,
// from the maintenance thread, nor the job table: the thread goes on, the next pass sweeps, and the
// table still serves every later taker.
TEST(PreparedMaintenance, AFailingPassLeavesTheThreadAndTheTableWorking) {
    Desk d;
    const CancelFlag flagged = list_cancelled_job(d);
    d.filled.jobs[1] = flagged;
    // Each pass reads the clock once; the third reading shows that the second pass, the first
    // that could sweep, has ended.
    auto readings = std::make_shared<std::atomic<int>>(0);
    // The promise and the counter are held by shared pointers, so copies of the clock function use
    // the same ones; a promise itself cannot be copied.
    auto third_pass = std::make_shared<std::promise<void>>();
    std::future<void> second_pass_done = third_pass->get_future();
    d.prepared.jobs->clock = [readings, third_pass, clock = d.time.clock()] {
        const int reading = readings->fetch_add(1);
        // The first reading throws and ends pass one, the second serves the pass that sweeps job
        // 1, and the third reports that pass two is over. The test is for equality because a
        // promise may be fulfilled just once.
        if (reading == 0) throw std::bad_alloc();
        if (reading == 2) third_pass->set_value();
        return clock();
    };
    // Shares no ownership: the pointer refers to the desk's member and will not delete it. The
    // desk must outlive the thread, which holds because the thread object is declared later and
    // joins when destroyed.
    const std::shared_ptr<FilledJobs> filled(std::shared_ptr<FilledJobs>{}, &d.filled);
    std::jthread maintenance([&](std::stop_token stop) {
        run_prepared_maintenance(d.prepared.sources, d.prepared.jobs, filled, 1ms, std::move(stop));
    });
    // The limit turns a thread that died into a failed test instead of an endless wait.
    const bool ran = second_pass_done.wait_for(10s) == std::future_status::ready;
    maintenance.request_stop();
    // The thread is joined before the check and before the tables are read, so no pass can change
    // them meanwhile.
    maintenance.join();
    ASSERT_TRUE(ran) << "the maintenance thread stopped after the failing pass";
    // Taking the lock is itself part of the test: it gives an error if the failed pass left the
    // mutex unusable.
    auto guard = d.prepared.jobs->mutex.lock();
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_FALSE(d.prepared.jobs->jobs.contains(1));
    EXPECT_FALSE(d.filled.jobs.contains(1));
}

// A sources clock that fails is read before the sources lock is taken: the pass fails, and the
// table still serves every later taker.
TEST(PreparedMaintenance, AFailingSourcesClockLeavesTheSourcesTableWorking) {
    Desk d;
    d.prepared.sources->table.clock = []() -> MonotonicInstant { throw std::bad_alloc(); };
    // Called directly, a pass lets the exception through. Carrying on after it is the work of the
    // maintenance loop tested above.
    EXPECT_THROW(maintain_prepared_registry(*d.prepared.sources, *d.prepared.jobs, d.filled), std::bad_alloc);
    // An exception thrown while the lock was held would have marked the mutex, so a clear mark
    // shows that the clock was read outside it.
    EXPECT_FALSE(d.prepared.sources->mutex.poisoned());
}

}  // namespace
}  // namespace corv
