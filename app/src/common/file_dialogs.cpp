/*
 * Turns a kind of file operation and a default name into a dialog request, and a chosen save path
 * into a checked destination. The extension tables decide both which names are accepted and which
 * filter a dialog shows. Saving runs in a fixed order: the dialog is shown, the chosen name is
 * checked or completed with the expected extension, and the resulting path is tested against the
 * library folder. Paths are taken apart as bytes by the helpers at the top, and the functions keep
 * no state between calls.
 */
#include "common/file_dialogs.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "common/color_text.hpp"
#include "common/library_folder.hpp"
#include "common/utf8_text.hpp"

namespace corv {

namespace {

// Entries of these tables are lower case and without the dot, because listed() compares bytes
// exactly; lowercase_extension yields that form.
constexpr std::array<std::string_view, 4> kImageExtensions{"png", "jpg", "jpeg", "webp"};
constexpr std::array<std::string_view, 7> kProjectExtensions{"qmsproject", "qms65", "qms70", "qms70a",
                                                             "qms70p",     "qms70s", "json"};
// "kvtext" is the Text Studio's editable lettering draft, saved through the page's save queue.
constexpr std::array<std::string_view, 13> kSaveExtensions{"svg",   "png",   "csv",    "txt",    "zip",
                                                           "json",  "qms65", "qms70",  "qms70a", "qms70p",
                                                           "qms70s", "qmsproject", "kvtext"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view extension) {
    for (const std::string_view entry : list) {
        if (entry == extension) return true;
    }
    return false;
}

template <std::size_t N>
std::vector<std::string> as_strings(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

// Where the final component of a path starts and ends in its bytes. Trailing separators and "."
// components do not count; a root, "." or ".." has none.
struct FinalComponent {
    std::size_t begin = 0, end = 0;
};

// Works backwards from the end, dropping separators and "." components until a name is left. For
// "/a/b/./" the end moves from 7 to 6, "." is found at 5, the end moves to 5 and then 4, and "b"
// is returned as {3, 4}.
std::optional<FinalComponent> final_component(std::string_view path) {
    std::size_t end = path.size();
    for (;;) {
        while (end > 1 && path[end - 1] == '/') --end;
        // Covers the empty path and the root, also one written as "//", which the loop above
        // shortens to a single separator.
        if (end == 0 || (end == 1 && path[0] == '/')) return std::nullopt;
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view last = path.substr(begin, end - begin);
        if (last == ".") {
            if (begin == 0) return std::nullopt;
            end = begin;
            continue;
        }
        // A ".." stands for a folder whose name the path's text doesn't give, so there is no
        // component to return.
        if (last == "..") return std::nullopt;
        return FinalComponent{begin, end};
    }
}

// The final component's extension: absent when the name has no "." past its first character.
std::optional<std::string_view> raw_extension(std::string_view name) {
    // The last dot counts: "a.tar.gz" gives "gz". ".png" has no extension, while "a." has one that
    // is present but empty; check_save_extension relies on that difference to remove the trailing
    // dot.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

// An empty result stands for three cases alike: no final component, no extension, and an empty one
// after a trailing dot.
std::string lowercase_extension(const std::filesystem::path& path) {
    const std::string_view native = path.native();
    const auto component = final_component(native);
    if (!component) return {};
    const auto extension = raw_extension(native.substr(component->begin, component->end - component->begin));
    if (!extension) return {};
    return ascii_lower(utf8_lossy(*extension));
}

std::string path_file_name(const std::filesystem::path& path) {
    const std::string_view native = path.native();
    const auto component = final_component(native);
    if (!component) return {};
    return utf8_lossy(native.substr(component->begin, component->end - component->begin));
}

// Expects the extension already in lower case, so "PNG" is refused for "image". An unknown kind
// accepts nothing.
bool kind_accepts_extension(std::string_view kind, std::string_view extension) {
    if (kind == "image") return listed(kImageExtensions, extension);
    if (kind == "project") return listed(kProjectExtensions, extension);
    if (kind == "save") return listed(kSaveExtensions, extension);
    return false;
}

std::string_view save_filter_name(std::string_view extension) {
    if (extension == "svg") return "SVG cut file";
    if (extension == "png") return "PNG image";
    if (extension == "csv") return "CSV stone list";
    if (extension == "zip") return "Cutting template package";
    if (extension == "txt") return "Text file";
    if (extension == "json") return "JSON file";
    if (extension == "qmsproject") return "Corvenstead project";
    if (extension == "kvtext") return "Corvenstead editable lettering";
    // Whatever isn't named above ends here, even an unsupported extension, so file_dialog_request
    // checks kSaveExtensions before it asks for a name.
    return "Corvenstead editable project";  // qms65, qms70, qms70a, qms70p, qms70s
}

// The default name matters only for "save", where its extension selects the single type offered.
// The other two kinds ignore it and offer their whole table.
std::expected<FileDialogRequest, std::string> file_dialog_request(std::string_view kind,
                                                                  std::optional<std::string_view> default_name) {
    FileDialogRequest request;
    if (kind == "image") {
        request.title = "Open artwork";
        request.filter_name = "Artwork";
        request.extensions = as_strings(kImageExtensions);
        return request;
    }
    if (kind == "project") {
        request.title = "Open Corvenstead project";
        request.filter_name = "Corvenstead projects";
        request.extensions = as_strings(kProjectExtensions);
        return request;
    }
    if (kind == "save") {
        const std::string name(default_name.value_or(std::string_view()));
        std::string extension = lowercase_extension(std::filesystem::path(name));
        // A missing default name has an empty extension, which is in no table, so it fails here as
        // well.
        if (!kind_accepts_extension("save", extension)) return std::unexpected(std::string("Unsupported export format"));
        request.save = true;
        request.title = std::string(kSaveDialogTitle);
        request.filter_name = std::string(save_filter_name(extension));
        // The extension is moved away here, so the filter name above must be made first. From
        // "Logo.SVG" the filter becomes "svg", while the preset name keeps its capitals.
        request.extensions = {std::move(extension)};
        request.default_name = name;
        return request;
    }
    return std::unexpected(std::string("Unsupported file operation"));
}

FileDialogResult show_save_dialog(FileDialogFacility* facility, std::string_view kind,
                                  std::optional<std::string_view> default_name) {
    // Tested before the request is built: without a window the caller gets this text even when the
    // kind is unsupported too.
    if (facility == nullptr || !facility->main_window_available()) {
        return std::unexpected(std::string(kMainWindowUnavailableText));
    }
    auto request = file_dialog_request(kind, default_name);
    if (!request) return std::unexpected(std::move(request.error()));
    return facility->show(*request);
}

std::string completed_name_exists_text(const std::filesystem::path& path, std::string_view expected) {
    return utf8_lossy(path.native()) +
           " already exists. Please choose a different name or explicitly select the existing ." +
           std::string(expected) + " file to replace it.";
}

// Returns the path to save to and whether its extension was added here. `expected` has to be lower
// case without the dot, since it is compared with a lowered extension and appended as it stands.
std::expected<SavePath, std::string> check_save_extension(const std::filesystem::path& chosen,
                                                          std::string_view expected) {
    const std::string actual = lowercase_extension(chosen);
    // The user's spelling is kept: "Sheet.SVG" passes for "svg" unchanged.
    if (actual == expected) return SavePath{chosen, false};
    if (!actual.empty()) {
        return std::unexpected("File extension must be ." + std::string(expected) +
                               " for this export. Please choose the matching file type.");
    }
    // No extension, or an empty one after a trailing ".": the final component gets `expected`.
    const std::string_view native = chosen.native();
    const auto component = final_component(native);
    if (!component) return std::unexpected(std::string("Invalid file location"));
    std::string_view name = native.substr(component->begin, component->end - component->begin);
    // Only an empty extension can get this far, so this removes just the trailing dot: "draft."
    // and "draft" both become "draft.svg".
    if (const auto extension = raw_extension(name)) name.remove_suffix(extension->size() + 1);
    // Keeps the folder part as typed and drops what followed the name, so "out/draft/" becomes
    // "out/draft.svg".
    std::string completed(native.substr(0, component->begin));
    completed += name;
    completed += '.';
    completed += expected;
    std::filesystem::path path(std::move(completed));
    // Anything under the name counts, a dangling link included: the user never saw this name.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return std::unexpected(completed_name_exists_text(path, expected));
    return SavePath{std::move(path), true};
}

// Has three outcomes: an error text, an empty optional when the user cancels, or a destination.
// The dialog's filter comes from `default_name` but the check uses `extension`, so the two must
// agree: with "a.png" and "svg" the dialog would offer PNG files and the check would refuse them.
std::expected<std::optional<SaveDestination>, std::string> choose_project_save_destination(
    FileDialogFacility* dialogs, const std::filesystem::path& library_root, std::string_view default_name,
    std::string_view extension) {
    auto chosen = show_save_dialog(dialogs, "save", default_name);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (std::holds_alternative<FileDialogCancelled>(*chosen)) return std::optional<SaveDestination>{};
    auto target = check_save_extension(std::get<std::filesystem::path>(*chosen), extension);
    if (!target) return std::unexpected(std::move(target.error()));
    // Judges the completed path, not the one the dialog returned, because that is the name the
    // destination will carry.
    if (auto outside = refuse_library_folder_destination(library_root, target->path); !outside)
        return std::unexpected(std::move(outside.error()));
    SaveDestination destination;
    destination.completed = target->completed;
    // Prepares the same sentence check_save_extension refuses with, for a name the user didn't
    // type in full. It must be built before the path is moved out below.
    if (target->completed) destination.exists_text = completed_name_exists_text(target->path, extension);
    destination.path = std::move(target->path);
    return std::optional<SaveDestination>(std::move(destination));
}

}  // namespace corv
