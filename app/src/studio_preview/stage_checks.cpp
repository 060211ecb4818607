/*
 * Stateless helpers for the studio stages: a refusal comes back as a fixed sentence on the error
 * side of the result, for the caller to pass on.
 */
#include "studio_preview/stage_checks.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"

namespace corv {

std::expected<std::string, std::string> normalize_studio_color(std::string_view text) {
    if (!is_hex_color(text)) return fail(kEnterSixDigitColor);
    // One spelling per colour: "#FFAA00" and "#ffaa00" both leave as "#ffaa00".
    return ascii_lower(text);
}

std::expected<void, std::string> check_preview_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kPreviewCanceled);
    return {};
}

std::vector<std::string> collect_preset_palette(std::string_view first, std::string_view second,
                                                const std::optional<std::string>& third) {
    std::vector<std::string> palette{std::string(first), std::string(second)};
    if (third) palette.push_back(*third);
    return palette;
}

}  // namespace corv
