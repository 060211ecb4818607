/*
 * Turns catalog records into JSON and back through name tables paired by position with tuples of
 * references to struct fields. The readers look each name up in the parsed object and let the
 * field's C++ type pick the `read_field` overload that checks the value. The writers walk the same
 * tables, so written member order follows them. Reading fails as a whole: a wrong member yields no
 * record, so a half-filled item never leaves these functions. The id check and
 * `clean_library_item` work on finished structs, apart from the JSON.
 */
#include "library/library_item.hpp"

#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "library/catalog_members.hpp"
#include "library/library_names.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// One field reader per catalog type; each leaves `out` alone and answers false on a wrong type.
bool read_field(const json& v, std::string& out) {
    // `get_ptr` answers null for another JSON type, where `get` would throw.
    const auto* text = v.get_ptr<const json::string_t*>();
    if (text == nullptr) return false;
    out = *text;
    return true;
}

bool read_field(const json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool read_field(const json& v, std::uint64_t& out) {
    const auto value = unsigned_value(&v);
    if (!value) return false;
    out = *value;
    return true;
}

bool read_field(const json& v, std::uint32_t& out) {
    const auto value = unsigned_value(&v);
    // The range is tested before the narrowing cast, which would otherwise turn a width of
    // 4294967296 into 0 and accept it.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(*value);
    return true;
}

bool read_field(const json& v, std::int64_t& out) {
    const auto value = signed_value(&v);
    if (!value) return false;
    out = *value;
    return true;
}

bool read_field(const json& v, double& out) {
    // Integers count as numbers here, so a width written as 12 reads as 12.0.
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

// A required member of an object, read into `out`.
template <class T>
bool read_member(const json& object, std::string_view name, T& out) {
    // An absent member and one holding null both fail: the first at the pointer test, the second
    // in `read_field`, which takes null for no type.
    const json* v = member(object, name);
    return v != nullptr && read_field(*v, out);
}

// Every member `names[i]` of an object into the i-th of `fields`; stops at the first that fails.
template <std::size_t N, class Fields>
bool read_members(const json& object, const std::array<std::string_view, N>& names, Fields fields) {
    bool ok = true;
    std::size_t i = 0;
    // The comma fold runs left to right, and `&&` skips both the read and `i++` once a field has
    // failed. Fields before the failure already hold their new values, so callers must discard the
    // record on false. `fields` is copied, but it holds references and the values land in the
    // caller's record.
    std::apply([&](auto&... field) { ((ok = ok && read_member(object, names[i++], field)), ...); }, fields);
    return ok;
}

// A description: an object with every member, or an array of exactly its values in written order.
template <class Record, std::size_t N, class Bind>
bool read_description(const json& value, std::optional<Record>& out, const std::array<std::string_view, N>& names,
                      Bind bind) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    // Filled apart from `out`, which changes only after every field was read; a failed read leaves
    // the caller's earlier description in place.
    Record record;
    auto fields = bind(record);
    bool ok = true;
    if (value.is_object()) {
        ok = read_members(value, names, fields);
    } else if (value.is_array() && value.size() == N) {
        // The size test above keeps `i` within the array. For an artwork, [640, 480, "image/png",
        // false] gives width, height, mime and has_transparency; with three or five values it is
        // refused.
        std::size_t i = 0;
        std::apply([&](auto&... field) { ((ok = ok && read_field(value[i++], field)), ...); }, fields);
    } else {
        return false;
    }
    if (!ok) return false;
    out = std::move(record);
    return true;
}

// Position alone ties a name to its field in `project_meta_fields`. Swapping "stones" and "colors"
// in one place only would still compile, both being 64-bit counts, and would exchange their
// values. Reordering both places alike changes the written order and the meaning of the array
// form.
constexpr std::array<std::string_view, 10> kProjectMetaNames{
    "widthMm", "heightMm", "stones", "visibleStones", "colors",
    "mixedSizes", "hasText", "hasEffects", "format", "extension"};
constexpr std::array<std::string_view, 4> kArtworkMetaNames{"width", "height", "mime", "hasTransparency"};

// The fields of each record in the order of its names (const for the writers).
constexpr auto project_meta_fields = [](auto& m) {
    return std::tie(m.width_mm, m.height_mm, m.stones, m.visible_stones, m.colors, m.mixed_sizes, m.has_text,
                    m.has_effects, m.format, m.extension);
};

constexpr auto artwork_meta_fields = [](auto& m) { return std::tie(m.width, m.height, m.mime, m.has_transparency); };

// The members every item has; its descriptions follow them.
constexpr std::array<std::string_view, 13> kLibraryItemNames{
    "id",        "kind",       "origin",       "name",   "filename", "folder", "favorite",
    "createdAt", "modifiedAt", "itemRevision", "sha256", "bytes",    "mime"};

// The tuple refers into `item` and must not outlive it.
constexpr auto library_item_fields = [](auto& item) {
    return std::tie(item.id, item.kind, item.origin, item.name, item.filename, item.folder, item.favorite,
                    item.created_at, item.modified_at, item.item_revision, item.sha256, item.bytes, item.mime);
};

template <class Record, std::size_t N, class Bind>
bool write_description(CatalogJsonWriter& w, const Record& record, const std::array<std::string_view, N>& names,
                       Bind bind) {
    w.begin_object();
    // Returning before `end_object` leaves the object unclosed, so the text written so far is of
    // no use after false.
    if (!write_members(w, names, bind(record))) return false;
    w.end_object();
    return true;
}

bool write_project_meta(CatalogJsonWriter& w, const ProjectMeta& m) {
    return write_description(w, m, kProjectMetaNames, project_meta_fields);
}

bool write_artwork_meta(CatalogJsonWriter& w, const ArtworkMeta& m) {
    return write_description(w, m, kArtworkMetaNames, artwork_meta_fields);
}

}  // namespace

