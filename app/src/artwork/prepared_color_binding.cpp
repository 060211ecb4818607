// The colour pipeline bound to the prepared-source registry: the colour step of a new source (the
// combined pipeline or one of the single-colour bypasses), the attribution of a layout to the
// source's colours, the label raster the contour rows follow and the cluster checks of a
// single-colour contour source.

#include <algorithm>
#include <any>
#include <cmath>
#include <memory>
#include <utility>

#include "artwork/prepared_sources.hpp"
#include "color/color_math_selftest.hpp"
#include "color/color_pipeline.hpp"
#include "color/configured_color.hpp"
#include "jobs/color_analysis_dependencies.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

using StoredAssignment = std::shared_ptr<const SourceColorAssignment>;

const SourceColorAssignment* stored_assignment(const PreparedColorRecord& record) {
    const auto* held = std::any_cast<StoredAssignment>(&record.analysis.detail);
    return held && *held ? held->get() : nullptr;
}

std::unexpected<std::string> missing_assignment() {
    return std::unexpected(std::string("Prepared color analysis is unavailable"));
}

}  // namespace

PreparedColorStages program_prepared_color_stages() {
    PreparedColorStages stages;
    stages.dependency_record = [](const ColorAnalysisRequest& request) { return build_color_analysis_request(request); };
    stages.analyze = [](ColorAnalysisRequest& request, PreparedColorStep step, bool outline_strategy,
                        const CancelFlag& cancel) -> std::expected<PreparedColorAnalysis, std::string> {
        // The pipeline consumes its request: the pixels and the mask (megabytes) travel into it and
        // come back out of its assignment, the rest is copied.
        ByteBuffer rgba = std::move(request.rgba);
        std::vector<std::uint8_t> mask = std::move(request.mask);
        request.rgba.clear();
        request.mask.clear();
        ColorAnalysisRequest lent = request;
        lent.rgba = std::move(rgba);
        lent.mask = std::move(mask);
        std::expected<SourceColorAssignment, std::string> run;
        switch (step) {
        case PreparedColorStep::combined: run = run_combined_color_pipeline(std::move(lent), cancel); break;
        case PreparedColorStep::single: run = run_single_color_step(std::move(lent), cancel); break;
        case PreparedColorStep::outline: run = run_stencil_color_step(std::move(lent), cancel, outline_strategy); break;
        }
        if (!run) return std::unexpected(std::move(run.error()));
        // The registry keeps the request with the source's pixels and mask; the stored assignment
        // gives them back and borrows the registry's when it needs them. They are charged as the
        // step's own copy of them was, a byte for each byte.
        request.rgba = std::move(run->request.rgba);
        request.mask = std::move(run->request.mask);
        run->request.rgba = {};
        run->request.mask = {};
        run->request.color_runs.reset();  // they serve the labelling only
        PreparedColorAnalysis out;
        out.result = run->analysis;
        out.resident_bytes = prepared_color_resident_bytes(*run) + request.rgba.size() + request.mask.size();
        out.detail = StoredAssignment(std::make_shared<SourceColorAssignment>(std::move(*run)));
        return out;
    };
    stages.attribute = [](const PreparedColorRecord& record, const json& result,
                          const CancelFlag& cancel) -> std::expected<json, std::string> {
        const SourceColorAssignment* assignment = stored_assignment(record);
        if (!assignment) return missing_assignment();
        const AttributionSource source{record.request.rgba, record.request.mask, record.request.settings,
                                       assignment->single || record.single_color};
        return attribute_prepared_colors(*assignment, source, result, cancel);
    };
    stages.label_raster = [](const PreparedColorRecord& record) -> std::expected<std::vector<std::uint8_t>, std::string> {
        const SourceColorAssignment* assignment = stored_assignment(record);
        if (!assignment) return missing_assignment();
        return assignment->output_labels;
    };
    stages.check_clusters = [](const PreparedColorRecord& record, const CancelFlag& cancel) -> std::expected<void, std::string> {
        const json* clusters = record.analysis.result.is_object() && record.analysis.result.contains("clusters")
                                   ? &record.analysis.result["clusters"]
                                   : nullptr;
        if (!clusters || !clusters->is_array()) return std::unexpected(std::string("Missing contour source clusters"));
        auto labs = read_cluster_labs(*clusters);
        if (!labs) return std::unexpected(std::move(labs.error()));
        auto profile = parse_color_math_profile(record.request.math_profile);
        if (!profile) return std::unexpected(std::move(profile.error()));
        if (auto checked = check_color_math_profile(*profile); !checked) return std::unexpected(checked.error());
        std::vector<std::uint8_t> labels(labs->size());
        for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::uint8_t>(i + 1);
        auto matched = label_source_pixels(record.request, *labs, labels, *profile, cancel);
        if (!matched) return std::unexpected(std::move(matched.error()));
        for (const json& c : *clusters) {
            auto hex = parse_source_color_hex(c.is_object() && c.contains("sourceHex") ? c["sourceHex"] : json());
            if (!hex) return std::unexpected(std::move(hex.error()));
        }
        return {};
    };
    stages.color_count = [](const PreparedColorRecord& record) -> std::size_t {
        const SourceColorAssignment* assignment = stored_assignment(record);
        if (!assignment) return 0;
        auto numbers = number_output_colors(assignment->mapped_clusters);
        if (!numbers) return 0;
        std::size_t count = 0;
        for (const std::uint8_t n : *numbers) count = std::max<std::size_t>(count, n);
        return count;
    };
    // The output colour of the pixel cell that holds the point, with the cell arithmetic the stone
    // mapping uses (px = w x (x / W), py = y / H x h), clamped into the raster.
    stages.label_at = [](const PreparedColorRecord& record, double x_mm, double y_mm) -> std::uint8_t {
        const SourceColorAssignment* assignment = stored_assignment(record);
        const ColorAnalysisRequest& request = record.request;
        if (!assignment || request.width == 0 || request.height == 0 || !(request.options.width > 0) ||
            !(request.options.height > 0) || assignment->output_labels.size() != request.width * request.height) {
            return 0;
        }
        const auto cell = [](double v, std::uint64_t n) -> std::uint64_t {
            if (!(v > 0)) return 0;
            const double floored = std::floor(v);
            return floored >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::uint64_t>(floored);
        };
        const std::uint64_t px = cell(static_cast<double>(request.width) * (x_mm / request.options.width), request.width);
        const std::uint64_t py = cell(y_mm / request.options.height * static_cast<double>(request.height), request.height);
        return assignment->output_labels[py * request.width + px];
    };
    return stages;
}

}  // namespace corv
