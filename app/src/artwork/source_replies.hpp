#pragma once
// The replies of the source preparation commands, written as JSON text with their members in the
// order the page reads them: the chunked-upload finish (both masks packed one bit a pixel), the
// one-call preparation (masks as one number a pixel, diagnostics on request) and the preview finish.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "artwork/source_preparation.hpp"

namespace corv {

inline constexpr std::string_view kSourceUploadTransport = "source-upload70y-v1";
inline constexpr std::string_view kPreviewMaskTransport = "preview-mask70z-v1";

// Appends `[[{"x":..,"y":..},...],...]`; numbers that are not finite are written as null.
void append_source_paths(std::string& out, const std::vector<SourcePath>& paths);

// {schema, jobId, preparation, width, height, stencil {maskBits, paths}, artwork {..}, nativeMs,
// transport}
std::string write_source_upload_reply(const SourcePreparation& prepared);

// {schema, jobId, preparation, width, height, stencil {mask, paths[, diagnostics]}, artwork {..},
// nativeMs}; diagnostics {initial, beforeSmall, distanceBits, rawPaths, level} when traced.
std::string write_source_prepare_reply(const SourcePreparation& prepared);

// Keys in ascending byte order: height, jobId, maskBits, nativeMs, schema, transport, width.
std::string write_source_preview_reply(const SourcePreview& preview);

// A double in the JSON layout, or null when it is not finite.
void append_json_number_or_null(std::string& out, double v);

}  // namespace corv