bool read_project_meta(const json& value, std::optional<ProjectMeta>& out) {
    return read_description(value, out, kProjectMetaNames, project_meta_fields);
}

bool read_artwork_meta(const json& value, std::optional<ArtworkMeta>& out) {
    return read_description(value, out, kArtworkMetaNames, artwork_meta_fields);
}

std::optional<LibraryItem> read_library_item(const json& value) {
    if (!value.is_object()) return std::nullopt;
    LibraryItem item;
    if (!read_members(value, kLibraryItemNames, library_item_fields(item))) return std::nullopt;
    // Absence skips the read and leaves no description, but a member that is present and malformed
    // rejects the whole item.
    if (const json* meta = member(value, "projectMeta"); meta != nullptr && !read_project_meta(*meta, item.project_meta))
        return std::nullopt;
    if (const json* meta = member(value, "artworkMeta"); meta != nullptr && !read_artwork_meta(*meta, item.artwork_meta))
        return std::nullopt;
    return item;
}

std::optional<TrashItem> read_trash_item(const json& value) {
    if (!value.is_object()) return std::nullopt;
    TrashItem entry;
    if (!read_member(value, "deletedAt", entry.deleted_at)) return std::nullopt;
    const json* item = member(value, "item");
    if (item == nullptr) return std::nullopt;
    auto read = read_library_item(*item);
    if (!read) return std::nullopt;
    entry.item = std::move(*read);
    return entry;
}

bool write_library_item(CatalogJsonWriter& w, const LibraryItem& item) {
    w.begin_object();
    if (!write_members(w, kLibraryItemNames, library_item_fields(item))) return false;
    // `kind` plays no part here: an item holding both descriptions gets both, the project's first.
    if (item.project_meta) {
        w.key("projectMeta");
        if (!write_project_meta(w, *item.project_meta)) return false;
    }
    if (item.artwork_meta) {
        w.key("artworkMeta");
        if (!write_artwork_meta(w, *item.artwork_meta)) return false;
    }
    w.end_object();
    return true;
}

bool write_trash_item(CatalogJsonWriter& w, const TrashItem& entry) {
    w.begin_object();
    w.key("deletedAt");
    w.signed_number(entry.deleted_at);
    w.key("item");
    if (!write_library_item(w, entry.item)) return false;
    w.end_object();
    return true;
}

// Text already in `out` stays in front of the item. After false, `out` may end in an unfinished
// object, which the caller must drop.
bool write_library_item_compact(std::string& out, const LibraryItem& item) {
    CatalogJsonWriter writer(out, false);
    return write_library_item(writer, item);
}

bool is_valid_library_item_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        // Explicit ranges keep the test independent of the locale and refuse every byte of a
        // non-ASCII character; "art-1_b" passes, "a.b" and "a/b" do not.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

LibraryItem clean_library_item(LibraryItem item) {
    if (!is_valid_library_item_id(item.id)) item.id = new_library_item_id(item.kind);
    item.name = clean_display_text(item.name, kLibraryItemNameChars);
    // Tested after cleaning, since cleaning can leave nothing of a name. Any kind other than
    // "project" gets the artwork name; an empty folder gets no substitute.
    if (item.name.empty()) item.name = item.kind == "project" ? kUntitledProjectName : kUntitledArtworkName;
    item.folder = clean_display_text(item.folder, kLibraryFolderNameChars);
    return item;
}

}  // namespace corv
