#include "export/stored_zip.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <zlib.h>

#include "export/svg_points.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"

namespace corv {

namespace {

constexpr std::uint64_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kCentralEntryBytes = 46;
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint16_t kVersion = 20;

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The fields a member's local header and its central directory entry share, from the version
// needed to extract to the extra field length: stored, no flags, no time, no extra field.
void put_entry_fields(std::string& out, std::uint32_t crc, std::uint32_t size, std::uint32_t name_length) {
    put16(out, kVersion);  // needed to extract
    put16(out, 0);         // flags
    put16(out, 0);         // stored
    put16(out, 0);         // time
    put16(out, 0);         // date
    put32(out, crc);
    put32(out, size);  // compressed
    put32(out, size);  // uncompressed
    put16(out, name_length);
    put16(out, 0);  // extra field length
}

bool safe_name(std::string_view name) {
    if (name.size() > kMaxPackageNameBytes) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_svg_name(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".svg"; }

// The longest start of `text` within `limit` bytes that ends on a whole UTF-8 sequence.
std::string_view utf8_prefix_within(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::uint32_t crc_of(std::string_view bytes) {
    const auto crc = crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::string PackageMemberNames::distinct(std::string name) {
    if (taken_.insert(ascii_lower(name)).second) return name;
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view extension = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    // A name the archive takes must still fit its name limit with its number: the stem gives way,
    // never the extension, which says what the member is.
    const bool fits = name.size() <= kMaxPackageNameBytes;
    for (std::uint64_t number = 2;; ++number) {
        const std::string suffix = "_" + std::to_string(number);
        std::string_view kept = stem;
        if (fits && stem.size() + suffix.size() + extension.size() > kMaxPackageNameBytes) {
            const std::size_t tail = suffix.size() + extension.size();
            kept = utf8_prefix_within(stem, tail < kMaxPackageNameBytes ? kMaxPackageNameBytes - tail : 0);
        }
        std::string candidate = std::string(kept) + suffix + std::string(extension);
        if (taken_.insert(ascii_lower(candidate)).second) return candidate;
    }
}

std::expected<std::string, std::string> write_stored_zip(std::vector<PackageMember> members,
                                                         const CancelFlag& cancel) {
    if (members.size() > kMaxPackageMembers) return fail("Too many native tile package files");
    // One allocation for the usual case: the members as given plus their headers, within the limit.
    std::uint64_t planned = kEndRecordBytes;
    std::uint64_t planned_central = 0;
    for (const PackageMember& member : members) {
        planned += kLocalHeaderBytes + member.name.size() + member.bytes.size();
        planned_central += kCentralEntryBytes + member.name.size();
    }
    std::string archive;
    std::string central;
    archive.reserve(std::min(planned + planned_central, kMaxPackageBytes));
    central.reserve(std::min(planned_central, kMaxPackageBytes));
    for (PackageMember& member : members) {
        if (is_cancelled(cancel)) return fail(kTileCancelled);
        if (is_svg_name(member.name)) {
            auto points = convert_cutting_svg_to_points(member.bytes, cancel);
            if (!points) return std::unexpected(std::move(points.error()));
            member.bytes = std::move(*points);
        }
        if (!safe_name(member.name)) return fail("Unsafe native tile filename");
        const std::uint64_t a = archive.size();
        const std::uint64_t c = central.size();
        const std::uint64_t n = member.name.size();
        const std::uint64_t d = member.bytes.size();
        if (a + c + kLocalHeaderBytes + n + d + kCentralEntryBytes + n + kEndRecordBytes > kMaxPackageBytes)
            return fail("Native tile package exceeds55MB");

        // Every value below fits its field: the whole archive stays within 55,000,000 bytes and
        // names within 180 bytes.
        const std::uint32_t crc = crc_of(member.bytes);
        const auto size = static_cast<std::uint32_t>(d);
        const auto name_length = static_cast<std::uint32_t>(n);
        const auto offset = static_cast<std::uint32_t>(a);

        put32(archive, 0x04034B50);
        put_entry_fields(archive, crc, size, name_length);
        archive += member.name;
        archive += member.bytes;

        put32(central, 0x02014B50);
        put16(central, kVersion);  // made by
        put_entry_fields(central, crc, size, name_length);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk number start
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += member.name;

        // The member's bytes now live in the archive.
        std::string().swap(member.bytes);
    }
    const auto central_offset = static_cast<std::uint32_t>(archive.size());
    const auto central_size = static_cast<std::uint32_t>(central.size());
    const auto count = static_cast<std::uint32_t>(members.size());
    archive += central;
    put32(archive, 0x06054B50);
    put16(archive, 0);  // this disk
    put16(archive, 0);  // disk of the central directory
    put16(archive, count);
    put16(archive, count);
    put32(archive, central_size);
    put32(archive, central_offset);
    put16(archive, 0);  // comment length
    if (is_cancelled(cancel)) return fail(kTileCancelled);
    return archive;
}

}  // namespace corv
