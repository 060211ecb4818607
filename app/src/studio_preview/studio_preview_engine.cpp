#include "studio_preview/studio_preview_engine.hpp"

#include <chrono>
#include <cmath>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/scoped_workers.hpp"
#include "common/typed_reader.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "export/layout_export.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "studio/color_rows.hpp"
#include "studio/composition_writer.hpp"
#include "studio/scatter_handoff.hpp"
#include "studio_preview/layer_actions.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Splits the time of one preview into its phases when the caller asks for it.
class PreviewStopwatch {
public:
    explicit PreviewStopwatch(StudioPreviewTimings* timings) : timings_(timings) {}
    void lap(double StudioPreviewTimings::* phase) {
        const auto now = std::chrono::steady_clock::now();
        if (timings_ != nullptr) timings_->*phase += std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
    }

private:
    StudioPreviewTimings* timings_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

bool is_generating(const StudioIntent& intent) {
    return std::holds_alternative<studio_intent::Text>(intent) ||
           std::holds_alternative<studio_intent::Scatter>(intent) ||
           std::holds_alternative<studio_intent::StudioText>(intent);
}

// The change the page asked for, on the design's copies. The envelope travels without an order
// tree: the document the engine hands back is written by the program's writers, not byte-kept.
struct IntentOutcome {
    json diagnostics;
    std::optional<std::string> pending_layer;
    std::uint64_t replaced_stones = 0;
    std::vector<ScatterStone> kept_records;  // as GeneratedLayerOutcome's
};
std::expected<IntentOutcome, std::string> apply_studio_intent(StudioDesign& design, const StudioIntent& intent,
                                                              LetteringCache& cache,
                                                              const StudioPreviewEngines& engines,
                                                              const CancelFlag& cancel, double* stage_ms) {
    if (is_generating(intent)) {
        auto generated = generate_studio_layer(design, intent, cache, engines, cancel, stage_ms);
        if (!generated) return std::unexpected(std::move(generated.error()));
        return IntentOutcome{.diagnostics = std::move(generated->diagnostics),
                             .pending_layer = std::move(generated->layer_id),
                             .replaced_stones = generated->replaced_stones,
                             .kept_records = std::move(generated->kept_records)};
    }
    OrderedDocument envelope{.value = std::move(design.envelope), .order = {}};
    LayerActionCopies copies{.stones = design.stones, .rows = design.rows, .composition = design.composition,
                             .envelope = envelope};
    std::expected<void, std::string> done;
    if (const auto* visibility = std::get_if<studio_intent::Visibility>(&intent)) {
        done = apply_visibility(copies, *visibility);
    } else if (const auto* recolor = std::get_if<studio_intent::Recolor>(&intent)) {
        done = apply_recolor(copies, *recolor);
    } else {
        done = apply_remove(copies, std::get<studio_intent::Remove>(intent));
    }
    design.envelope = std::move(envelope.value);
    if (!done) return std::unexpected(std::move(done.error()));
    return IntentOutcome{.diagnostics = nullptr, .pending_layer = std::nullopt, .replaced_stones = 0, .kept_records = {}};
}

// The colour budget of the project and the rows it may hold; hidden rows count.
std::expected<void, std::string> check_color_budget(const json& envelope, const json& rows) {
    const auto cap = read_project_color_budget(envelope);
    if (!cap) return std::unexpected(cap.error());
    if (group_stones_by_color(rows).size() > *cap) return fail(kStudioColorLimit);
    if (rows.size() > kMaxStudioColorRows) return fail(kTooManyColorRows);
    return {};
}

bool outside_frame(const ScatterStone& s, const std::array<double, 2>& frame) {
    return s.x - s.r < -kFrameContainmentTolerance || s.y - s.r < -kFrameContainmentTolerance ||
           s.x + s.r > frame[0] + kFrameContainmentTolerance || s.y + s.r > frame[1] + kFrameContainmentTolerance;
}

}  // namespace

