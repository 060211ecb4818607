#include "library/library_item.hpp"

#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include "common/json.hpp"
#include "common/json_access.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// One field reader per catalog type; each leaves `out` alone and answers false on a wrong type.
bool read_field(const json& v, std::string& out) {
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
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

// A required member of an object, read into `out`.
template <class T>
bool read_member(const json& object, std::string_view name, T& out) {
    const json* v = member(object, name);
    return v != nullptr && read_field(*v, out);
}

// A description: an object with every member, or an array of exactly its values in written order.
template <class Record, std::size_t N, class Bind>
bool read_description(const json& value, std::optional<Record>& out, const std::array<std::string_view, N>& names,
                      Bind bind) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    Record record;
    auto fields = bind(record);
    bool ok = true;
    if (value.is_object()) {
        std::size_t i = 0;
        std::apply([&](auto&... field) { ((ok = ok && read_member(value, names[i++], field)), ...); }, fields);
    } else if (value.is_array() && value.size() == N) {
        std::size_t i = 0;
        std::apply([&](auto&... field) { ((ok = ok && read_field(value[i++], field)), ...); }, fields);
    } else {
        return false;
    }
    if (!ok) return false;
    out = std::move(record);
    return true;
}

constexpr std::array<std::string_view, 10> kProjectMetaNames{
    "widthMm", "heightMm", "stones", "visibleStones", "colors",
    "mixedSizes", "hasText", "hasEffects", "format", "extension"};
constexpr std::array<std::string_view, 4> kArtworkMetaNames{"width", "height", "mime", "hasTransparency"};

auto project_meta_fields(ProjectMeta& m) {
    return std::tie(m.width_mm, m.height_mm, m.stones, m.visible_stones, m.colors, m.mixed_sizes, m.has_text,
                    m.has_effects, m.format, m.extension);
}

auto artwork_meta_fields(ArtworkMeta& m) { return std::tie(m.width, m.height, m.mime, m.has_transparency); }

bool write_project_meta(CatalogJsonWriter& w, const ProjectMeta& m) {
    w.begin_object();
    w.key("widthMm");
    if (!w.number(m.width_mm)) return false;
    w.key("heightMm");
    if (!w.number(m.height_mm)) return false;
    w.key("stones");
    w.unsigned_number(m.stones);
    w.key("visibleStones");
    w.unsigned_number(m.visible_stones);
    w.key("colors");
    w.unsigned_number(m.colors);
    w.key("mixedSizes");
    w.boolean(m.mixed_sizes);
    w.key("hasText");
    w.boolean(m.has_text);
    w.key("hasEffects");
    w.boolean(m.has_effects);
    w.key("format");
    if (!w.string(m.format)) return false;
    w.key("extension");
    if (!w.string(m.extension)) return false;
    w.end_object();
    return true;
}

bool write_artwork_meta(CatalogJsonWriter& w, const ArtworkMeta& m) {
    w.begin_object();
    w.key("width");
    w.unsigned_number(m.width);
    w.key("height");
    w.unsigned_number(m.height);
    w.key("mime");
    if (!w.string(m.mime)) return false;
    w.key("hasTransparency");
    w.boolean(m.has_transparency);
    w.end_object();
    return true;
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
    const bool ok = read_member(value, "id", item.id) && read_member(value, "kind", item.kind) &&
                    read_member(value, "origin", item.origin) && read_member(value, "name", item.name) &&
                    read_member(value, "filename", item.filename) && read_member(value, "folder", item.folder) &&
                    read_member(value, "favorite", item.favorite) &&
                    read_member(value, "createdAt", item.created_at) &&
                    read_member(value, "modifiedAt", item.modified_at) &&
                    read_member(value, "itemRevision", item.item_revision) &&
                    read_member(value, "sha256", item.sha256) && read_member(value, "bytes", item.bytes) &&
                    read_member(value, "mime", item.mime);
    if (!ok) return std::nullopt;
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
    w.key("id");
    if (!w.string(item.id)) return false;
    w.key("kind");
    if (!w.string(item.kind)) return false;
    w.key("origin");
    if (!w.string(item.origin)) return false;
    w.key("name");
    if (!w.string(item.name)) return false;
    w.key("filename");
    if (!w.string(item.filename)) return false;
    w.key("folder");
    if (!w.string(item.folder)) return false;
    w.key("favorite");
    w.boolean(item.favorite);
    w.key("createdAt");
    w.signed_number(item.created_at);
    w.key("modifiedAt");
    w.signed_number(item.modified_at);
    w.key("itemRevision");
    w.unsigned_number(item.item_revision);
    w.key("sha256");
    if (!w.string(item.sha256)) return false;
    w.key("bytes");
    w.unsigned_number(item.bytes);
    w.key("mime");
    if (!w.string(item.mime)) return false;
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

bool write_library_item_compact(std::string& out, const LibraryItem& item) {
    CatalogJsonWriter writer(out, false);
    return write_library_item(writer, item);
}

bool is_valid_library_item_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace corv
