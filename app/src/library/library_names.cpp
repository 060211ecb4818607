/*
 * Cleans names for display, files and projects, and makes ids. Text is decoded to code points,
 * filtered, trimmed and cut there, then encoded again, so limits count characters and a cut never
 * splits a UTF-8 sequence. Project names have a second limit in bytes, handled by dropping whole
 * characters from the end. Ids hash the clock, the process id and a counter, the one piece of
 * state that calls share.
 */
#include "library/library_names.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/int128.hpp"
#include "common/sha256.hpp"
#include "common/utf8_text.hpp"
#include "document/project_name.hpp"

namespace corv {
namespace {

// Covers tab and line breaks too. Callers drop these rather than replace them, so "a", tab, "b"
// becomes "ab".
bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_forbidden_in_file_name(std::uint32_t c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
        default: return false;
    }
}

using CodePoints = std::vector<std::uint32_t>;

// Reserves one slot per byte, enough because UTF-8 text never has more code points than bytes.
template <class Drop>
CodePoints code_points_without(std::string_view text, Drop drop) {
    CodePoints out;
    out.reserve(text.size());
    for_each_code_point(text, [&](std::uint32_t c) {
        if (!drop(c)) out.push_back(c);
    });
    return out;
}

template <class Trim>
void trim_both_ends(CodePoints& text, Trim trim) {
    // The end is found first and bounds the search for the beginning, so text made up wholly of
    // trimmed characters comes out empty.
    std::size_t end = text.size();
    while (end > 0 && trim(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && trim(text[begin])) ++begin;
    text = CodePoints(text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(end));
}

void keep_first(CodePoints& text, std::size_t count) {
    if (text.size() > count) text.resize(count);
}

std::string utf8_of(const CodePoints& text) {
    std::string out;
    out.reserve(text.size());
    for (const std::uint32_t c : text) append_utf8(out, c);
    return out;
}

bool is_dot(std::uint32_t c) { return c == '.'; }

// Steps shared by both file-name rules: forbidden characters out, white space and then dots
// trimmed; cleaned_file_name then keeps at most 160 characters. The artwork rule drops the
// extension before that cut.
CodePoints cleaned_file_name_uncut(std::string_view name) {
    CodePoints text = code_points_without(name, [](std::uint32_t c) { return is_control(c) || is_forbidden_in_file_name(c); });
    // White space goes first because it can hide the outer dots: " ..a:b.. " becomes "ab".
    trim_both_ends(text, is_unicode_white_space);
    trim_both_ends(text, is_dot);
    return text;
}

CodePoints cleaned_file_name(std::string_view name) {
    CodePoints text = cleaned_file_name_uncut(name);
    keep_first(text, kLibraryFileNameChars);
    return text;
}

// One loop tests both kinds, so a mixed run goes completely: "a. ." becomes "a".
void trim_trailing_dots_and_white_space(CodePoints& text) {
    while (!text.empty() && (text.back() == '.' || is_unicode_white_space(text.back()))) text.pop_back();
}

std::string untitled_file_name(std::string_view extension) { return "Untitled." + std::string(extension); }

// Digits come out lowest first and are put in front. Zero is answered early because the loop would
// leave it as an empty string.
std::string decimal(u128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

// Shared by all threads of the process; the atomic increment gives each call its own number.
std::atomic<std::uint64_t> g_library_id_counter{1};

// Takes characters off the end of `text` until it fits a project's name with `reserved` bytes
// more, and then the white space the cut leaves at its end.
void keep_project_name_bytes(CodePoints& text, std::size_t reserved) {
    std::size_t bytes = utf8_of(text).size();
    // The white space test also applies when the text already fits, so the loop can shorten text
    // that is within the limit.
    while (!text.empty() && (bytes + reserved > kMaxProjectNameBytes || is_unicode_white_space(text.back()))) {
        const std::uint32_t last = text.back();
        // The UTF-8 length of the dropped character, which keeps `bytes` right without encoding
        // again: U+00E9 counts 2, U+1F600 counts 4.
        bytes -= last < 0x80 ? 1 : last < 0x800 ? 2 : last < 0x10000 ? 3 : 4;
        text.pop_back();
    }
}

}  // namespace

std::string clean_display_text(std::string_view text, std::size_t max_chars) {
    // Control characters go before the trim; otherwise one at an end would shield the white space
    // behind it.
    CodePoints points = code_points_without(text, is_control);
    trim_both_ends(points, is_unicode_white_space);
    keep_first(points, max_chars);
    return utf8_of(points);
}

std::string library_copy_name(std::string_view name, std::string_view kind) {
    const std::string suffix(kCopyNameSuffix);
    std::string copy = clean_display_text(std::string(name) + suffix, kLibraryItemNameChars);
    // Other kinds have no byte limit, so the plain result stands for them. A project's name is
    // rebuilt below when it takes too many bytes.
    if (kind != "project" || copy.size() <= kMaxProjectNameBytes) return copy;
    CodePoints base = code_points_without(name, is_control);
    trim_both_ends(base, is_unicode_white_space);
    // Makes room for the suffix in characters, then in bytes, by shortening the base name instead.
    // The suffix's byte count is never below its character count, so the room is sufficient.
    keep_first(base, kLibraryItemNameChars - suffix.size());
    keep_project_name_bytes(base, suffix.size());
    return clean_display_text(utf8_of(base) + suffix, kLibraryItemNameChars);
}

// A name within the limit is returned untouched; a longer one loses whole characters from its end,
// then any white space left there.
std::string fitted_project_entry_name(std::string_view cleaned_name) {
    if (cleaned_name.size() <= kMaxProjectNameBytes) return std::string(cleaned_name);
    CodePoints text = code_points_without(cleaned_name, is_control);
    keep_project_name_bytes(text, 0);
    return utf8_of(text);
}

// No value means the name is accepted, including one of exactly kMaxProjectNameBytes bytes.
std::optional<std::string> project_entry_name_refusal(std::string_view cleaned_name) {
    if (cleaned_name.size() <= kMaxProjectNameBytes) return std::nullopt;
    return "This name is too long for a project: a project name holds at most " + std::to_string(kMaxProjectNameBytes) +
           " bytes of text, and this one takes " + std::to_string(cleaned_name.size()) +
           " (an emoji takes 4, most accented letters 2). Shorten it.";
}

std::string library_file_name(std::string_view name, std::string_view extension) {
    const CodePoints text = cleaned_file_name(name);
    if (text.empty()) return untitled_file_name(extension);
    std::string out = utf8_of(text);
    // Any dot counts as an extension already present: with "png", "cover" becomes "cover.png"
    // while "v1.2" stays as it is.
    if (out.find('.') != std::string::npos) return out;
    return out + "." + std::string(extension);
}

std::string artwork_file_name(std::string_view name, std::string_view extension) {
    // The extension goes before the length bound cuts: cut first, a long name would lose its
    // extension and then everything after an earlier dot in its stem.
    CodePoints text = cleaned_file_name_uncut(name);
    // Searches from the end so that just the last extension goes: "cat.tar.gz" with "png" becomes
    // "cat.tar.png". Stopping at `i > 1` keeps the first character out of the search.
    for (std::size_t i = text.size(); i > 1; --i) {
        if (text[i - 1] == '.') {
            text.resize(i - 1);
            break;
        }
    }
    trim_trailing_dots_and_white_space(text);
    keep_first(text, kLibraryFileNameChars);
    // The cut can expose a dot or a space at the new end, which would otherwise stand right before
    // the added extension.
    trim_trailing_dots_and_white_space(text);
    if (text.empty()) return untitled_file_name(extension);
    return utf8_of(text) + "." + std::string(extension);
}

// Drops the part from the last dot on: "a.b.png" gives "a.b". Without a dot the whole name is the
// stem, and ".png", whose stem is empty, gives "Artwork".
std::string file_name_stem(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
    return stem.empty() ? std::string("Artwork") : std::string(stem);
}

std::string new_library_id(std::string_view prefix) {
    // Relaxed order is enough, since the number orders no other memory access and just has to
    // differ between calls.
    const std::uint64_t n = g_library_id_counter.fetch_add(1, std::memory_order_relaxed);
    timespec now{};
    u128 nanoseconds = 0;
    // If the clock fails or reads before 1970, the time stays 0 and the id rests on the process id
    // and the counter.
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) {
        nanoseconds = static_cast<u128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned>(now.tv_nsec);
    }
    const std::string text = std::string(prefix) + "-" + decimal(nanoseconds) + "-" +
                             std::to_string(static_cast<long long>(::getpid())) + "-" + std::to_string(n);
    // Keeps 16 hex digits, 64 bits of the hash, so equal ids are very unlikely but not excluded.
    // With "prj" the id has 20 characters, well inside the 64 an item id may have.
    return std::string(prefix) + "-" + sha256_hex(text).substr(0, 16);
}

std::string new_library_item_id(std::string_view kind) { return new_library_id(kind == "project" ? "prj" : "art"); }

}  // namespace corv
