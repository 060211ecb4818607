#include "library/library_portable_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <variant>

#include "common/color_text.hpp"
#include "common/json.hpp"
#include "common/file_dialogs.hpp"
#include "common/file_save.hpp"
#include "common/library_folder.hpp"
#include "library/blob_store.hpp"
#include "library/library_names.hpp"

namespace corv {
namespace {

constexpr std::array<std::string_view, 6> kProjectExportExtensions{"qmsproject", "qms65", "qms70",
                                                                   "qms70a",     "qms70p", "qms70s"};

bool is_project_export_extension(std::string_view extension) {
    return std::ranges::find(kProjectExportExtensions, extension) != kProjectExportExtensions.end();
}

// The extension an artwork of this type is written with, or empty for an unknown type.
std::string_view artwork_extension_of_mime(std::string_view mime) {
    if (mime == "image/png") return "png";
    if (mime == "image/jpeg") return "jpg";
    if (mime == "image/webp") return "webp";
    return {};
}

bool content_can_have(const LibraryItem& item, std::string_view extension) {
    if (item.kind == "project") return is_project_export_extension(extension);
    const std::string_view own = artwork_extension_of_mime(item.mime);
    return extension == own || (own == "jpg" && extension == "jpeg");
}

bool is_jpeg_extension(std::string_view extension) { return extension == "jpg" || extension == "jpeg"; }

// The dialog of a type the program's save dialog does not offer, under the same title and owner.
FileDialogResult show_artwork_save_dialog(FileDialogFacility* dialogs, std::string_view extension,
                                          std::string_view suggested) {
    if (dialogs == nullptr || !dialogs->main_window_available()) {
        return std::unexpected(std::string(kMainWindowUnavailableText));
    }
    FileDialogRequest request;
    request.save = true;
    request.title = std::string(kSaveDialogTitle);
    if (is_jpeg_extension(extension)) {
        request.filter_name = "JPEG image";
        request.extensions = {"jpg", "jpeg"};
    } else {
        request.filter_name = "WebP image";
        request.extensions = {"webp"};
    }
    request.default_name = std::string(suggested);
    return dialogs->show(request);
}

std::expected<SavePath, std::string> export_destination(const std::filesystem::path& chosen,
                                                        std::string_view extension) {
    // Either spelling of a JPEG's extension names the same kind of file.
    if (is_jpeg_extension(extension) && is_jpeg_extension(lowercase_extension(chosen))) return SavePath{chosen, false};
    return check_save_extension(chosen, extension);
}

}  // namespace

PortableExportName portable_export_name(const LibraryItem& item) {
    const std::string_view stored = item.filename;
    const auto dot = stored.rfind('.');
    std::string extension = ascii_lower(dot == std::string_view::npos ? stored : stored.substr(dot + 1));
    // A restored backup or a migrated catalog brings its stored names along unchecked; the dialog
    // is offered a plain name in its own folder, never a path that leads elsewhere, and always with
    // the extension it offers the file type for.
    if (content_can_have(item, extension)) return {extension, artwork_file_name(item.filename, extension)};
    std::string own;
    if (item.kind == "project") {
        own = item.project_meta && is_project_export_extension(item.project_meta->extension)
                  ? item.project_meta->extension
                  : std::string("qmsproject");
    } else {
        own = std::string(artwork_extension_of_mime(item.mime));
    }
    // An unknown type keeps its name: the dialog then refuses it as an unsupported format.
    if (own.empty()) return {extension, artwork_file_name(item.filename, extension)};
    return {own, artwork_file_name(item.filename + "." + own, own)};
}

std::expected<std::optional<nlohmann::json>, std::string> library_export_portable_task(LibraryHandle& library,
                                                                                   FileDialogFacility* dialogs,
                                                                                   std::string_view id) {
    // Read and verified under the library locks, which are released again before the dialog opens.
    auto read = read_library_item_verified(library, id);
    if (!read) return std::unexpected(std::move(read.error()));
    const PortableExportName name = portable_export_name(read->item);

    const bool own_dialog = is_jpeg_extension(name.extension) || name.extension == "webp";
    auto chosen = own_dialog ? show_artwork_save_dialog(dialogs, name.extension, name.suggested)
                             : show_save_dialog(dialogs, "save", name.suggested);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (std::holds_alternative<FileDialogCancelled>(*chosen)) return std::optional<nlohmann::json>{};

    const auto& chosen_path = std::get<std::filesystem::path>(*chosen);
    if (auto outside = refuse_library_folder_destination(library.root, chosen_path); !outside)
        return std::unexpected(std::move(outside.error()));
    auto destination = export_destination(chosen_path, name.extension);
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto temporary = save_file_atomically(destination->path, std::span<const char>(read->bytes.data(), read->bytes.size()),
                                          kPortableExportLimit);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    const auto existing = destination->completed ? ExistingDestination::keep : ExistingDestination::replace;
    // The answer is made before the file is replaced, so that a replaced file always answers it.
    nlohmann::json answer = saved_path_answer(destination->path);
    if (auto replaced = replace_destination_file(std::move(*temporary), destination->path, existing); !replaced) {
        struct stat info {};
        if (destination->completed && ::lstat(destination->path.c_str(), &info) == 0) {
            return std::unexpected(completed_name_exists_text(destination->path, name.extension));
        }
        return std::unexpected(std::move(replaced.error()));
    }
    return std::optional<nlohmann::json>(std::move(answer));
}

}  // namespace corv
