#pragma once
// Image import into projects: the bytes of a user's PNG, JPEG or WebP artwork become the source
// record a project keeps. The container is checked byte by byte before any decoder sees it; the
// single frame is decoded to straight RGBA a strip of rows at a time, its transparency measured,
// and the record carries the file as a data URL, default colour settings and an integrity record
// ("nativeOriginal147": pixel size, file and pixel digests, bounds of the visible pixels).
//
// One import runs at a time in the process: a second one fails at once rather than waiting, unless
// its caller asks to wait its turn (a background download has no user to retry it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxImportFileBytes = 11'999'900;
inline constexpr std::uint32_t kMaxImportSide = 20'000;
inline constexpr std::uint64_t kMaxImportPixels = 80'000'000;
inline constexpr std::size_t kMaxPngChunks = 100'000;
inline constexpr std::uint32_t kImportStripRows = 128;
inline constexpr std::chrono::seconds kMaxImportDecodeSeconds{119};  // whole seconds allowed
inline constexpr std::size_t kMaxImportDataUrlChars = 16'000'000;

inline constexpr const char* kImageImportCancelled = "Native artwork import cancelled";

// The import record {type, data, colorSettings, nativeOriginal147}, or the first failing step's
// sentence. The cancel flag is polled at the start, before each PNG/WebP chunk and every 64 KiB
// of a PNG checksum, after the size check, before each strip and after decoding.
std::expected<nlohmann::json, std::string> import_image_source_g147(std::span<const std::uint8_t> bytes,
                                                                    const CancelFlag& cancel);
// The same with the clock that measures the decoding time limit.
std::expected<nlohmann::json, std::string> import_image_source_g147(std::span<const std::uint8_t> bytes,
                                                                    const CancelFlag& cancel,
                                                                    const MonotonicClock& clock);

// The same, but waiting while another import runs instead of failing with the busy sentence; the
// flag is polled while it waits, and a cancel then ends it with "Native artwork import cancelled".
std::expected<nlohmann::json, std::string> import_image_source_when_free(std::span<const std::uint8_t> bytes,
                                                                         const CancelFlag& cancel);

// "Native artwork import cancelled" when the flag is set.
std::expected<void, std::string> check_image_import_cancel(const CancelFlag& cancel);

// {x: x0, y: y0, width: x1 - x0, height: y1 - y0} (x1, y1 exclusive), integers.
nlohmann::json alpha_bounds_object(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1);

}  // namespace corv