std::expected<StudioPreviewOutcome, std::string> compute_studio_preview(StudioSessionView view,
                                                                        const StudioIntent& intent,
                                                                        std::optional<std::array<double, 2>> expansion,
                                                                        LetteringCache& cache,
                                                                        const StudioPreviewEngines& engines,
                                                                        const CancelFlag& cancel,
                                                                        StudioPreviewTimings* timings) {
    PreviewStopwatch clock(timings);
    auto prepared = prepare_studio_design(std::move(view), expansion, cancel);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    StudioDesign& design = *prepared;
    clock.lap(&StudioPreviewTimings::preparation);

    auto changed = apply_studio_intent(design, intent, cache, engines, cancel,
                                       timings != nullptr ? &timings->stage : nullptr);
    if (!changed) return std::unexpected(std::move(changed.error()));
    clock.lap(&StudioPreviewTimings::intent);

    if (auto compacted = compact_color_rows(design.stones, design.rows); !compacted) {
        return std::unexpected(std::move(compacted.error()));
    }
    if (auto budget = check_color_budget(design.envelope, design.rows); !budget) {
        return std::unexpected(std::move(budget.error()));
    }
    // The stones a generated layer was made around were resolved before it; only its own are new.
    auto records = resolve_studio_stones(design.stones, design.rows, design.mixed, std::move(changed->kept_records));
    if (!records) return std::unexpected(std::move(records.error()));

    // Every preview, with or without a problem, shows the same stones, layers and report. They do not
    // depend on the checks below, so they are gathered on a second thread while the checks and the
    // clearance inspection run here; the outcome then takes them whatever the checks found.
    std::expected<StudioPreview, std::string> shown = std::unexpected(std::string());
    const auto gather_shown = [&](std::size_t) {
        shown = build_studio_preview_reply(design.frame, collect_preview_stones(*records, design.stones, design.rows),
                                           design.composition.layers, changed->diagnostics, changed->pending_layer,
                                           changed->replaced_stones, std::nullopt);
    };
    // What the checks found: a failure sentence, or the problem of a preview that cannot be applied
    // (none when it can), with the inspection's report once it ran.
    std::expected<std::optional<std::string_view>, std::string> found = std::nullopt;
    std::optional<json> report;
    const auto check = [&]() -> std::expected<std::optional<std::string_view>, std::string> {
        if (std::ranges::any_of(*records, [&](const ScatterStone& s) { return outside_frame(s, design.frame); })) {
            return kLetteringOutsideArea;
        }
        const DocumentOwnerModel model{.owner = "base",
                                       .stones = borrow_plain_json(design.stones),
                                       .layers = borrow_plain_json(design.rows),
                                       .options = borrow_plain_json(design.options),
                                       .mixed = borrow_plain_json(design.mixed)};
        if (auto radii = stone_hole_radii(model); !radii) return std::unexpected(std::move(radii.error()));
        clock.lap(&StudioPreviewTimings::checks);

        // The request as the inspection's reader would make it, borrowing the model's members rather
        // than copying 50,000 stones: what the reader checks of them (the stones and rows are
        // sequences) holds.
        if (!model.stones->is_array() || !model.layers->is_array()) return fail(kInvalidCuttingGeometry);
        const RadiusRequest request{.schema = 1,
                                    .algorithm = std::string(kRadiusAlgorithm),
                                    .operation = "inspect",
                                    .points = model.stones,
                                    .options = model.options,
                                    .model = model.mixed,
                                    .layers = model.layers,
                                    .mirror = false};
        auto inspected = run_mixed_size_validation(request, cancel);
        if (!inspected) return std::unexpected(std::move(inspected.error()));
        clock.lap(&StudioPreviewTimings::inspection);
        if (!mixed_report_passes_all(*inspected, design.stones.size())) return kLayoutViolatesClearance;
        report = std::move(*inspected);
        return std::nullopt;
    };
    run_scoped_workers_or_in_turn(1, gather_shown, [&] { found = check(); });
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
        if (!shown) return std::unexpected(std::move(shown.error()));
        shown->problem = std::string(**found);
        return StudioPreviewOutcome{.document = nullptr, .preview = std::move(*shown)};
    }

    // The preview's layers are the composition as the document keeps it.
    if (!shown) return fail(kCannotRetainLayerRecipes);
    json& base = design.envelope["base"];
    base["stones"] = std::move(design.stones);
    base["layers"] = std::move(design.rows);
    design.envelope["mixed"] = std::move(design.mixed);
    design.envelope["compositionRR06"] = json{{"schema", design.composition.schema},
                                              {"next", design.composition.next},
                                              {"layers", shown->layers}};
    if (auto stop = check_preview_cancel(cancel); !stop) return std::unexpected(std::move(stop.error()));
    auto inspection =
        std::make_shared<const PreviewInspection>(PreviewInspection{.options = std::move(design.options),
                                                                    .report = std::move(*report)});
    clock.lap(&StudioPreviewTimings::writing);
    return StudioPreviewOutcome{
        .document = std::move(design.envelope), .preview = std::move(*shown), .inspection = std::move(inspection)};
}

}  // namespace corv
