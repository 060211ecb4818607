#pragma once
// A copy of one item's stored file written where the user chooses, for use outside the library: the
// content verified against the catalog first, the save dialog shown with no library lock held, the
// file replaced only by a complete copy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/file_dialog_service.hpp"
#include "library/library_item.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kPortableExportFailedText = "Portable export task failed";
inline constexpr std::uint64_t kPortableExportLimit = 60'000'000;

struct PortableExportName {
    std::string extension;  // lower case, without the dot
    std::string suggested;  // the name the save dialog offers
};

// The stored file name and its extension (the text after its last ".", or the whole name, ASCII
// letters lower-cased) when that extension is one the item's content can have (projects: qmsproject,
// qms65, qms70, qms70a, qms70p, qms70s; artworks: png for PNG, jpg or jpeg for JPEG, webp for WebP).
// Otherwise the content's own (a project's recorded extension, else qmsproject; png, jpg or webp
// after an artwork's type), appended to the stored name: a name like "Logo v1.2" would otherwise
// leave the item no way out of the library. The name offered is made as artwork_file_name makes a
// stored name (no folder separators or control characters, its own extension replaced by the one
// offered).
PortableExportName portable_export_name(const LibraryItem& item);

// The verified content of the live item `id` written to the path chosen in the save dialog of the
// main window, answered by its path (saved_path_answer); nothing when the user closed the dialog. PNG and project files use the program's
// save dialog and extension check; JPEG and WebP artworks a dialog of their own type under the same
// title, where a JPEG keeps a chosen ".jpg" or ".jpeg". Failures: read_library_item_verified's,
// "Main application window unavailable", "Unsupported export format", the dialog's, "Invalid file
// location" for a path inside the library's own folder, the extension
// check's, the atomic save's and the replace's (a name the program completed is never written over
// a file that appeared meanwhile: the "already exists" sentence).
std::expected<std::optional<nlohmann::json>, std::string> library_export_portable_task(LibraryHandle& library,
                                                                                   FileDialogFacility* dialogs,
                                                                                   std::string_view id);

}  // namespace corv
