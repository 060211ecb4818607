/*
 * Runs one outline job from a contract to a checked JSON result. run_outline_v265 checks the
 * contract, builds a working image from the mask, has the hooks prepare contours and solve the
 * layout, and passes the outcome through accept_outline_result. The first failing step ends the
 * call with its own message, and exceptions from the engine are turned into error strings. The
 * cancel flag is read between the stages and during the mask copy, and is also handed to the
 * engine.
 */
#include "outline/outline_entry.hpp"

#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/failure.hpp"
#include "common/finite_range.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "outline/engine_stop.hpp"

namespace corv {

using json = nlohmann::json;

// Sets the solvers, the precision calls and the contour preparation; switches and progress keep
// their default values. A caller can pass its own hooks to the two-argument run_outline_v265
// instead.
OutlineEngineHooks shipped_outline_hooks() {
    OutlineEngineHooks hooks;
    hooks.solvers = shipped_outline_solvers();
    hooks.precision = shipped_precision_calls();
    hooks.prepare = [](std::span<const std::uint8_t> image, std::uint64_t width, std::uint64_t height,
                       double frame_width, double frame_height, double hole_diameter, double pitch) {
        return prepare_outline_contours(image, width, height, frame_width, frame_height, hole_diameter, pitch);
    };
    return hooks;
}

// The multiplication is checked first, because a wrapped product could match the size of a small
// mask. The mask bytes are scanned only once the size is right, and they must be 0 or 1.
std::expected<void, std::string> check_outline_contract(const OutlineContract& c) {
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(c.width, c.height, &pixels)) return fail("Outline mask dimensions overflow");
    bool ok = c.mask.size() == pixels && pixels >= 1 && pixels <= kMaxOutlinePixels;
    if (ok) {
        for (const std::uint8_t b : c.mask) {
            if (b > 1) {
                ok = false;
                break;
            }
        }
    }
    ok = ok && finite_within(c.widthMm, 10, 600) && finite_within(c.heightMm, 10, 600) && finite_within(c.diameter, 0.8, 12) &&
         finite_within(c.holeExtra, 0, 2) && finite_within(c.gap, 0.1, 10) && finite_within(c.density, 10, 100);
    // No stone fits a frame narrower or lower than its hole.
    ok = ok && c.widthMm >= c.diameter + c.holeExtra && c.heightMm >= c.diameter + c.holeExtra;
    if (!ok) return fail("Invalid Outline mask or physical contract");
    return {};
}

// Expands the mask to four bytes per pixel. Only the fourth byte is set, to 255 for foreground;
// the other three stay 0. The flag is polled every 1024 pixels, starting with the first, so an
// already cancelled run stops at once.
std::expected<std::vector<std::uint8_t>, std::string> outline_working_image(std::span<const std::uint8_t> mask,
                                                                            const CancelFlag& cancel) {
    std::vector<std::uint8_t> image(mask.size() * 4, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (i % 1024 == 0 && is_cancelled(cancel)) return fail("Outline cancelled during mask copy");
        if (mask[i] == 1) image[i * 4 + 3] = 255;
    }
    return image;
}

