/*
 * Rebuilds the image stones of a retained mixed project and returns a preview together with the
 * generated layout. The main function runs the stages in a fixed order: it copies the source
 * pixels, runs the generation, lets the colour policy rewrite the layout, checks it, stamps
 * identities, merges the lettering, writes a new document and order tree, and projects the result.
 * The layout passes from stage to stage, while the context is only read until it moves into the
 * preview at the end. The first error ends the run, and the cancel flag is looked at again between
 * the long stages.
 */
#include "owned/owned_image_step.hpp"

#include <utility>

#include "artwork/prepared_color_jobs.hpp"
#include "color/image_color_mapping.hpp"
#include "color/image_color_policy.hpp"
#include "color/original_colors.hpp"
#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "document/integration_policy.hpp"
#include "lettering/retained_text.hpp"
#include "owned/activated_document.hpp"
#include "owned/image_lettering_merge.hpp"
#include "project/color_upload_request.hpp"
#include "project/owned_apply_support.hpp"
#include "project/stone_edit_support.hpp"

namespace corv {
namespace {

using nlohmann::json;
using StepClock = std::chrono::steady_clock;

// The member of an object member, null when either is missing.
const json& nested_or_null(const json& object, std::string_view outer, std::string_view inner) {
    const json* value = member(member(object, outer), inner);
    return value != nullptr ? *value : null_json();
}

// The retained document as the step reads it: an object whose "base" holds a "stones" array and,
// when the current layers are kept, a "layers" array.
std::expected<const json*, std::string> retained_base(const ActivationContext& context, bool keep_layers) {
    // The returned pointer looks into the context's document, so the context must keep that
    // document alive while the caller uses it. "layers" is demanded only when current layers are
    // kept, because the step then looks up their colours there.
    const json* base = context.document ? member(*context.document, "base") : nullptr;
    const json* stones = member(base, "stones");
    const json* layers = member(base, "layers");
    if (stones == nullptr || !stones->is_array() || (keep_layers && (layers == nullptr || !layers->is_array())))
        return fail("Missing retained image document");
    return base;
}

// The new document: the context's document with the model under "mixed" and the merged stones and
// layers in "base". Only the members that stay are copied; the old stones and layers are not.
json regenerated_document(const json& document, json model, json stones, json layers) {
    json out = json::object();
    for (const auto& [key, value] : document.items()) {
        if (key == "base" || key == "mixed") continue;
        out[key] = value;
    }
    json base = json::object();
    // On a const value operator[] neither inserts nor checks a missing key, so "base" must exist
    // here. The caller guarantees it by running retained_base first.
    for (const auto& [key, value] : document["base"].items()) {
        if (key == "stones" || key == "layers") continue;
        base[key] = value;
    }
    base["stones"] = std::move(stones);
    base["layers"] = std::move(layers);
    out["base"] = std::move(base);
    out["mixed"] = std::move(model);
    return out;
}

}  // namespace

using nlohmann::json;

std::expected<json, std::string> run_image_color_policy_step(const CancelFlag& cancel, std::string_view operation,
                                                             json input) {
    auto reply = apply_color_policy_g136(text_core_request<ColorPolicyRequest>(kColorPolicyAlgorithm,
                                                                               std::string(kImageColorPolicyToken),
                                                                               operation, std::move(input)),
                                         cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply without a usable "out" becomes null instead of an error. The callers therefore test
    // for the members they need, "free" after "prepare" and "layers" after "finish".
    if (!reply->is_object()) return json(nullptr);
    auto out = reply->find("out");
    return out != reply->end() ? std::move(*out) : json(nullptr);
}

std::vector<std::string> clone_order_path(std::span<const std::string_view> keys) {
    return std::vector<std::string>(keys.begin(), keys.end());
}

bool is_mixed_image_path(std::span<const std::string> path) {
    // The size test comes first so that the three index reads stay in range. A longer path that
    // merely starts with these keys does not match.
    return path.size() == kMixedImagePath.size() && path[0] == kMixedImagePath[0] && path[1] == kMixedImagePath[1] &&
           path[2] == kMixedImagePath[2];
}

std::expected<std::uint64_t, std::string> largest_image_identity_counter(const json& stones) {
    // The limit leaves room for the stamping that follows: 9,007,199,254,690,990 plus 50,000
    // stones gives 9,007,199,254,740,990, still one below 2^53 - 1, the largest safe integer in
    // JavaScript.
    return highest_stable_identity(stones, nullptr, "Unsafe image identity counter", kMaxImageIdentityCounter);
}

// Works on copies, so a failure at one stone discards the whole result and leaves the input list
// as it was. With a counter of 7, the first two stones get the counters 8 and 9 and anchors ending
// in ":0" and ":1".
std::expected<json, std::string> stamp_image_stones(const json& stones, std::size_t palette_size,
                                                    std::uint64_t counter, std::string_view generation_id,
                                                    const CancelFlag& cancel, const ImageStampObserver& observer) {
    json stamped = json::array();
    // A value that is not an array gives an empty list, not a failure.
    if (!stones.is_array()) return stamped;
    auto& out = stamped.get_ref<json::array_t&>();
    out.reserve(stones.size());
    const std::string identity(generation_id);
    for (std::size_t position = 0; position < stones.size(); ++position) {
        // The observer runs before the flag is read, so a cancel raised inside it already stops
        // this stone.
        if (observer) observer(position);
        if (auto live = check_image_job_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        const json& stone = stones[position];
        const json* text = member(stone, "text65");
        const json* color = member(stone, "color");
        // The colour is an index into the palette, not a colour text. With a palette of 3, the
        // values 0 to 2 pass, while 3, 2.0 and "2" fail.
        const auto index = color != nullptr && color->is_number_integer() ? unsigned_value(color) : std::nullopt;
        // A stone that carries text must not be claimed for the image by the owner mark set below.
        if ((text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) || !index ||
            *index >= palette_size)
            return fail("Invalid image generation ownership/color");
        json record = stone;
        record["id70a"] = std::string(kStableIdentityPrefix) + std::to_string(++counter);
        record["owner70a"] = "image";
        // The home position records where the generation placed the stone, separately from "x" and
        // "y".
        record["homeX"] = member_or_null(stone, "x");
        record["homeY"] = member_or_null(stone, "y");
        record["generationId"] = identity;
        record["anchorId"] = identity + ":" + std::to_string(position);
        out.push_back(std::move(record));
    }
    return stamped;
}

// Runs the policy in two passes around the sampling: "prepare" names the free stones, the source
// is analysed at those stones, and "finish" turns the sampled colours into stones and layers. The
// layout is written only after both passes have succeeded, so an error return leaves it unchanged.
std::expected<void, std::string> assign_image_colors_g162(json& layout, const ActivationContext& context,
                                                          const json& options, std::optional<CapturedSource> captured,
                                                          const CancelFlag& cancel) {
    // Without a capture this succeeds before the flag is read, so a cancel is then left for a
    // later check to report.
    if (!captured) return {};
    if (is_cancelled(cancel)) return fail("Native image color policy cancelled");
    const json& document = context.document ? *context.document : null_json();
    auto policy = read_integration_policy(document);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // The caller decided on the capture from the raw document. The policy as read here has the
    // final say, and any other mode leaves the generated colours in place.
    if (!policy->is_object() || !text_equals(member(*policy, "mode"), "original")) return {};

    auto prepared = prepare_retained_text(context, cancel);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const json* palette = member(layout, "palette");
    if (palette == nullptr || !palette->is_array()) return fail("Missing native image color palette");
    const json& base = member_or_null(document, "base");
    json input = {
        {"list", member_or_null(layout, "stones")},
        {"layers", image_color_layers_from_palette(palette->get_ref<const json::array_t&>())},
        {"current", member_or_null(base, "stones")},
        {"currentLayers", member_or_null(base, "layers")},
        {"sameList", false},
        {"excluded", nested_or_null(document, "typography", "excluded")},
        {"prepared", std::move(*prepared)},
        {"clusters", nested_or_null(member_or_null(base, "source"), "colorSettings", "clusters")},
        {"config", *policy},
    };

    // `input` is copied here, not moved, because the "finish" pass needs the same members plus
    // "assigned".
    auto prepare = run_image_color_policy_step(cancel, "prepare", input);
    if (!prepare) return std::unexpected(std::move(prepare.error()));
    const json* stones = member(layout, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing image records for color policy");
    const json* free = member(*prepare, "free");
    if (free == nullptr || !free->is_array()) return fail("Missing native color eligibility");
    auto points = collect_color_mappings(*free, *stones);
    if (!points) return std::unexpected(std::move(points.error()));

    const json* profile = member(*policy, "nativeColorProfile70z");
    // The request is described as JSON so that the regular reader validates it, with "rgba" left
    // empty until the bytes are attached below. The source's width and height come from the
    // capture; those inside "options" belong to the layout. A policy without a text profile falls
    // back to the rounded static one.
    const json sampling = {
        {"schema", 1},
        {"algorithm", kOriginalColorAlgorithm},
        {"mathProfile", profile != nullptr && profile->is_string() ? *profile : json(kRoundedStaticProfile)},
        {"width", captured->width},
        {"height", captured->height},
        {"rgba", json::array()},
        {"options", copied_members(options, {"width", "height", "diameter"})},
        {"points", std::move(*points)},
        {"cap", member_or_null(*prepare, "availableCap")},
        {"captureTiming", false},
    };
    auto request = read_original_color_request(sampling);
    if (!request) return fail("Invalid retained Original color sampling contract");
    // The pixels reach the sampling as bytes; they are never written as JSON.
    request->rgba = std::move(captured->rgba);
    // The pixels belong to the request from here on, and nothing reads the capture again.
    captured.reset();
    auto analysis = analyze_original_colors(*request, cancel);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    input["assigned"] = member_or_null(*analysis, "colors");

    auto finish = run_image_color_policy_step(cancel, "finish", std::move(input));
    if (!finish) return std::unexpected(std::move(finish.error()));
    const json* layers = member(*finish, "layers");
    if (layers == nullptr || !layers->is_array()) return fail("Missing mapped color layers");
    // A missing "stones" becomes null here. The caller catches it, since it refuses a layout whose
    // "stones" is not a non-empty array.
    json recolored = member_or_null(*finish, "stones");
    json new_palette = collect_color_members(layers->get_ref<const json::array_t&>());
    layout["stones"] = std::move(recolored);
    layout["palette"] = std::move(new_palette);
    layout["preservePalette70"] = true;
    return {};
}

std::expected<ImageRegenerationResult, std::string> regenerate_owned_image_g160(ImageRegenerationInput input,
                                                                                const GenerationEngines& engines,
                                                                                const ImageStepHooks& hooks) {
    ImageStepTimings* timings = hooks.timings;
    const CancelFlag cancel = input.cancel;
    if (auto live = check_image_job_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    const json& spec = input.policy;
    const bool keep_current = is_true_boolean(member(spec, "preserveCurrent181"));
    auto base = retained_base(input.context, keep_current);
    if (!base) return std::unexpected(std::move(base.error()));
    // The pointer is known to be set, because retained_base has just found "base" through it.
    const json& document = *input.context.document;
    const json& options = member_or_null(spec, "options");

    std::optional<CapturedSource> captured;
    // The generation takes over its request below, so the pixels must be copied now. Only an
    // "original" project pays for this: a 1000 by 1000 source costs another 4,000,000 bytes.
    if (text_equals(member(member(member(document, "integration"), "color"), "mode"), "original")) {
        const SourcePreparationRequest& source = input.generation.source;
        captured = CapturedSource{source.width, source.height, source.rgba};
    }

    auto started = StepClock::now();
    auto generated = run_owned_generation(std::move(input.generation), engines);
    // The time is added before the result is tested, so a failed generation counts too, as does a
    // failed projection. The colour and stamping times are added only when their stages succeed.
    add_elapsed(timings ? &timings->generation : nullptr, started);
    if (!generated) return std::unexpected(std::move(generated.error()));
    json layout = std::move(*generated);

    started = StepClock::now();
    if (auto colored = assign_image_colors_g162(layout, input.context, options, std::move(captured), cancel); !colored)
        return std::unexpected(std::move(colored.error()));
    add_elapsed(timings ? &timings->colors : nullptr, started);

    started = StepClock::now();
    // Looked up only now because the colour assignment may have replaced both "stones" and
    // "palette". An empty list is a failure, so a regeneration cannot end by simply removing the
    // image.
    const json* stones = member(layout, "stones");
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxGeneratedStones)
        return fail("No supported native image stones");
    const json* palette = member(layout, "palette");
    if (palette == nullptr || !palette->is_array() || palette->empty() || palette->size() > kMaxGeneratedPalette)
        return fail("Invalid native image palette");
    // The contract is tested on the layout after recolouring, so it also covers what the colour
    // policy wrote.
    if (!generation_contract_holds(layout, prepared_editor_contract(options)))
        return fail("Native image generation contract failed");

    // The search covers the retained stones, including the image stones about to be replaced, so
    // new identities do not repeat an old one. If the highest counter is 41, the first new stone
    // gets 42.
    auto counter = largest_image_identity_counter(member_or_null(**base, "stones"));
    if (!counter) return std::unexpected(std::move(counter.error()));
    // An empty hook and a source that yields nothing end in the same failure below.
    const auto guid = hooks.guid ? hooks.guid() : std::nullopt;
    if (!guid) return fail("Native image generation identity unavailable");
    const std::string identity = generation_identity_text(kOwnedImageIdentityPrefix, *guid);
    // Stamping copies the stones, so `layout` keeps the unstamped ones and is returned that way at
    // the end.
    auto stamped = stamp_image_stones(*stones, palette->size(), *counter, identity, cancel, hooks.stamped);
    if (!stamped) return std::unexpected(std::move(stamped.error()));

    // There is one layer per palette entry, in palette order, so a stone's colour index also
    // selects its layer in this list.
    auto merge = compose_image_with_lettering(input.context, std::move(*stamped), color_layers_from_colors(*palette),
                                              cancel);
    if (!merge) return std::unexpected(std::move(merge.error()));

    json new_document = regenerated_document(document, member_or_null(spec, "model"), std::move(merge->points),
                                             std::move(merge->layers));
    // A layer whose colour already existed is replaced by its whole old record, so settings such
    // as "hidden" survive, and so does the old spelling of the colour. A new "#ff0000" that
    // matches a hidden "#FF0000" becomes that hidden record. Layers without a match stay as
    // merged, and no layer changes its position.
    if (keep_current) {
        json& layers = new_document["base"]["layers"];
        if (!layers.is_array()) return fail("Missing regenerated layers");
        const json& current = member_or_null(**base, "layers");
        for (json& layer : layers) {
            // `kept` points into the retained document, not into the list being changed, so the
            // assignment cannot disturb later searches.
            if (const json* kept = find_object_with_color(current, layer)) layer = *kept;
        }
    }

    // The image owner's record, the stones and the layers, each at its own place in the tree (a new
    // member is appended). The stones take the composition's ordered list: it holds the node of
    // every image stone read back from its own text and each retained text stone's stored node, so
    // writing the merged stones there first as one plain value would only be replaced by it.
    ProjectOrderTree order = input.context.order;
    const std::vector<std::string> stones_path = {"base", "stones"};
    const std::vector<std::string> paths[] = {clone_order_path(kMixedImagePath), stones_path, {"base", "layers"}};
    for (const std::vector<std::string>& path : paths) {
        // With the current layers kept, the image record's node stays as it was in the copied
        // tree, and only the stones and layers are written.
        if (keep_current && is_mixed_image_path(path)) continue;
        OrderNodePtr node;
        if (path == stones_path) {
            // The stones path occurs once in the list, so the merged order is moved from only
            // once.
            node = array_node(std::move(merge->order));
        } else {
            // The node is encoded from the new document, so the old layer records must be back in
            // place before this loop runs.
            auto written = order_node_of_value(value_at_path(new_document, path), "Native image order encoding");
            if (!written) return std::unexpected(std::move(written.error()));
            node = std::move(*written);
        }
        // `order` is a local copy, so a failure after the first path leaves the context's tree
        // unchanged.
        if (auto set = order_tree_set(order, path, std::move(node)); !set)
            return std::unexpected(std::move(set.error()));
    }
    add_elapsed(timings ? &timings->stamping : nullptr, started);

    started = StepClock::now();
    // Runs on the finished document, after the layers were settled, so the radii and the report
    // describe exactly what the preview stores.
    auto projection = project_owned_image(input.context, new_document, cancel);
    add_elapsed(timings ? &timings->projection : nullptr, started);
    if (!projection) return std::unexpected(std::move(projection.error()));
    if (auto live = check_image_job_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));

    // The context is moved only here, because `document`, `base` and the projection read through
    // it up to this point.
    ImagePreview preview{std::move(input.context), std::move(projection->radii), std::move(order),
                         std::move(new_document), std::move(projection->report), cancel};
    return ImageRegenerationResult{std::move(preview), std::move(layout)};
}

}  // namespace corv
