/*
 * Decides whether an uploaded image's alpha channel already isolates the artwork, and answers with
 * import options as JSON text. The upload is consumed and checked first, and the options are
 * serialised before any decision because every reply carries them. A gate on the options then
 * either ends the work with the unchanged text or lets one pass over the pixels count
 * transparency. The resulting fractions choose between that same text and a corrected copy.
 * Nothing is kept between calls, and the cancel flag is polled along the way.
 */
#include "artwork/import_policy.hpp"

#include <any>
#include <utility>

#include "common/json.hpp"

#include "artwork/bounds_gate.hpp"
#include "artwork/source_replies.hpp"
#include "artwork/source_request.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

constexpr std::string_view kInvalidContract = "Invalid native import advisory contract";

// Tallies of one scan: transparent plus opaque equals the pixel count, and transparent_border
// never exceeds border or transparent.
struct AlphaCounts {
    std::uint64_t transparent = 0;
    std::uint64_t border = 0;
    std::uint64_t transparent_border = 0;
    std::uint64_t opaque = 0;
};

// Needs exactly width * height * 4 bytes, which the caller has checked; the loop itself does no
// bounds test. Cancelling is noticed once per row, so a long scan can end early with the cancel
// text.
std::expected<AlphaCounts, std::string> count_alpha(std::span<const std::uint8_t> rgba, std::size_t width,
                                                    std::size_t height, const CancelFlag& cancel) {
    AlphaCounts c;
    // Starts on the first pixel's alpha, the fourth byte of RGBA, and moves four bytes per pixel
    // across row ends, so rows must be packed without padding.
    const std::uint8_t* alpha = rgba.data() + 3;
    for (std::size_t y = 0; y < height; ++y) {
        if (auto ok = check_import_advisory_cancel(cancel); !ok) return std::unexpected(std::move(ok.error()));
        const bool border_row = y == 0 || y + 1 == height;
        for (std::size_t x = 0; x < width; ++x, alpha += 4) {
            const bool transparent = *alpha < kImportOpaqueAlpha;
            // The tests are joined with "or", so a corner counts once: a 4 x 3 image has 10 border
            // pixels, and an image one pixel wide or high is all border.
            const bool border = border_row || x == 0 || x + 1 == width;
            c.transparent += transparent;
            c.opaque += !transparent;
            c.border += border;
            c.transparent_border += transparent && border;
        }
    }
    return c;
}

// Requires the feature to be enabled, a source kind of exactly "image" and an invert option that
// is not truthy; anything else leaves the options alone.
bool automatic_import_applies(const json& options, bool enabled) {
    if (!enabled) return false;
    const auto kind = options.find("__sourceKind");
    // The type test must come before get_ref, which throws when the value is not a string.
    if (kind == options.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "image") return false;
    const auto invert = options.find("invert");
    return !json_truthy(invert == options.end() ? nullptr : &*invert);
}

struct Decision {
    std::string options_text;
    bool applied = false;
    std::string_view reason;
    bool scanned = false;
    double transparent_fraction = 0;
    double transparent_border_fraction = 0;
};

std::string write_reply(std::uint64_t job_id, std::uint64_t width, std::uint64_t height, const Decision& d) {
    std::string out;
    // The extra 320 bytes leave room for the keys, numbers and reason around the options, so the
    // string seldom has to grow.
    out.reserve(d.options_text.size() + 320);
    out.append("{\"schema\":1,\"jobId\":");
    append_decimal(out, job_id);
    out.append(",\"width\":");
    append_decimal(out, width);
    out.append(",\"height\":");
    append_decimal(out, height);
    out.append(",\"decision\":{\"options\":");
    out.append(d.options_text);
    out.append(",\"applied\":");
    out.append(d.applied ? "true" : "false");
    out.append(",\"reason\":");
    append_json_string(out, d.reason);
    // The fractions exist only after a scan, so a reply from the disabled path omits both keys
    // instead of reporting zeros.
    if (d.scanned) {
        out.append(",\"transparentFraction\":");
        append_json_number_or_null(out, d.transparent_fraction);
        out.append(",\"transparentBorderFraction\":");
        append_json_number_or_null(out, d.transparent_border_fraction);
    }
    out.append("}}");
    return out;
}

}  // namespace

std::expected<std::string, std::string> import_policy_r38(PendingUpload&& upload, const json& options, bool enabled,
                                                          std::uint64_t job_id, const CancelFlag& cancel,
                                                          MonotonicInstant now) {
    auto finished = finish_native_upload(std::move(upload), now);
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The pointer form of any_cast gives null for a declaration of another type instead of
    // throwing, so a wrong kind of upload becomes an ordinary failure.
    const auto* declared = std::any_cast<SourcePreparationRequest>(&finished->declaration);
    if (declared == nullptr) return fail(kInvalidContract);
    const std::uint64_t width = declared->width;
    const std::uint64_t height = declared->height;
    std::uint64_t pixels = 0;
    // The product is checked for overflow before it is used, since a wrapped value could match a
    // small buffer.
    if (__builtin_mul_overflow(width, height, &pixels)) return fail("Import dimensions overflow");
    // At least one pixel is required here, which also keeps both divisions further down away from
    // zero: a non-empty image always has a border.
    if (pixels < 1 || pixels > kMaxSourceUploadPixels || finished->bytes.size() != pixels * 4 || !options.is_object()) {
        return fail(kInvalidContract);
    }
    auto options_text = encode_ordered_project_json(options, nullptr);
    if (!options_text || options_text->size() > kImportOptionsTextLimit) return fail(kInvalidContract);
    if (auto ok = check_import_advisory_cancel(cancel); !ok) return std::unexpected(std::move(ok.error()));

    Decision decision;
    decision.options_text = std::move(*options_text);
    if (!automatic_import_applies(options, enabled)) {
        decision.reason = kImportReasonDisabled;
        return write_reply(job_id, width, height, decision);
    }
    auto counts = count_alpha(finished->bytes, static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                              cancel);
    if (!counts) return std::unexpected(std::move(counts.error()));
    if (auto ok = check_import_advisory_cancel(cancel); !ok) return std::unexpected(std::move(ok.error()));

    decision.scanned = true;
    decision.transparent_border_fraction =
        static_cast<double>(counts->transparent_border) / static_cast<double>(counts->border);
    decision.transparent_fraction = static_cast<double>(counts->transparent) / static_cast<double>(pixels);
    // A 100 x 100 image has 396 border pixels, so at least 377 of them must be transparent (376 /
    // 396 is about 0.949), and at least 500 pixels overall. The opaque test turns away a fully
    // transparent image, which passes both fractions but holds no artwork.
    if (decision.transparent_border_fraction < kImportMinBorderFraction ||
        decision.transparent_fraction < kImportMinTransparentFraction || counts->opaque == 0) {
        decision.reason = kImportReasonNotConfident;
        return write_reply(job_id, width, height, decision);
    }
    // Works on a copy, so the caller's options stay as they were; the three keys are replaced or
    // added and the other options are carried over.
    json corrected = options;
    corrected["ignoreWhite"] = false;
    corrected["threshold"] = 255u;
    corrected["__defaultColorMode"] = "auto";
    auto corrected_text = encode_ordered_project_json(corrected, nullptr);
    if (!corrected_text) return fail(kInvalidContract);
    decision.options_text = std::move(*corrected_text);
    decision.applied = true;
    decision.reason = kImportReasonApplied;
    return write_reply(job_id, width, height, decision);
}

}  // namespace corv
