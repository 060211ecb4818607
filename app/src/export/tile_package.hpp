#pragma once
// The tile package: a layout planned onto a cutting machine's sheets and packed as one stored ZIP
// of numbered cutting SVGs (one per sheet, or per sheet and colour), a layout overview image with
// the seams, the assembly guide, the plan as coordinates JSON and a short information text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "export/cutter_plan.hpp"
#include "export/export_file.hpp"

namespace corv {

// "struct Choices" with 5 elements; the seam lists may be absent or null in the object form.
struct Choices {
    Profile profile;
    bool smart = false;
    bool separate_colors = false;
    std::optional<std::vector<double>> seams_x;
    std::optional<std::vector<double>> seams_y;
};

std::expected<Choices, std::string> read_tile_choices(const nlohmann::json& v, RepeatCursor at = {});

// "001_R1_C1" for sheet 1 in row 0, column 0; four digits from sheet 1000 on.
std::string tile_sheet_base_name(const CutterTile& tile);

// The opaque overview (at most about 1001 x 641 pixels): holes over white, seams dashed in
// (195, 55, 83) four pixels on and four off. The renderer's and encoder's sentences.
std::expected<std::string, std::string> write_tile_layout_png(const CutterPlan& plan, const CancelFlag& cancel);

// The "zip" ExportFile. Failures: "Native tile export cancelled", the validation export's, "Missing
// tile width", "Missing tile height", the hole radii's, "Invalid tile color", "Invalid tile x",
// "Invalid tile y", "Invalid tile palette", "Missing tile gap", the plan's, the image's, the
// documents' and the ZIP writer's.
std::expected<ExportFile, std::string> build_tile_package(ExportInput input, const Choices& choices, bool mirror,
                                                          const CancelFlag& cancel);

}  // namespace corv
