/*
 * Gathers the files of a folder, plus single files named on a command line, as keyed byte strings
 * for the embedded asset table, and checks HTML against the content policy. `collect_asset_files`
 * and `read_extra_asset` produce the entries; `sort_asset_files` then orders a merged list and
 * reports a repeated key, and `script_hash_list` derives hash sources from the same bytes.
 * Failures come back as texts that name the file or key concerned. `inline_content_problem` stands
 * apart: it scans one page and returns the first problem it meets.
 */
#include "shell/asset_folder.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/folder_tree.hpp"
#include "shell/script_hash.hpp"

namespace corv {

namespace {

// The cast to `unsigned char` is required because `std::tolower` is undefined for negative values,
// which bytes of UTF-8 text can be where `char` is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::expected<std::vector<AssetFile>, std::string> collect_asset_files(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a link to a directory is refused here too. A
    // missing folder gets the same answer, as its type is not a directory either.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        return std::unexpected("asset folder " + folder.string() + " is not a directory");
    }
    const auto unreadable = [&](const FolderListingFailure& failure) {
        return std::unexpected("cannot read asset folder " + folder.string() + ": " +
                               std::error_code(failure.error, std::system_category()).message());
    };
    // The folder is walked by listings of its own, which fail by an ordinary exception when they find
    // no memory, where the standard library's iteration would end the generator. No folder is opened
    // through a link, and every link met is refused as the iteration would.
    std::vector<AssetFile> files;
    // Folders still to be listed, used as a stack in place of recursion; the depth of the tree
    // therefore costs no call stack.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        // Moved out before `pop_back`, because the loop below pushes onto the same vector and a
        // reference into it could be left dangling.
        const fs::path at = std::move(pending.back());
        pending.pop_back();
        const auto entries = list_folder(at, false);
        if (!entries) return unreadable(entries.error());
        for (const FolderEntry& entry : *entries) {
            const fs::path path = at / entry.name;
            if (entry.type == fs::file_type::directory) {
                pending.push_back(path);
                continue;
            }
            if (entry.type != fs::file_type::regular) {
                return std::unexpected("asset " + path.string() + " is not a regular file");
            }
            std::ifstream in(path, std::ios::binary);
            if (!in) return std::unexpected("cannot open asset " + path.string());
            AssetFile file;
            file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) return std::unexpected("cannot read asset " + path.string());
            // With folder `web`, the file `web/assets/a.css` gets the key `/assets/a.css`.
            // `generic_string` keeps forward slashes whatever the platform's separator is.
            file.key = "/" + path.lexically_relative(folder).generic_string();
            files.push_back(std::move(file));
        }
    }
    // The order of the stack and of the listings must not show in the result. `AssetTable::find`
    // also relies on key order, as it searches by halving.
    std::ranges::sort(files, {}, &AssetFile::key);
    return files;
}

