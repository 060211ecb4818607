/*
 * Takes one portrait request through checking, framing, generation and exact validation, then
 * offers its result as JSON values or as text. check_native_portrait runs the steps in a fixed
 * order, so the first that fails decides the text returned, and it hands back the stones beside a
 * result whose points member is null. From there run_native_portrait fills that member with
 * values, while checked_portrait_text lets append_portrait_points_text write it straight from the
 * stones. Both routes must describe a point alike, so a change to a point's members belongs in
 * portrait_points_json and append_portrait_points_text together.
 */
#include "portrait/checked_portrait.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/json.hpp"
#include "common/failure.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/project_formats.hpp"
#include "common/sha256.hpp"
#include "outline/precision_request.hpp"
#include "portrait/portrait_generation.hpp"
#include "portrait/runtime_prerequisites.hpp"
#include "quality/validation_packet.hpp"

namespace corv {
namespace {

using nlohmann::json;

}  // namespace

json portrait_points_json(std::span<const PortraitStone> stones) {
    // Each point's members go straight into its object: a braced list would build every pair as a
    // two-element array first.
    json points = json::array();
    // The array's own storage is taken so that it can be reserved once for all stones; the pointer
    // is not null because points was just made an array.
    json::array_t& items = *points.get_ptr<json::array_t*>();
    items.reserve(stones.size());
    for (const PortraitStone& s : stones) {
        json::object_t point;
        point.emplace("color", 0u);
        point.emplace("x", s.x);
        point.emplace("y", s.y);
        items.emplace_back(std::move(point));
    }
    return points;
}

json portrait_mask_json(const BytePlane& mask) { return json::binary(json::binary_t::container_type(mask.begin(), mask.end())); }

std::expected<CheckedPortrait, std::string> check_native_portrait(const std::filesystem::path& assets,
                                                                  PortraitRequest request, const CancelFlag& cancel,
                                                                  const Framing& framing,
                                                                  const PortraitEngineSetup& setup) {
    // A manual window is tried here only for its error, so that a bad one is refused before the
    // pixels are hashed or files looked at. The window itself is computed again further down.
    if (std::holds_alternative<framing::Manual>(framing)) {
        if (auto window = framing_crop_window(framing); !window) return std::unexpected(std::move(window.error()));
    }
    auto contract = check_portrait_contract(request);
    if (!contract) return std::unexpected(std::move(contract.error()));
    auto kind = parse_subject_kind(request.subject_kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (is_cancelled(cancel)) return fail("Portrait cancelled");
    // The length is tested before the digest, so a frame of the wrong size gets its own sentence
    // instead of an identity mismatch.
    if (request.rgb.size() != kFrameBytes640) return fail("Expected fixed RGB frame");
    if (sha256_hex(request.rgb) != request.source_sha256) return fail("Portrait pixel identity mismatch");
    // The flag is true for people only, so the set of files asked for depends on the parsed
    // subject kind.
    if (auto files = check_portrait_resource_files(assets, *kind == SubjectKind::People); !files) {
        return std::unexpected(std::move(files.error()));
    }
    if (auto runtime = check_visual_cpp_runtime(); !runtime) return std::unexpected(std::move(runtime.error()));
    const PortraitRuntimeFiles files = portrait_runtime_files(pinned_runtime_paths(assets));
    // The query holds a reference to cancel, so it must not be kept beyond this call.
    const PortraitCancelQuery cancelled = [&cancel] { return is_cancelled(cancel); };

    // The whole frame is only a starting value: both branches below assign the window before it is
    // read.
    std::expected<CropWindow, std::string> window = kWholeFrame;
    // Only subject framing runs the analysis to find its window; the other framings give theirs
    // without the engine.
    if (std::holds_alternative<framing::Subject>(framing)) {
        window = run_portrait_analysis(files, request.rgb, *kind, cancelled, setup);
        if (!window) return std::unexpected(map_runtime_load_error(window.error()));
    } else {
        window = framing_crop_window(framing);
        if (!window) return std::unexpected(std::move(window.error()));
    }
    // The analysis may have run since the last query, so cancellation is asked again before the
    // frame is rebuilt.
    if (is_cancelled(cancel)) return fail("Portrait cancelled");
    auto framed = reframe_rgb640(request.rgb, *window);
    if (!framed) return std::unexpected(std::move(framed.error()));
    // This digest is of the reframed pixels that the generation sees, while sourceSHA256 in the
    // result stays that of the pixels as requested.
    auto effective_digest = digest_rgb640_frame(*framed);
    if (!effective_digest) return std::unexpected(std::move(effective_digest.error()));
    const PhysicalSettings& physical = request.physical;
    auto generation = generate_portrait_nextgen(files, *framed, contract->interpretation, *kind, physical.width,
                                                contract->hole_diameter, physical.gap, contract->shadow_lift,
                                                cancelled, setup);
    if (!generation) return std::unexpected(map_runtime_load_error(generation.error()));

    // The validation only reads the layout: a request marked enabled would be refused by it.
    json precision = {
        {"schema", 1u},
        {"algorithm", kPrecisionAlgorithm},
        {"options",
         {{"width", physical.width},
          {"height", physical.height},
          {"diameter", physical.diameter},
          {"holeExtra", physical.hole_extra},
          {"gap", physical.gap},
          {"density", physical.density}}},
        {"enabled", false},
    };
    // The validation gets the generated stones through the same function that builds the result's
    // points, so both see the same coordinates in the same order.
    precision["points"] = portrait_points_json(generation->stones);
    auto precision_request = read_outline_request(precision);
    if (!precision_request) return std::unexpected(std::move(precision_request.error()));
    auto validation = build_layout_diagnostics70w(std::move(*precision_request), cancel);
    if (!validation) return std::unexpected(std::move(validation.error()));
    // The hook runs before the last cancellation query, so a cancellation raised inside it still
    // refuses the portrait.
    if (setup.after_validation) setup.after_validation();
    // Only a boolean true under exact.pass counts. A missing exact, one that is not an object, or
    // a pass of 1 or "true" all refuse. The tests stand in this order so that pass is read only
    // once it is known to exist and to be a boolean.
    const auto exact = validation->find("exact");
    const bool passed = exact != validation->end() && exact->is_object() && exact->contains("pass") &&
                        (*exact)["pass"].is_boolean() && (*exact)["pass"].get<bool>();
    if (!passed || is_cancelled(cancel)) return fail("Portrait final validation refused; existing design retained");

    json result = {
        {"schema", 1u},
        {"algorithm", std::string(kPortraitAlgorithm)},
        {"interpretation", request.interpretation},
        {"subjectKind", request.subject_kind},
        {"shadowLift", static_cast<std::uint64_t>(contract->shadow_lift)},
        {"faceCount", generation->face_applies == 1 ? json(static_cast<std::uint64_t>(generation->face_count)) : json()},
        {"sourceSHA256", request.source_sha256},
        {"framing", write_framing(framing)},
        {"effectiveFrameSHA256", *effective_digest},
        {"effectiveCrop",
         {{"left", static_cast<std::int64_t>(window->left)},
          {"top", static_cast<std::int64_t>(window->top)},
          {"side", window->side}}},
        {"revision", request.revision},
        {"width", 640u},
        {"height", 640u},
        {"hole", contract->hole_diameter},
        {"gap", physical.gap},
    };
    // The large members are moved in: an initializer list would copy every element of them.
    result["mask"] = portrait_mask_json(generation->foreground);
    // The iterator exact refers into the object moved here, so it must not be used from this line
    // on.
    result["validation"] = std::move(*validation);
    // The points stay the stones until the result is written (checked_portrait_text).
    result["points"] = nullptr;
    return CheckedPortrait{std::move(result), std::move(generation->stones)};
}

std::expected<json, std::string> run_native_portrait(const std::filesystem::path& assets, PortraitRequest request,
                                                     const CancelFlag& cancel, const Framing& framing,
                                                     const PortraitEngineSetup& setup) {
    auto checked = check_native_portrait(assets, std::move(request), cancel, framing, setup);
    if (!checked) return std::unexpected(std::move(checked.error()));
    checked->result["points"] = portrait_points_json(checked->stones);
    return std::move(checked->result);
}

// When this returns false, out still holds the opening bracket and the points written before the
// refused one, so its text is usable only after true.
bool append_portrait_points_text(std::string& out, std::span<const PortraitStone> stones) {
    // The members in ascending byte order, as the writer orders an object's keys.
    static constexpr std::string_view kBeforeX = R"({"color":0,"x":)";
    static constexpr std::string_view kBeforeY = R"(,"y":)";
    // The fixed part is 1 + 15 + 5 + 1 = 22 characters: comma, two key texts and closing brace.
    // The writes below are not bounds-checked, so this must stay an upper bound if the texts
    // change.
    constexpr std::size_t kMostPerPoint = 1 + kBeforeX.size() + kBeforeY.size() + 1 + 2 * JsonDoubleTextMemo::kRoom;
    // The stones lie in rows: a row repeats its y, and rows repeat their columns' x, so most
    // coordinates' texts are remembered rather than written again.
    JsonDoubleTextMemo memo;
    char scratch[JsonDoubleTextMemo::kRoom];
    const auto put = [](char* p, std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    };
    out.push_back('[');
    // Room for a batch of points at a time, so that the text is not grown point by point and the
    // room asked beyond the text stays small.
    constexpr std::size_t kBatch = 256;
    // 600 stones make batches of 256, 256 and 88; no stones make none, which leaves "[]".
    for (std::size_t first = 0; first < stones.size(); first += kBatch) {
        const std::size_t last = std::min(stones.size(), first + kBatch);
        bool finite = true;
        const std::size_t start = out.size();
        out.resize_and_overwrite(start + (last - first) * kMostPerPoint, [&](char* text, std::size_t) {
            char* p = text + start;
            for (std::size_t i = first; i < last; ++i) {
                const PortraitStone& s = stones[i];
                // Both coordinates are tested before any of the point is written. The loop breaks
                // instead of returning false because the callback must return a length; finite
                // carries the refusal out.
                if (!std::isfinite(s.x) || !std::isfinite(s.y)) {
                    finite = false;
                    break;
                }
                // The index runs over all stones, not over the batch, so the comma is also written
                // between batches.
                if (i != 0) *p++ = ',';
                p = put(p, kBeforeX);
                p = put(p, memo.text_of(s.x, scratch));
                p = put(p, kBeforeY);
                p = put(p, memo.text_of(s.y, scratch));
                *p++ = '}';
            }
            // The length counts from the start of the string, earlier text included, and drops the
            // room this batch did not use.
            return static_cast<std::size_t>(p - text);
        });
        if (!finite) return false;
    }
    out.push_back(']');
    return true;
}

std::expected<std::string, std::string> checked_portrait_text(const CheckedPortrait& portrait) {
    const auto member = portrait.result.find("points");
    if (member == portrait.result.end()) return encode_ordered_project_json(portrait.result, nullptr);
    const json* points = &*member;
    // Each point is 22 characters around two coordinates of at most 24.
    const std::size_t points_size = 2 + portrait.stones.size() * (22 + 2 * 24);
    // points is an address inside portrait.result and the callback refers to portrait.stones, so
    // both must stay in place until the writer returns. The size is an upper estimate: 1,000
    // stones give 2 + 1,000 * 70 = 70,002.
    const PrewrittenValue prewritten{points, points_size,
                                     [&](std::string& out) { return append_portrait_points_text(out, portrait.stones); }};
    return encode_ordered_project_json(portrait.result, nullptr, prewritten);
}

}  // namespace corv
