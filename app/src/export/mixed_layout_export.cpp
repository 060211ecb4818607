/*
 * Delegates to export_mixed_layout_g155, passing in a PNG renderer that fails at once, rather than
 * waiting, while another render holds png_export_lock.
 */
#include "export/mixed_layout_export.hpp"

#include "export/png_render.hpp"

namespace corv {

std::expected<ExportFile, std::string> export_mixed_layout(const ExportInput& input, int format, bool mirror,
                                                           const CancelFlag& cancel) {
    return export_mixed_layout_g155(input, format, mirror, cancel, render_project_png_mixed);
}

}  // namespace corv
