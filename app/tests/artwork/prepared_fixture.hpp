#pragma once
// The prepared-source tests' common ground: a clock moved by hand, the three inputs of a prepared
// source (its identity, the source preparation and the colour request) for a 64 x 64 disc design,
// consistent with each other as an upload leaves them, a colour step that answers as told and the
// tables a finish works on. Named apart from the tests' own file-local
// helpers so that both tests can share a translation unit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "artwork/source_masks.hpp"
#include "artwork/source_fixtures.hpp"
#include "artwork/source_request.hpp"
#include "color/color_analysis_request.hpp"
#include "common/color_options.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "jobs/prepared_identity.hpp"

namespace corv::prepared_fixture {

struct HandClock {
    MonotonicInstant now = MonotonicInstant{} + std::chrono::seconds(1000);
    MonotonicClock clock() {
        return [this] { return now; };
    }
};

// A 64 x 64 design, one millimetre a pixel: a black disc on white (two colours).
inline testing::Rgba disc_design() {
    testing::Rgba image(64, 64);
    image.paint(testing::disc(32, 32, 20));
    return image;
}

struct PreparedInputs {
    Identity identity;
    SourcePreparationRequest source;
    ColorAnalysisRequest colors;
};

// The disc prepared in `mode` for job `job`; the colour request and the identity agree with the source
// (hole 2.2 + 0.4 mm, gap 0.4 mm, white 255) and name `math_profile`. The identity's framing is empty
// and its source policy is the source's own: a test that changes the source renews the policy.
inline PreparedInputs prepared_inputs(std::uint64_t job = 7, std::string_view mode = "fill",
                                      std::string_view strategy = "integrated-packed70w-v1",
                                      std::string_view math_profile = "profile-a") {
    using nlohmann::json;
    PreparedInputs in;
    in.source = testing::source_request(disc_design());
    in.source.job_id = job;
    in.source.mode = std::string(mode);
    ColorAnalysisRequest& c = in.colors;
    c.schema = 1;
    c.algorithm = "source-color-assignment70z-v1";
    c.math_profile = std::string(math_profile);
    c.width = 64;
    c.height = 64;
    c.options = ColorOptions{64, 64, 2.2, 0.4, false, 255};
    c.gap = 0.4;
    c.limit = 8;
    c.settings = make_shared_json(json::object());
    c.result = make_shared_json(json{{"stones", json::array()}});
    Identity& id = in.identity;
    id.schema = 1;
    id.job_id = job;
    id.project_id = "project";
    id.project_revision = 3;
    id.source_revision = 4;
    id.source_identity = "project:source-4";
    id.framing = make_shared_json(json::object());
    id.source_policy = make_shared_json(build_source_preparation_json(in.source));
    id.strategy = std::string(strategy);
    id.dependencies = make_shared_json(json{{"mathProfile", math_profile}});
    return in;
}

// The colour step stands in for the colour pipeline: it records what it was asked and answers as
// told.
struct FakeColorStep {
    std::string mode = "single";
    std::uint64_t bytes = 1000;
    std::string failure;
    bool raise_flag = false;
    std::vector<PreparedColorStep> steps;
    std::size_t pixels_seen = 0;
    std::shared_ptr<const ColorRuns> runs_seen;

    PreparedColorStages stages() {
        PreparedColorStages s;
        s.dependency_record = [](const ColorAnalysisRequest& r) { return nlohmann::json{{"mathProfile", r.math_profile}}; };
        s.analyze = [this](const ColorAnalysisRequest& r, PreparedColorStep step, bool,
                           const CancelFlag& cancel) -> std::expected<PreparedColorAnalysis, std::string> {
            steps.push_back(step);
            pixels_seen = r.rgba.size();
            runs_seen = r.color_runs;
            if (!failure.empty()) return std::unexpected(failure);
            if (raise_flag) raise_cancel_flag(cancel);
            PreparedColorAnalysis a;
            a.result = nlohmann::json{{"mode", mode}, {"clusters", nlohmann::json::array()}};
            a.resident_bytes = bytes;
            return a;
        };
        return s;
    }
};

// A desk of the finish: the tables a finish takes its upload from and keeps its source and record
// in, on a clock moved by hand and the colour step above.
struct Desk {
    HandClock time;
    FakeColorStep color;
    FilledJobs filled;
    SourceUploads uploads;
    PreparedDesktop prepared;
    Desk() {
        prepared.sources->table.clock = time.clock();
        prepared.sources->table.stages = color.stages();
        prepared.jobs->clock = time.clock();
    }
    PreparedFinishStates states() { return {filled, uploads, prepared, time.clock()}; }

    // Lists the job and its complete upload, as the upload commands leave them.
    CancelFlag upload(const PreparedInputs& in) {
        CancelFlag flag = make_cancel_flag();
        SourcePreparationRequest declared = in.source;
        PendingUpload pending;
        pending.bytes = std::move(declared.rgba);
        declared.rgba.clear();
        pending.declared_total = pending.bytes.size();
        pending.declaration = std::move(declared);
        pending.last_activity = time.now;
        pending.cancel = flag;
        filled.jobs[in.identity.job_id] = flag;
        uploads.uploads[in.identity.job_id] = std::move(pending);
        return flag;
    }

    // The same, its bytes read by the reader of a source upload as they arrived.
    CancelFlag upload_read(const PreparedInputs& in) {
        CancelFlag flag = upload(in);
        PendingUpload& pending = uploads.uploads.at(in.identity.job_id);
        pending.reader = make_received_threshold_reader(in.source);
        pending.reader->read(pending.bytes);
        return flag;
    }

    std::expected<nlohmann::json, std::string> finish(const PreparedInputs& in, FinalPolicy policy) {
        PreparedTaskRunner inline_runner = [](auto body) { return body(); };
        return finish_prepared_source(states(), in.identity, in.colors, std::move(policy), inline_runner);
    }
};

inline FinalPolicy editor_policy() {
    FinalPolicy p;
    p.schema = 1;
    p.algorithm = "configured-source-color70z-v1";
    p.editor = true;
    p.resolve_default = true;
    return p;
}

}  // namespace corv::prepared_fixture
