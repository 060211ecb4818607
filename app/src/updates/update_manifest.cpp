/*
 * Turns the answer to an update check into a record of a newer release, an empty success when
 * there is none, or a failure. read_update_manifest tests status and size before it parses, then
 * reads the version, the optional texts and the platform's entry, and compares versions last. Its
 * failures are all of the other class, since the signature is only carried along as text here and
 * not verified. The timestamp functions work on PublishedAt alone: one parses strictly, the other
 * prints a fixed layout.
 */
#include "updates/update_manifest.hpp"

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/release_version.hpp"

namespace corv {
namespace {

// `count` decimal digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    // Checked before any character is read. Signs are refused below, so -1 cannot be mistaken for
    // a value, and the callers' two or four digits cannot overflow an int.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The month must be 1 to 12 because it indexes the table; parse_published_at checks that first.
// 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Needs a value from 0 to 99; anything else would give characters that are not digits.
void append_two_digits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// A missing key and a null both count as no text. Only another type sets `bad`, which is never
// cleared here, so one flag can gather several calls if the caller starts it as false.
std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key, bool& bad) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

std::optional<PublishedAt> parse_published_at(std::string_view text) {
    PublishedAt at;
    // The length test has to come first: it makes the fixed positions up to 19 readable, which are
    // 19 characters of date and time and at least one of fraction or zone.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    at.year = digits_at(text, 0, 4);
    at.month = digits_at(text, 5, 2);
    at.day = digits_at(text, 8, 2);
    at.hour = digits_at(text, 11, 2);
    at.minute = digits_at(text, 14, 2);
    at.second = digits_at(text, 17, 2);
    // The -1 of digits_at lies below each lower bound, so unreadable digits and values out of
    // range are refused together. A second of 60 is refused too.
    if (at.year < 0 || at.month < 1 || at.month > 12 || at.day < 1 || at.hour < 0 || at.hour > 23 ||
        at.minute < 0 || at.minute > 59 || at.second < 0 || at.second > 59) {
        return std::nullopt;
    }
    if (at.day > days_in_month(at.year, at.month)) return std::nullopt;
    std::size_t pos = 19;
    if (text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        std::uint32_t nanos = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // A tenth digit is refused, not cut off; nine digits, at most 999999999, fit the
            // 32-bit value.
            if (++count > 9) return std::nullopt;
            nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: ".25" has count 2 and nanos 25, and seven steps make
        // it 250000000.
        for (; count < 9; ++count) nanos *= 10;
        at.nanosecond = nanos;
    }
    const std::string_view zone = text.substr(pos);
    if (zone == "Z" || zone == "z") return at;
    // The exact length also refuses text after the offset, and an empty zone when the input ends
    // after its fraction.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int hours = digits_at(zone, 1, 2);
    const int minutes = digits_at(zone, 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    // "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800.
    at.offset_seconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return at;
}

// The hour is the one time part without a leading zero: 2024-03-05T07:08:09.25+05:30 prints as
// "2024-03-05 7:08:09.25 +05:30:00".
std::string format_published_at(const PublishedAt& at) {
    std::string out = std::to_string(at.year);
    while (out.size() < 4) out.insert(out.begin(), '0');
    out += '-';
    append_two_digits(out, at.month);
    out += '-';
    append_two_digits(out, at.day);
    out += ' ';
    out += std::to_string(at.hour);
    out += ':';
    append_two_digits(out, at.minute);
    out += ':';
    append_two_digits(out, at.second);
    out += '.';
    std::string fraction = std::to_string(at.nanosecond);
    // Leading zeros are restored before trailing ones go: 5000000 becomes "005000000", then "005".
    // One digit always stays, so zero prints as "0".
    fraction.insert(fraction.begin(), 9 - std::min<std::size_t>(9, fraction.size()), '0');
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    out += fraction;
    out += ' ';
    // The sign is taken off first, since append_two_digits cannot take negative parts.
    const int offset = at.offset_seconds < 0 ? -at.offset_seconds : at.offset_seconds;
    out += at.offset_seconds < 0 ? '-' : '+';
    append_two_digits(out, offset / 3600);
    out += ':';
    append_two_digits(out, offset / 60 % 60);
    out += ':';
    append_two_digits(out, offset % 60);
    return out;
}

std::expected<std::optional<UpdateRecord>, UpdaterFailure> read_update_manifest(long status, std::string_view body,
                                                                                std::string_view platform_key,
                                                                                std::string_view installed_version) {
    auto refused = [](std::string detail) { return std::unexpected(updater_other_failure(std::move(detail))); };
    // This status means no update, and the body is not looked at.
    if (status == 204) return std::nullopt;
    if (status != 200) return refused("manifest answered with status " + std::to_string(status));
    if (body.size() > kManifestBodyLimit) return refused("manifest exceeds its size limit");
    auto document = read_json(body);
    if (!document) return refused("manifest is not JSON: " + document.error().text());
    if (!document->is_object()) return refused("manifest is not an object");
    const nlohmann::json& manifest = *document;

    UpdateRecord record;
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return refused("manifest has no version text");
    record.version = version->get<std::string>();
    const auto announced = parse_release_version(record.version);
    if (!announced) return refused("manifest version is unreadable");
    bool bad = false;
    record.notes = optional_text(manifest, "notes", bad);
    const auto date = optional_text(manifest, "pub_date", bad);
    if (bad) return refused("manifest notes or date are not text");
    // A missing date is accepted, but one that cannot be read refuses the whole manifest.
    if (date) {
        record.published_at = parse_published_at(*date);
        if (!record.published_at) return refused("manifest date is unreadable");
    }

    // Without "platforms" the url and signature come from the top level. Once "platforms" is
    // present, the top level is no fallback for a platform that is not listed.
    const nlohmann::json* entry = &manifest;
    if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object()) return refused("manifest platforms are not an object");
        const auto own = platforms->find(platform_key);
        if (own == platforms->end() || !own->is_object()) return refused("manifest has no entry for this platform");
        entry = &*own;
    }
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
        return refused("manifest entry has no url and signature text");
    }
    // `entry` points into the parsed document, which ends with this call, so the record takes
    // copies.
    record.url = url->get<std::string>();
    record.signature = signature->get<std::string>();

    const auto installed = parse_release_version(installed_version);
    if (!installed) return refused("installed version is unreadable");
    // Equal precedence counts as no update, so neither the installed release nor an older one is
    // offered. Coming last, this test lets a malformed manifest fail even when its version is not
    // newer.
    if (compare_release_precedence(*announced, *installed) <= 0) return std::nullopt;
    return record;
}

}  // namespace corv