// Lets a result through only when the run completed, all three finishing flags are the JSON value
// true, and the stone count agrees with the rings. A missing flag counts as a refusal.
std::expected<json, std::string> accept_outline_result(json result) {
    const auto status = result.find("status");
    const bool completed = status != result.end() && status->is_string() && status->get<std::string>() == "completed";
    // A run that placed no stone never reaches the precision stage; the user is told the layout is
    // empty, not that a stage which never ran refused it.
    const auto placed = result.find("stoneCount");
    if (completed && placed != result.end() && placed->is_number_integer() && placed->get<std::int64_t>() == 0)
        return fail("Outline invalid/empty/oversized finalized layout");
    if (!completed || !is_true_boolean(member(result, "nativePostFinalizationPrecisionPass")) ||
        !is_true_boolean(member(result, "finalizationSucceeded")) || !is_true_boolean(member(result, "postFinInspectSucceeded"))) {
        const auto error = result.find("finalizationError");
        // The refusal always carries some text: "null" stands when there is no finalizationError
        // or it cannot be encoded.
        std::string text = "null";
        if (error != result.end()) {
            auto written = encode_ordered_project_json(*error, nullptr);
            if (written) text = std::move(*written);
        }
        return std::unexpected("Outline precision/finalization refused: " + text);
    }
    const auto count = result.find("stoneCount");
    // JSON integers may be held as signed or unsigned. A negative one is refused here, before the
    // cast below could turn it into a huge count.
    if (count == result.end() || !count->is_number_integer() ||
        (count->is_number_integer() && !count->is_number_unsigned() && count->get<std::int64_t>() < 0))
        return fail("Outline count missing");
    const std::uint64_t stones =
        count->is_number_unsigned() ? count->get<std::uint64_t>() : static_cast<std::uint64_t>(count->get<std::int64_t>());
    const auto rings = result.find("finalStoneRingsFixed4");
    if (rings == result.end() || !rings->is_array()) return fail("Outline rings missing");
    // The lengths of the rings must add up to stoneCount: rings of 12 and 30 stones need a count
    // of 42. The sum is checked for overflow so that it cannot wrap round to a matching value.
    std::uint64_t total = 0;
    for (const json& ring : *rings) {
        if (!ring.is_array()) return fail("Outline ring count invalid");
        if (__builtin_add_overflow(total, static_cast<std::uint64_t>(ring.size()), &total))
            return fail("Outline ring count invalid");
    }
    if (stones < 1 || stones > kMaxOutlineStones || stones != total)
        return fail("Outline invalid/empty/oversized finalized layout");
    return result;
}

// Runs the contract with the shipped hooks.
std::expected<json, std::string> run_outline_v265(const OutlineContract& contract) {
    return run_outline_v265(contract, shipped_outline_hooks());
}

// The cheap refusals come first: a bad contract, a cancelled flag and a mask without foreground
// end the call before the image is allocated.
std::expected<json, std::string> run_outline_v265(const OutlineContract& contract, const OutlineEngineHooks& hooks) {
    if (auto checked = check_outline_contract(contract); !checked) return std::unexpected(std::move(checked.error()));
    // The entry's own reference to the flag, for the whole call.
    const CancelFlag cancel = contract.cancel;
    if (is_cancelled(cancel)) return fail("Outline cancelled before preparation");
    bool any = false;
    for (const std::uint8_t b : contract.mask) {
        if (b == 1) {
            any = true;
            break;
        }
    }
    if (!any) return fail("Outline source has no foreground");

    // Everything the run installs lives in this context and ends with the call, on every path.
    try {
        OutlineRunContext ctx;
        ctx.switches = hooks.switches;
        ctx.cancel = cancel;
        ctx.progress = hooks.progress;

        auto image = outline_working_image(contract.mask, cancel);
        if (!image) return std::unexpected(std::move(image.error()));
        const double hole_diameter = contract.diameter + contract.holeExtra;
        // At density 100 the pitch is the hole plus the gap. The square root makes density act on
        // stones per area: a diameter of 3 with 0.2 extra and a gap of 0.3 gives 3.5 at density
        // 100 and 7 at density 25, a quarter of the stones.
        const double pitch = (contract.diameter + contract.holeExtra + contract.gap) / std::sqrt(contract.density / 100.0);
        const PreparedOutline prepared = hooks.prepare(*image, contract.width, contract.height, contract.widthMm,
                                                       contract.heightMm, hole_diameter, pitch);
        if (is_cancelled(cancel)) return fail("Outline cancelled during preparation");

        OutlineLayoutInput input;
        input.contours = prepared.contours;
        input.sourceContours = prepared.sourceContours;
        input.image = *image;
        input.width = contract.width;
        input.height = contract.height;
        input.threshold_switch = false;
        input.frame_width = contract.widthMm;
        input.frame_height = contract.heightMm;
        input.diameter = contract.diameter;
        input.hole_extra = contract.holeExtra;
        input.gap = contract.gap;
        input.density = contract.density;
        input.cancel = cancel;
        json result = solve_outline_layout(ctx, hooks.solvers, hooks.precision, input);
        // A run cancelled while solving is reported as cancelled even if the solver returned a
        // full layout.
        if (is_cancelled(cancel)) return fail("Outline cancelled");
        return accept_outline_result(std::move(result));
    } catch (const OutlineEngineStop& stop) {
        return std::unexpected(std::string(stop.what()));
    } catch (const std::exception& e) {
        return std::unexpected("Outline engine stopped: " + std::string(e.what()));
    } catch (...) {
        return fail("Outline engine stopped: unknown fault");
    }
}

}  // namespace corv
