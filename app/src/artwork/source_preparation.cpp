#include "artwork/source_preparation.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <span>
#include <utility>

#include "common/elapsed_time.hpp"
#include "common/field_storage.hpp"
#include "common/failure.hpp"
#include "common/finite_range.hpp"

namespace corv {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct VariantShape {
    bool lenient = false;
    double level = 0;
    double pitch = 0;
    bool keep_distance = false;
};

VariantShape variant_shape(const SourcePreparationRequest& request, bool lenient) {
    const double per_mm = source_pixels_per_mm(request.width, request.height, request.physical);
    VariantShape shape;
    shape.lenient = lenient;
    shape.level = source_trace_level(request.settings.detail, per_mm, source_hole_radius(request.physical));
    shape.pitch = source_pitch(request.physical);
    shape.keep_distance = request.mode == "contour";
    return shape;
}

// The memory one variant's distance field leaves to the next: a field computed whole and not kept,
// and the buffer in which fields that are not wanted whole are computed.
struct FieldMemory {
    std::vector<float> spare;
    std::vector<float, FieldAllocator<float>> scratch;  // its values are never read before written
    LevelCrossings crossings;                            // its cells' memory
};

// Distance field, traced and smoothed paths of one variant from the masks of its stages;
// intermediate results not kept are released as soon as the next stage has read them, or handed
// on through `memory` for the next variant.
std::expected<PreparedVariant, std::string> prepare_variant(const SourcePreparationRequest& request,
                                                            const VariantShape& shape,
                                                            std::expected<StageMasks, std::string> stages,
                                                            PreparationBudget& budget,
                                                            FieldMemory* memory = nullptr) {
    const auto width = static_cast<std::size_t>(request.width);
    const auto height = static_cast<std::size_t>(request.height);
    if (!stages) return std::unexpected(std::move(stages.error()));
    // The backward pass of the field finds the cells the tracing level crosses while each row is
    // in cache, so that tracing need not read the whole field again; a field that is neither kept
    // nor copied into the diagnostics is not even written whole.
    const bool whole_field = shape.keep_distance || request.trace;
    FieldMemory own;
    FieldMemory& held = memory != nullptr ? *memory : own;
    LevelCrossings& crossings = held.crossings;
    crossings.level = shape.level;
    std::vector<float> distance;
    std::span<const float> field;
    if (whole_field) {
        auto computed = mask_chamfer_distance(stages->mask, width, height, budget, std::move(held.spare), &crossings);
        if (!computed) return std::unexpected(std::move(computed.error()));
        distance = std::move(*computed);
        field = distance;
    } else {
        held.scratch.resize(stages->mask.size());
        if (auto done =
                mask_chamfer_crossings(stages->mask, width, height, budget, held.scratch, crossings, &stages->runs);
            !done) {
            return std::unexpected(std::move(done.error()));
        }
        field = held.scratch;
    }
    auto raw = trace_level_paths(field, crossings, width, height, shape.level, request.physical.width,
                                 request.physical.height, budget);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto paths = smooth_source_paths(*raw, request.physical, shape.pitch, budget);
    if (!paths) return std::unexpected(std::move(paths.error()));

    PreparedVariant variant;
    variant.level = shape.level;
    variant.paths = std::move(*paths);
    if (request.trace) {
        PreparedDiagnostics diagnostics;
        diagnostics.initial = std::move(*stages->initial);
        diagnostics.before_small = std::move(*stages->before_small);
        diagnostics.distance_bits.reserve(distance.size());
        for (const float v : distance) diagnostics.distance_bits.push_back(std::bit_cast<std::uint32_t>(v));
        diagnostics.raw_paths = std::move(*raw);
        variant.diagnostics = std::move(diagnostics);
    }
    if (shape.keep_distance) {
        variant.distance = std::move(distance);
    } else if (whole_field) {
        held.spare = std::move(distance);
    }
    variant.mask = std::move(stages->mask);
    return variant;
}

bool whole(double v) { return std::isfinite(v) && std::floor(v) == v; }

bool text_fits(const std::optional<std::string>& text) { return !text || text->size() <= kPolicyTextLimit; }

// Every preparation of a whole source refuses a cancelled job before it reads the request, and an
// invalid request before any stage runs; an admitted request's stages share one fresh work meter.
std::expected<PreparationBudget, std::string> admit_source_request(const SourcePreparationRequest& request,
                                                                   const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(preparation_cancelled_error());
    if (auto valid = validate_source70y_request(request); !valid) return std::unexpected(std::move(valid.error()));
    return PreparationBudget{cancel, 1};
}

// A reply names the job and the raster it prepared, and the time the preparation took.
template <class Reply>
void stamp_reply(Reply& out, const SourcePreparationRequest& request, SteadyClock::time_point start) {
    out.job_id = request.job_id;
    out.width = request.width;
    out.height = request.height;
    out.native_ms = elapsed_ms(start);
}

}  // namespace

