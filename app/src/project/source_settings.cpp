#include "project/source_settings.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace cv {

using json = nlohmann::json;

namespace {

const RecordDecl<SourceSettings, 8> kSettings{
    "Settings",
    {field<&SourceSettings::threshold, read_f64>("threshold"),
     field<&SourceSettings::brightness, read_f64>("brightness"),
     field<&SourceSettings::contrast, read_f64>("contrast"), field<&SourceSettings::white, read_f64>("white"),
     field<&SourceSettings::ignore_white, read_bool>("ignoreWhite"),
     field<&SourceSettings::invert, read_bool>("invert"),
     field<&SourceSettings::min_feature, read_f64>("minFeature"), field<&SourceSettings::detail, read_f64>("detail")}};

const RecordDecl<SourcePreparationRequest, 10> kRequest{
    "Request",
    {field<&SourcePreparationRequest::schema, read_u32>("schema"),
     field<&SourcePreparationRequest::job_id, read_u64>("jobId"),
     field<&SourcePreparationRequest::preparation, read_string>("preparation"),
     field<&SourcePreparationRequest::width, read_usize>("width"),
     field<&SourcePreparationRequest::height, read_usize>("height"),
     field<&SourcePreparationRequest::rgba, read_u8_sequence>("rgba"),
     field<&SourcePreparationRequest::physical, read_spaced_physical>("physical"),
     field<&SourcePreparationRequest::settings, read_source_settings>("settings"),
     field<&SourcePreparationRequest::mode, read_string>("mode"),
     field<&SourcePreparationRequest::trace, read_bool>("trace", false)},
    9};

const RecordDecl<StudioRaster, 3> kStudioRaster{
    "StudioRaster",
    {field<&StudioRaster::width, read_u64>("width"), field<&StudioRaster::height, read_u64>("height"),
     field<&StudioRaster::rgba, read_string>("rgba")}};

template <class E, std::size_t N>
std::expected<E, std::string> read_set(const json& v, const std::array<std::string_view, N>& names) {
    auto i = read_name_variant(v, names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
}

// Comparisons with a value that is not a number fail.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool dimensions_overflow(const SourcePreparationRequest& r, std::uint64_t& pixels) {
    return __builtin_mul_overflow(r.width, r.height, &pixels);
}

}  // namespace

std::expected<SourceSettings, std::string> read_source_settings(const json& v, RepeatCursor at) {
    return kSettings.read(v, at);
}

std::expected<SourcePreparationRequest, std::string> read_source_preparation_request(const json& v, RepeatCursor at) {
    return kRequest.read(v, at);
}

std::expected<StudioRaster, std::string> read_studio_raster(const json& v, RepeatCursor at) {
    return kStudioRaster.read(v, at);
}

std::expected<ConversionMode, std::string> read_conversion_mode(const json& v, RepeatCursor) {
    return read_set<ConversionMode>(v, kConversionModeNames);
}
std::expected<Foreground, std::string> read_foreground(const json& v, RepeatCursor) {
    return read_set<Foreground>(v, kForegroundNames);
}
std::expected<OutlineColor, std::string> read_outline_color(const json& v, RepeatCursor) {
    return read_set<OutlineColor>(v, kOutlineColorNames);
}
std::expected<BooleanSetting, std::string> read_boolean_setting(const json& v, RepeatCursor) {
    return read_set<BooleanSetting>(v, kBooleanSettingNames);
}
std::expected<TextOverlap, std::string> read_text_overlap(const json& v, RepeatCursor) {
    return read_set<TextOverlap>(v, kTextOverlapNames);
}

std::expected<void, std::string> validate_source70y_request(const SourcePreparationRequest& r) {
    std::uint64_t pixels = 0;
    if (dimensions_overflow(r, pixels)) return std::unexpected(std::string("Native source dimensions overflow"));
    bool mode_known = false;
    for (const auto m : kConversionModeNames) mode_known = mode_known || r.mode == m;
    std::uint64_t bytes = 0;
    const bool bytes_overflow = __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes);
    if (r.schema != 1 || r.preparation != kSourcePreparation || r.width == 0 || r.height == 0 ||
        pixels > kSourcePixelLimit || bytes_overflow || r.rgba.size() != bytes || !mode_known)
        return std::unexpected(std::string("Unsupported native source contract/dimensions/mode"));
    const PhysicalSettings& p = r.physical;
    const SourceSettings& s = r.settings;
    const bool ok = std::isfinite(p.width) && p.width > 0 && p.width <= 600 && std::isfinite(p.height) &&
                    p.height > 0 && p.height <= 600 && within(p.diameter, 0.8, 12) && within(p.hole_extra, 0, 2) &&
                    within(p.gap, 0.1, 10) && within(p.density, 10, 100) && within(p.space_x, 0, 10) &&
                    within(p.space_y, 0, 10) && within(s.threshold, 0, 255) && within(s.brightness, -100, 100) &&
                    within(s.contrast, -100, 100) && within(s.white, 0, 255) && within(s.min_feature, 0, 20) &&
                    within(s.detail, 0, 100);
    if (!ok) return std::unexpected(std::string("Unsupported native source settings"));
    return {};
}

std::expected<void, std::string> validate_source_upload_declaration(const SourcePreparationRequest& r) {
    std::uint64_t pixels = 0;
    if (dimensions_overflow(r, pixels)) return std::unexpected(std::string("Upload dimension overflow"));
    if (r.schema != 1 || r.preparation != kSourcePreparation || pixels < 1 || pixels > kSourcePixelLimit ||
        !r.rgba.empty() || r.trace)
        return std::unexpected(std::string("Unsupported source upload contract"));
    return {};
}

}  // namespace cv
