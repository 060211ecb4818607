// The layout export of an opened project file: the document as a session's owner model, then the
// layout SVG, the stone bill and the calibration card. Every format checks the same settings
// first, so a design is refused by all of them or by none for its settings; a refusal is one
// sentence; an export is the same bytes the second time; the SVG's cutting text turns into
// points.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "document/document_sessions.hpp"
#include "document/owner_model.hpp"
#include "export/layout_export.hpp"
#include "export/svg_points.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "layout_export";
constexpr std::string_view kOwner = "fuzz-owner";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }
}  // namespace

void layout_export_target(Input input) {
    std::string text(reinterpret_cast<const char*>(input.data()), input.size());
    auto parsed = parse_native_document(kOwner, std::move(text));
    if (!parsed) return;
    DocumentSessions sessions;
    auto id = insert_document_session(sessions, std::move(*parsed));
    if (!id) return;
    auto model = read_document_owner_model(sessions, kOwner, *id, 0);
    if (!model) {
        check(is_one_sentence(model.error()), "a refused owner model gets one sentence");
        return;
    }
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    auto validated = validate_export_input(*model, cancel);
    for (const ExportFormat format : {ExportFormat::svg, ExportFormat::csv, ExportFormat::calibration}) {
        auto file = export_layout_g150(*model, format, false, cancel);
        if (!validated) {
            check(!file && file.error() == validated.error(), "every format refuses a design's settings alike");
            continue;
        }
        if (!file) {
            check(is_one_sentence(file.error()), "a refused export gets one sentence");
            continue;
        }
        auto again = export_layout_g150(*model, format, false, cancel);
        check(again && again->bytes == file->bytes, "an export is the same bytes the second time");
        if (format == ExportFormat::svg) {
            auto points = convert_cutting_svg_to_points(file->bytes, cancel);
            check(points || is_one_sentence(points.error()), "the cutting SVG turns into points or says why");
        }
    }
}

}  // namespace corv::fuzz