std::expected<AssetFile, std::string> read_extra_asset(std::string_view argument) {
    namespace fs = std::filesystem;
    const std::size_t eq = argument.find('=');
    // The first `=` splits the argument, so FILE may contain further ones but KEY may not. `eq <
    // 2` asks for at least one character after the slash: `/=f` has `eq` 1 and is refused, `/a=f`
    // has 2 and passes. The last test refuses an empty FILE.
    if (eq == std::string_view::npos || eq < 2 || argument.front() != '/' || eq + 1 == argument.size()) {
        return std::unexpected("extra asset " + std::string(argument) + " is not KEY=FILE with KEY starting with /");
    }
    AssetFile file;
    file.key = std::string(argument.substr(0, eq));
    if (file.key.find("/../") != std::string::npos || file.key.ends_with("/..") || file.key.find("//") != std::string::npos) {
        return std::unexpected("extra asset key " + file.key + " is not a plain path");
    }
    const fs::path path(std::string(argument.substr(eq + 1)));
    std::error_code ec;
    // `status` follows links, unlike the `symlink_status` used for the folder, so a linked system
    // file is accepted as long as its target is a regular file.
    if (!fs::is_regular_file(fs::status(path, ec))) {
        return std::unexpected("extra asset " + path.string() + " is not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open extra asset " + path.string());
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read extra asset " + path.string());
    return file;
}

std::string sort_asset_files(std::vector<AssetFile>& files) {
    std::ranges::stable_sort(files, {}, &AssetFile::key);
    // Only neighbours are compared, which is enough after the sort: keys `/b`, `/a`, `/b` become
    // `/a`, `/b`, `/b`, and `/b` is named. The list stays sorted even when a repeated key is
    // reported.
    const auto twice = std::ranges::adjacent_find(files, {}, &AssetFile::key);
    return twice == files.end() ? std::string() : "asset key " + twice->key + " is given twice";
}

std::vector<std::string> script_hash_list(const std::vector<AssetFile>& files) {
    std::vector<std::string> hashes;
    for (const AssetFile& file : files) {
        // The suffix test respects case, so `/a.JS` adds no hash. The hash is taken over the bytes
        // as stored, which means any later change to a script makes its hash stale.
        if (file.key.ends_with(".js")) hashes.push_back(script_hash_source(file.bytes));
    }
    std::ranges::sort(hashes);
    return hashes;
}

std::string inline_content_problem(const std::string& html) {
    // Lowered once so that `<SCRIPT` and `onClick` match the plain comparisons below; the views
    // taken later point into this copy.
    const std::string text = lower(html);
    // Walk the tags; text between them cannot hold markup that the policy cares about.
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string::npos) {
        if (text.compare(pos, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", pos + 4);
            if (end == std::string::npos) return "unterminated comment";
            // Markup inside a comment is skipped whole; scanning resumes just after the three
            // characters of `-->`.
            pos = end + 3;
            continue;
        }
        const std::size_t end = text.find('>', pos);
        if (end == std::string::npos) return "unterminated tag";
        const std::string_view tag(text.data() + pos + 1, end - pos - 1);
        std::size_t name_end = 0;
        // For `<img src=a>` the name is `img` and the attributes are ` src=a`. A closing tag
        // begins with a slash and so gets an empty name, which keeps `</style>` from being
        // reported as a style element.
        while (name_end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[name_end])) && tag[name_end] != '/')
            ++name_end;
        const std::string_view name = tag.substr(0, name_end);
        const std::string_view attributes = tag.substr(name_end);
        if (name == "style") return "style element";
        if (name == "script") {
            if (attributes.find("src=") == std::string_view::npos) return "inline script";
            const std::size_t close = text.find("</script", end);
            if (close == std::string::npos) return "unterminated script element";
            // Only whitespace may stand between the opening tag and `</script`, even when the
            // script is loaded from a file.
            for (std::size_t i = end + 1; i < close; ++i) {
                if (!std::isspace(static_cast<unsigned char>(text[i]))) return "script element with content";
            }
            // Resumes at the closing tag itself, which the next round reads as an ordinary tag.
            pos = close;
            continue;
        }
        std::size_t i = 0;
        // Each round reads one attribute name and, if `=` follows, steps over its value. In `<a
        // title="x onclick=y" onload=z>` the quoted text is passed as one value, so `onclick` goes
        // unreported while `onload` is found.
        while (i < attributes.size()) {
            while (i < attributes.size() && (std::isspace(static_cast<unsigned char>(attributes[i])) || attributes[i] == '/'))
                ++i;
            const std::size_t name_start = i;
            while (i < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[i])) &&
                   attributes[i] != '=' && attributes[i] != '/')
                ++i;
            const std::string_view attribute = attributes.substr(name_start, i - name_start);
            if (attribute == "style") return "style attribute";
            // The length test lets a bare `on` through; any longer name that starts with these
            // letters counts as a handler.
            if (attribute.size() > 2 && attribute.starts_with("on")) return "inline event handler";
            while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
            if (i < attributes.size() && attributes[i] == '=') {
                ++i;
                while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
                if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
                    const std::size_t close = attributes.find(attributes[i], i + 1);
                    i = close == std::string_view::npos ? attributes.size() : close + 1;
                } else {
                    while (i < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
                }
            }
        }
        pos = end + 1;
    }
    return {};
}

}  // namespace corv
