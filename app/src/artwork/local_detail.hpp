#pragma once
// The local detail repair: the stones of one selected area of an image layout are laid again
// along the centre lines of the dark lettering found there (optionally enlarged and shifted), with
// smaller stones, while every stone outside the area stays exactly where it is. The engine only
// proposes: it returns a new layout, the recipe of the repair and a report, and changes nothing.
//
// Every clearance decision is made in integers of 0.0001 mm; the squared distances cannot
// overflow for coordinates inside the 600 mm frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/local_detail_upload.hpp"
#include "common/physical_settings.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kLocalCenterAlgorithm = "local-detail-center-only-v1";

// What the repair asks of the centre-line generator: centres along the strokes of a 0/1 mask over
// the preview, for stones of `size` in the physical frame.
using StrokeCenterPhysical = FramePhysical;
struct StrokeCenterRequest {
    std::uint32_t schema = 1;
    std::string_view algorithm = kLocalCenterAlgorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::span<const std::uint8_t> mask;  // width x height bytes, row-major, each 0 or 1
    std::string size;
    std::optional<double> detail;  // absent: the generator's default
    StrokeCenterPhysical physical;
};
// The generator's answer {"points": [{"x", "y"}...], "metrics": {"centerlineCoverage"}, ...} or its
// sentence. The stroke-following engine fills this; until it is built only tests do.
using StrokeCenterGenerator =
    std::function<std::expected<nlohmann::json, std::string>(const StrokeCenterRequest&, const CancelFlag&)>;

// The repair of one complete upload: the request and exactly width x height x 4 preview bytes.
// Returns the result {"algorithm", "layers", "model", "nativeOnly", "points", "recipe", "report",
// "schema"} or the first failing step's sentence; "Local detail preview cancelled" once the flag
// is raised.
std::expected<nlohmann::json, std::string> regenerate_local_detail(const LocalDetailRequest& request,
                                                                   std::span<const std::uint8_t> pixels,
                                                                   const CancelFlag& cancel,
                                                                   const StrokeCenterGenerator& generator);

// A finish's work on the taken upload: the engine, timed from just before it starts, answered as
// {"algorithm", "jobId", "nativeMS", "result", "schema"}.
std::expected<nlohmann::json, std::string> run_local_detail_l02(TakenUpload taken, std::uint64_t job_id,
                                                                const MonotonicClock& clock,
                                                                const StrokeCenterGenerator& generator);

// The small shared routines of the engine.
// A finite JSON number under `key`, else "Invalid local detail " + key.
std::expected<double, std::string> read_local_detail_number(const nlohmann::json& object, std::string_view key);
// Whole 0.0001 mm units of a finite, non-negative value with at most four decimals, else "Local
// detail physical settings require at most four decimal places".
std::expected<std::int64_t, std::string> local_detail_units(double v);
// SS3 1.4, SS4 1.6, SS5 1.8, SS6 2.0, SS10 2.8 mm; nothing else may be a local stone.
std::optional<double> local_stone_diameter(std::string_view size);
// The mixed-radius inspection of a whole layout must pass; its own sentences pass through, a
// failing report is "Local detail layout does not meet the selected mixed-radius clearance/frame".
std::expected<void, std::string> validate_local_detail_state(const nlohmann::json& points, const nlohmann::json& layers,
                                                             const nlohmann::json& model, const nlohmann::json& options,
                                                             const CancelFlag& cancel);
// {"notAReadabilityGuarantee", "qualityDiagnostic", "qualityWarning", "sourceInkHeightMM",
// "verticalStonePitches"} for lettering `ink_height` mm high laid with holes `hole_diameter` mm wide.
nlohmann::json assess_local_readability(double ink_height, double hole_diameter, double gap);

// The repair's layer and stone helpers. A layer is hidden as the stage draws it (layer_is_hidden:
// any truthy `hidden`).
bool any_layer_hidden(const nlohmann::json& layers);
// The first layer coloured exactly "#000000" (ASCII case ignored).
std::optional<std::size_t> find_black_layer(const nlohmann::json& layers);
// The `id70a` texts of the stones; other values are skipped.
std::unordered_set<std::string> collect_point_ids(const nlohmann::json& points);

// ---------------------------------------------------------------------------------------------
// The two heavy passes, exposed for their benchmark.

// The area's content enlarged by `scale` about its centre, shifted, and rendered as dark ink.
struct LocalInkMask {
    std::vector<std::uint8_t> mask;  // W x H, 1 where enlarged lettering lands
    std::uint64_t ink = 0;
    std::uint64_t colored = 0;
    std::uint64_t crossing = 0;
    std::uint64_t lowest_row = 0;   // H when no ink
    std::uint64_t highest_row = 0;
};
struct LocalMaskGeometry {
    std::uint64_t width = 0;  // preview pixels
    std::uint64_t height = 0;
    double frame_width = 0;  // mm
    double frame_height = 0;
    std::array<double, 4> region{};       // x, y, w, h
    std::array<double, 4> destination{};  // dx, dy, dw, dh
    double scale = 1;
};
// Fails only with "No dark lettering found in this selection" for an empty pixel range or when
// cancelled; the ink ratios are judged by the caller.
std::expected<LocalInkMask, std::string> build_local_ink_mask(const LocalMaskGeometry& geometry,
                                                               std::span<const std::uint8_t> pixels,
                                                               const CancelFlag& cancel);

// The clearance pass: the kept stones' discs in a cell hash, then every generated centre in order
// is placed unless its hole comes within the gap of a kept or already placed hole.
struct LocalPlacementInput {
    const nlohmann::json* kept = nullptr;       // array of stone objects
    const nlohmann::json* generated = nullptr;  // array of {"x", "y"}
    const nlohmann::json* model = nullptr;
    std::int64_t hole_radius_units = 0;
    std::int64_t gap_units = 0;
    std::string_view size;
    std::string_view id_prefix;
    std::size_t black_layer = 0;
};
struct LocalPlacement {
    std::vector<nlohmann::json> stones;  // the new stones in placement order
    std::uint64_t blocked = 0;
};
std::expected<LocalPlacement, std::string> place_local_stones(const LocalPlacementInput& input,
                                                              const CancelFlag& cancel);

}  // namespace corv
