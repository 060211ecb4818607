#pragma once
// The single entry of the outline engine: checks the mask and physical contract, turns the mask into
// the working image, prepares the classified contours, runs the layout and accepts its result only
// when finalisation succeeded and the stone count is consistent. It answers with that result object
// unchanged or with one fixed sentence; no fault of a run escapes it.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "outline/mask_preprocess.hpp"
#include "outline/outline_layout.hpp"
#include "outline/run_context.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxOutlinePixels = 4'000'000;
inline constexpr std::uint64_t kMaxOutlineStones = 50'000;

struct OutlineContract {
    std::span<const std::uint8_t> mask;  // 1 foreground, 0 background, row-major
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double widthMm = 0;
    double heightMm = 0;
    double diameter = 0;
    double holeExtra = 0;
    double gap = 0;
    double density = 100;
    CancelFlag cancel;
};

// What a run of the entry calls, so that tests can drive it with stand-ins: the solvers, the precision
// routines, the contour preparation, the run switches and the sink of the progress lines.
struct OutlineEngineHooks {
    OutlineSolverCalls solvers;
    PrecisionCalls precision;
    std::function<PreparedOutline(std::span<const std::uint8_t> image, std::uint64_t width, std::uint64_t height,
                                  double frame_width, double frame_height, double hole_diameter, double pitch)>
        prepare;
    OutlineRunSwitches switches = OutlineRunSwitches::entry_values();
    std::ostream* progress = nullptr;  // standard error when null
};

// The engine as shipped: the real solvers, precision routines and preparation, the entry's switches,
// progress lines on standard error.
OutlineEngineHooks shipped_outline_hooks();

// Steps 1 and 2 of the entry: "Outline mask dimensions overflow" or "Invalid Outline mask or physical
// contract" (which also covers a frame narrower or lower than the hole diameter).
std::expected<void, std::string> check_outline_contract(const OutlineContract& contract);

// The working image: RGB 0, alpha 255 on foreground. Reads the cancel flag every 1024 pixels:
// "Outline cancelled during mask copy".
std::expected<std::vector<std::uint8_t>, std::string> outline_working_image(std::span<const std::uint8_t> mask,
                                                                            const CancelFlag& cancel);

// Step 11: the result object unchanged, or the sentence that refuses it.
std::expected<nlohmann::json, std::string> accept_outline_result(nlohmann::json result);


std::expected<nlohmann::json, std::string> run_outline_v265(const OutlineContract& contract);
std::expected<nlohmann::json, std::string> run_outline_v265(const OutlineContract& contract,
                                                            const OutlineEngineHooks& hooks);

}  // namespace corv
