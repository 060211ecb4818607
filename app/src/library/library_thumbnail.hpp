#pragma once
// An item's preview for the library panel: the stored thumbnail of its content when it is still a
// PNG, else rendered again from the verified stored content and stored for the next request.
// Rendering runs without the library locks so that other library commands are not held up by it.

#include <expected>
#include <string>
#include <string_view>

#include "library/library_item.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kPreviewBlobMissingText = "Library blob missing; cannot build preview";
inline constexpr std::string_view kPreviewBlobChecksumText = "Library blob failed checksum during preview regeneration";
inline constexpr std::string_view kThumbnailWorkerFailedText = "Thumbnail worker failed";

// A stored thumbnail the panel can show as it is: at least the 8 bytes of the PNG signature.
bool is_usable_thumbnail(std::string_view bytes) noexcept;

// The thumbnail of `content` (already verified against `item`): a project's summary picture for
// kind "project", the artwork description's for any other. Failures: the summary's or the
// description's sentences.
std::expected<std::string, std::string> render_library_thumbnail(const LibraryItem& item, std::string_view content);

// The PNG of the live item `id`, or of the first trash entry with it (the panel shows trash cards
// too). The lookup holds both locks; a rebuilt PNG is stored under them again afterwards, and a
// store that cannot take them or fails is skipped (the PNG is still the reply). Failures:
// kInvalidLibraryItemIdText, the locks' and the load's sentences, kLibraryItemNotFoundText,
// "Invalid thumbnail hash", kPreviewBlobMissingText, kPreviewBlobChecksumText, and the project
// summary's or the artwork description's sentences.
std::expected<std::string, std::string> library_thumbnail_task(LibraryHandle& library, std::string_view id);

}  // namespace corv
