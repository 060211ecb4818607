#pragma once
// The records of the library catalog that describe one stored item: the project and artwork
// descriptions the panel shows without opening the item, the item itself and its trash entry.
// Their member order and number forms are part of the catalog files and of the catalog checksum.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "library/catalog_json_writer.hpp"

namespace corv {

// The name an item gets when it has none of its own.
inline constexpr std::string_view kUntitledProjectName = "Untitled Project";
inline constexpr std::string_view kUntitledArtworkName = "Untitled Artwork";

// The summary of a project item (member `projectMeta`).
struct ProjectMeta {
    double width_mm = 0;
    double height_mm = 0;
    std::uint64_t stones = 0;
    std::uint64_t visible_stones = 0;
    std::uint64_t colors = 0;
    bool mixed_sizes = false;
    bool has_text = false;
    bool has_effects = false;
    std::string format;
    std::string extension;
    bool operator==(const ProjectMeta&) const = default;
};

// The summary of an artwork item (member `artworkMeta`).
struct ArtworkMeta {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string mime;
    bool has_transparency = false;
    bool operator==(const ArtworkMeta&) const = default;
};

struct LibraryItem {
    std::string id;
    std::string kind;    // "project" or "artwork"
    std::string origin;  // "personal" for items this program made
    std::string name;
    std::string filename;
    std::string folder;
    bool favorite = false;
    std::int64_t created_at = 0;
    std::int64_t modified_at = 0;
    std::uint64_t item_revision = 0;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::string mime;
    std::optional<ProjectMeta> project_meta;
    std::optional<ArtworkMeta> artwork_meta;
    bool operator==(const LibraryItem&) const = default;
};

struct TrashItem {
    std::int64_t deleted_at = 0;
    LibraryItem item;
    bool operator==(const TrashItem&) const = default;
};

// Readers of values read by the strict JSON reader. Members may come in any order, unknown members
// are ignored, every member is required except the two descriptions (absent or null: none).
// Unsigned members take only non-negative integers, signed ones integers that fit 64 bits, the
// float members any number. A description is also read from an array of exactly its values in
// written order. Nothing: the value is not such a record.
std::optional<LibraryItem> read_library_item(const nlohmann::json& value);
std::optional<TrashItem> read_trash_item(const nlohmann::json& value);
// `out` receives the description or none (for null); false when the value is no description.
bool read_project_meta(const nlohmann::json& value, std::optional<ProjectMeta>& out);
bool read_artwork_meta(const nlohmann::json& value, std::optional<ArtworkMeta>& out);

// Writers: members in the catalog's order, an absent description left out. False only when a text
// is not valid UTF-8 or a dimension is not finite.
bool write_library_item(CatalogJsonWriter& writer, const LibraryItem& item);
bool write_trash_item(CatalogJsonWriter& writer, const TrashItem& entry);
// The item as compact JSON appended to `out`.
bool write_library_item_compact(std::string& out, const LibraryItem& item);

// Item ids that a command may name: 1 to 64 ASCII letters, digits, "-" and "_".
bool is_valid_library_item_id(std::string_view id) noexcept;

// An item that came from outside this program's own writers (a backup, a catalog of the old form)
// made usable by every command: an id that breaks the id rule is replaced by a new "prj-"/"art-"
// id, the name (100 characters, "Untitled Project"/"Untitled Artwork" when nothing is left) and the
// folder (60 characters) pass the display-text rule.
LibraryItem clean_library_item(LibraryItem item);

}  // namespace corv
