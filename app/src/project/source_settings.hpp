#pragma once
// The conversion settings of a raster source, the source preparation request that carries a raster
// with its physical size, settings and mode, the value sets of the same vocabulary, and the checks
// the preparation and the upload declaration make before any work.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "project/physical_settings.hpp"

namespace cv {

// "struct Settings with 8 elements"; every member required.
struct SourceSettings {
    double threshold = 0;
    double brightness = 0;
    double contrast = 0;
    double white = 0;
    bool ignore_white = false;
    bool invert = false;
    double min_feature = 0;
    double detail = 0;
};

// "struct Request with 10 elements"; all but `trace` required (an array of 9 or 10 values).
struct SourcePreparationRequest {
    std::uint32_t schema = 0;
    std::uint64_t job_id = 0;
    std::string preparation;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;
    PhysicalSettings physical;  // the spaced shape
    SourceSettings settings;
    std::string mode;
    bool trace = false;
};

// "struct StudioRaster with 3 elements".
struct StudioRaster {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string rgba;  // base64 text, decoded by the studio
};

enum class ConversionMode : std::uint8_t { Fill, Silhouette, Outline, Contour };
enum class Foreground : std::uint8_t { Artwork, Stencil };
enum class OutlineColor : std::uint8_t { Source, Single };
enum class BooleanSetting : std::uint8_t { Invert, IgnoreWhite };
enum class TextOverlap : std::uint8_t { Preserve, Replace, Clear };

inline constexpr std::array<std::string_view, 4> kConversionModeNames = {"fill", "silhouette", "outline", "contour"};
inline constexpr std::array<std::string_view, 2> kForegroundNames = {"artwork", "stencil"};
inline constexpr std::array<std::string_view, 2> kOutlineColorNames = {"source", "single"};
inline constexpr std::array<std::string_view, 2> kBooleanSettingNames = {"invert", "ignoreWhite"};
inline constexpr std::array<std::string_view, 3> kTextOverlapNames = {"preserve", "replace", "clear"};

inline constexpr std::string_view kSourcePreparation = "source70y-v1";
inline constexpr std::uint64_t kSourcePixelLimit = 4'000'000;

std::expected<SourceSettings, std::string> read_source_settings(const nlohmann::json& v, RepeatCursor at = {});
std::expected<SourcePreparationRequest, std::string> read_source_preparation_request(const nlohmann::json& v,
                                                                                     RepeatCursor at = {});
std::expected<StudioRaster, std::string> read_studio_raster(const nlohmann::json& v, RepeatCursor at = {});

std::expected<ConversionMode, std::string> read_conversion_mode(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Foreground, std::string> read_foreground(const nlohmann::json& v, RepeatCursor at = {});
std::expected<OutlineColor, std::string> read_outline_color(const nlohmann::json& v, RepeatCursor at = {});
std::expected<BooleanSetting, std::string> read_boolean_setting(const nlohmann::json& v, RepeatCursor at = {});
std::expected<TextOverlap, std::string> read_text_overlap(const nlohmann::json& v, RepeatCursor at = {});

// Before a preparation: "Native source dimensions overflow", "Unsupported native source
// contract/dimensions/mode", "Unsupported native source settings".
std::expected<void, std::string> validate_source70y_request(const SourcePreparationRequest& r);

// An upload declaration (its pixels follow in chunks): "Upload dimension overflow", "Unsupported
// source upload contract". Ranges and mode are checked when the upload is finished.
std::expected<void, std::string> validate_source_upload_declaration(const SourcePreparationRequest& r);

}  // namespace cv
