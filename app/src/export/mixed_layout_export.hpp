#pragma once
// The mixed-size layout export of the document area with this area's 300-ppi PNG renderer wired
// in, so that its "png" format answers with the picture.

#include <expected>
#include <string>

#include "common/job_registry.hpp"
#include "export/export_file.hpp"

namespace corv {

// Format 0 svg, 1 csv, 2 png; the document export's sentences and, for png, those of
// render_project_png_mixed.
std::expected<ExportFile, std::string> export_mixed_layout(const ExportInput& input, int format, bool mirror,
                                                           const CancelFlag& cancel);

}  // namespace corv
