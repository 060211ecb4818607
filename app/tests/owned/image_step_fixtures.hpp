#pragma once
// Inputs of the owned image step: the activation context a job captures of a document, a source
// frame of two colours, and the generation input of a retained mixed project regenerated in mode
// "fill" with SS10 stones on the real filled engine's route; and a stand-in for the step that keeps
// the captured stones.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "common/order_tree.hpp"
#include "document/activation_context.hpp"
#include "document/document_fixtures.hpp"
#include "owned/owned_image_projection.hpp"

namespace corv::test {

// The context a job captures: the document and the order tree of its compact text (or of `text`,
// the same document with its members in another order; a text the reader refuses leaves the tree
// empty, which the step then reports).
inline ActivationContext image_step_context(const nlohmann::json& document, const std::string& text = {}) {
    ActivationContext context;
    context.owner = "main";
    context.body_path = {"base"};
    if (auto order = parse_project_order_tree(text.empty() ? compact(document) : text)) context.order = std::move(*order);
    context.document = std::make_shared<nlohmann::json>(document);
    context.options = std::make_shared<nlohmann::json>(document["base"]["options"]);
    context.session = 1;
    context.revision = 1;
    return context;
}

// A side x side frame for a `width` x `height` mm design: white with a square (an eighth of the
// side in from each edge, or the whole frame when `margin` is false), dark red on the left half and
// dark blue on the right; stones of `diameter` mm with a 0.2 mm allowance.
inline SourcePreparationRequest two_colour_source(std::uint64_t side, double width, double height, double gap,
                                                  bool margin = true, double diameter = 2.8) {
    SourcePreparationRequest source;
    source.schema = 1;
    source.job_id = 6'000'000'000'001ULL;
    source.preparation = "source70y-v1";
    source.width = side;
    source.height = side;
    source.physical = PhysicalSettings{width, height, diameter, 0.2, gap, 100, 0, 0, ""};
    source.settings = SourceSettings{220, 0, 0, 245, true, false, 1, 65};
    source.mode = "fill";
    source.rgba.assign(side * side * 4, 255);
    const std::uint64_t inset = margin ? side / 8 : 0;
    for (std::uint64_t y = inset; y < side - inset; ++y) {
        for (std::uint64_t x = inset; x < side - inset; ++x) {
            std::uint8_t* p = &source.rgba[(y * side + x) * 4];
            p[0] = x < side / 2 ? 170 : 20;
            p[1] = 20;
            p[2] = x < side / 2 ? 20 : 170;
        }
    }
    return source;
}

// The step's input for `document` (body under "base", its options the generation's): the filled
// route with up to two automatic colours, the document's "mixed" model and stone kept, and the job's flag.
inline ImageRegenerationInput image_regeneration_input(const nlohmann::json& document, SourcePreparationRequest source,
                                                       bool keep_current = false) {
    const CancelFlag cancel = make_cancel_flag();
    const nlohmann::json& options = document["base"]["options"];
    GenerationRun run;
    run.context.owner = "main";
    run.context.single_color = "#112233";
    run.context.stones = make_shared_json(nlohmann::json::array());
    run.context.layers = make_shared_json(nlohmann::json::array());
    run.context.source = make_shared_json(document["base"]["source"]);
    run.context.options = make_shared_json(options);
    run.context.color_settings =
        make_shared_json({{"mode", "auto"}, {"maxColors", 2}, {"foreground70d", "artwork"}});
    run.context.session = 1;
    run.context.revision = 1;
    run.source = std::move(source);
    run.engine = "nextgen_v2";
    run.started = std::chrono::steady_clock::now();
    run.cancel = cancel;
    run.job = 6'000'000'000'001ULL;

    nlohmann::json policy = {
        {"options", {{"mode", "fill"}, {"width", options["width"]}, {"height", options["height"]}, {"diameter", options["diameter"]}}},
        {"model", document["mixed"]}};
    if (keep_current) policy["preserveCurrent181"] = true;
    return ImageRegenerationInput{std::move(run), image_step_context(document), std::move(policy), cancel};
}

// The image step stood in for: the captured document as it was, projected for real.
inline std::expected<ImageRegenerationResult, std::string> keep_captured_image(ImageRegenerationInput input) {
    const nlohmann::json& document = *input.context.document;
    auto projection = project_owned_image(input.context, document, input.cancel);
    if (!projection) return std::unexpected(std::move(projection.error()));
    ImageRegenerationResult result;
    result.layout = {{"stones", document["base"]["stones"]}};
    result.preview = {input.context, std::move(projection->radii), input.context.order, document,
                      std::move(projection->report), input.cancel};
    return result;
}

}  // namespace corv::test