std::expected<SourcePreparation, std::string> prepare_source70y(const SourcePreparationRequest& request,
                                                                const CancelFlag& cancel, UploadPieceReader* received) {
    const auto start = SteadyClock::now();
    auto budget = admit_source_request(request, cancel);
    if (!budget) return std::unexpected(std::move(budget.error()));
    // Both variants threshold the same pixels: one reading gives both masks, the artwork variant
    // then making its threshold's ticks without reading them again.
    auto thresholds = threshold_source_masks(request, *budget, received);
    if (!thresholds) return std::unexpected(std::move(thresholds.error()));
    // The artwork variant's field is computed in the memory of the stencil's when that is not kept.
    FieldMemory memory;
    auto stencil = prepare_variant(request, variant_shape(request, false),
                                   finish_source70y_stages(request, std::move(thresholds->strict), *budget,
                                                           std::move(thresholds->strict_runs)), *budget,
                                   &memory);
    if (!stencil) return std::unexpected(std::move(stencil.error()));
    if (auto ticked = tick_source_threshold(request, *budget); !ticked) {
        return std::unexpected(std::move(ticked.error()));
    }
    auto artwork = prepare_variant(request, variant_shape(request, true),
                                   finish_source70y_stages(request, std::move(thresholds->lenient), *budget,
                                                           std::move(thresholds->lenient_runs)), *budget,
                                   &memory);
    if (!artwork) return std::unexpected(std::move(artwork.error()));

    SourcePreparation out;
    out.preparation = request.preparation;
    out.stencil = std::move(*stencil);
    out.artwork = std::move(*artwork);
    stamp_reply(out, request, start);
    return out;
}

std::expected<bool, std::string> check_preview_foreground_policy(const PreviewPolicy& policy) {
    const bool config_fits = !policy.config || text_fits(policy.config->foreground70d);
    if (!whole(policy.colors) || policy.colors < 1 || policy.colors > 8 || !text_fits(policy.foreground70d) ||
        !config_fits) {
        return fail("Unsupported preview foreground policy");
    }
    if (policy.config) return policy.config->foreground70d != "stencil";
    if (policy.foreground70d == "stencil") return false;
    if (policy.colors > 1 || policy.foreground70d == "artwork") return true;
    return policy.independent_foreground;
}

std::expected<SourcePreview, std::string> prepare_source_preview70y(const SourcePreparationRequest& request,
                                                                    bool artwork, const CancelFlag& cancel,
                                                                    UploadPieceReader* received) {
    const auto start = SteadyClock::now();
    auto budget = admit_source_request(request, cancel);
    if (!budget) return std::unexpected(std::move(budget.error()));
    auto stages = run_source70y_stages(request, artwork, *budget, received);
    if (!stages) return std::unexpected(std::move(stages.error()));
    SourcePreview out;
    out.mask = std::move(stages->mask);
    stamp_reply(out, request, start);
    return out;
}

std::expected<ColorSourcePreparation, std::string> prepare_color_source70y(const SourcePreparationRequest& request,
                                                                           bool artwork, const CancelFlag& cancel,
                                                                           UploadPieceReader* received) {
    const auto start = SteadyClock::now();
    auto budget = admit_source_request(request, cancel);
    if (!budget) return std::unexpected(std::move(budget.error()));
    auto variant = prepare_variant(request, variant_shape(request, artwork),
                                   run_source70y_stages(request, artwork, *budget, received), *budget);
    if (!variant) return std::unexpected(std::move(variant.error()));
    return ColorSourcePreparation{std::move(*variant), elapsed_ms(start)};
}

std::expected<QualitySource, std::string> prepare_quality_source70y(const SourcePreparationRequest& request,
                                                                    bool artwork, const CancelFlag& cancel) {
    std::uint64_t pixels = 0;
    if (request.width < 1 || request.height < 1 || __builtin_mul_overflow(request.width, request.height, &pixels) ||
        pixels > kQualitySourcePixelLimit || request.rgba.size() != pixels * 4 ||
        request.settings.min_feature != 0) {
        return fail("Unsupported quality source buffer");
    }
    // The settings are taken as given: the check bounds the frame, hole and density itself, and
    // beyond the page's ranges the stages stay defined (a threshold outside 0..255 keeps every
    // tone or none, brightness and contrast only move the tone that is clamped to 0..255, and with
    // no minimum feature the physical values size nothing).
    if (is_cancelled(cancel)) return std::unexpected(preparation_cancelled_error());
    PreparationBudget budget{cancel, 1};
    auto stages = run_source70y_stages(request, artwork, budget);
    if (!stages) return std::unexpected(std::move(stages.error()));
    auto distance = mask_chamfer_distance(stages->mask, static_cast<std::size_t>(request.width),
                                          static_cast<std::size_t>(request.height), budget);
    if (!distance) return std::unexpected(std::move(distance.error()));
    return QualitySource{std::move(stages->mask), std::move(*distance)};
}

std::expected<std::vector<SourcePath>, std::string> prepare_research_source70y(std::span<const std::uint8_t> mask,
                                                                               std::uint64_t width,
                                                                               std::uint64_t height,
                                                                               const PhysicalSettings& physical,
                                                                               double detail, const CancelFlag& cancel,
                                                                               TracedInterior* interior) {
    if (is_cancelled(cancel)) return std::unexpected(preparation_cancelled_error());
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || mask.size() != pixels || pixels > kSourcePixelLimit ||
        !finite_within(detail, 0, 100)) {
        return fail("Unsupported SmartRepair processed mask");
    }
    // The level and the pitch come from these values; out of range they would give wrong paths
    // without a word.
    if (!source_physical_in_range(physical)) return fail("Unsupported native source settings");
    PreparationBudget budget{cancel, 1};
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    auto distance = mask_chamfer_distance(mask, w, h, budget);
    if (!distance) return std::unexpected(std::move(distance.error()));
    if (distance->size() != mask.size()) distance->assign(mask.size(), 0.0f);  // an empty raster
    const double level =
        source_trace_level(detail, source_pixels_per_mm(width, height, physical), source_hole_radius(physical));
    auto raw = trace_level_paths(*distance, w, h, level, physical.width, physical.height, budget);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto smoothed = smooth_source_paths(*raw, physical, source_pitch(physical), budget);
    if (smoothed && interior != nullptr) *interior = TracedInterior{std::move(*distance), level};
    return smoothed;
}

}  // namespace corv
