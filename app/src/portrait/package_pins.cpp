/*
 * Reads, checks and writes the manifests that say which files a package holds. Text goes through
 * PinsWalker, which fills a Pins and judges only its form; validate_pins then judges the values,
 * and load_manifest joins the two for the embedded texts. compiled_portrait_pins builds the whole
 * PortraitPins from both manifests and the package constants, and fails if either manifest does. A
 * Pins from read_pins_text alone has not been validated, so code that takes one from there must
 * call validate_pins before relying on its paths or sizes.
 */
#include "portrait/package_pins.hpp"

#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "common/json_reader.hpp"

#include <set>

namespace corv {
namespace {

// Compares ranges directly, so the result does not depend on the locale, as std::isalnum's would;
// bytes of 0x80 and above match nothing.
bool allowed_path_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
}

// Walks a manifest text with the strict reader for every scalar, so that a repeated, unknown,
// missing or wrongly typed key refuses the text (the reader alone would keep a repeated key's
// last value).
class PinsWalker {
public:
    explicit PinsWalker(std::string_view text) : text_(text) {}

    bool read(Pins& out) {
        bool schema = false;
        bool id = false;
        bool private_only = false;
        bool files = false;
        const bool ok = members([&](const std::string& key) {
            if (key == "schema" && first_time(schema)) {
                std::uint64_t n = 0;
                // Checked before the cast, which would otherwise keep only the low 32 bits:
                // 4294967297 would become schema 1.
                if (!unsigned_value(n) || n > 0xFFFF'FFFFULL) return false;
                out.schema = static_cast<std::uint32_t>(n);
                return true;
            }
            if (key == "packageId" && first_time(id)) return text_value(out.package_id);
            if (key == "privateOnly" && first_time(private_only)) return flag_value(out.private_only);
            if (key == "files" && first_time(files)) return file_list(out.files);
            // A repeated key lands here too: first_time gives false, its branch is skipped and no
            // other key matches.
            return false;
        });
        // Each flag must be set, so a missing key is refused rather than leaving the field at its
        // default; after that only whitespace may follow the closing brace.
        if (!ok || !schema || !id || !private_only || !files) return false;
        skip_ws();
        return p_ == text_.size();
    }

private:
    std::string_view text_;
    // Offset of the next unread byte in text_; value() moves it only after a successful read.
    std::size_t p_ = 0;
    // Containers open at p_, handed to read_json_value_at with each value. entries() leaves it
    // raised on failure, which has no effect because the first failure ends the whole read.
    unsigned depth_ = 0;

    // Marks a member as read; false when it was already, so that a repeated key is refused.
    static bool first_time(bool& seen) {
        const bool first = !seen;
        seen = true;
        return first;
    }
    void skip_ws() {
        while (p_ < text_.size() && (text_[p_] == ' ' || text_[p_] == '\n' || text_[p_] == '\r' || text_[p_] == '\t')) {
            ++p_;
        }
    }
    bool expect(char c) {
        skip_ws();
        if (p_ >= text_.size() || text_[p_] != c) return false;
        ++p_;
        return true;
    }
    bool value(nlohmann::json& out) {
        auto end = read_json_value_at(text_, p_, depth_, out);
        if (!end) return false;
        p_ = *end;
        return true;
    }
    bool text_value(std::string& out) {
        nlohmann::json v;
        if (!value(v) || !v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    }
    bool unsigned_value(std::uint64_t& out) {
        nlohmann::json v;
        // A value held as a signed or floating-point number is refused, not converted.
        if (!value(v) || !v.is_number_unsigned()) return false;
        out = v.get<std::uint64_t>();
        return true;
    }
    bool flag_value(bool& out) {
        nlohmann::json v;
        if (!value(v) || !v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    }
    // The comma-separated entries between `open` and `close` at p_ (an object's members or an
    // array's elements); entry() reads one.
    template <class F>
    bool entries(char open, char close, F&& entry) {
        if (!expect(open)) return false;
        ++depth_;
        skip_ws();
        if (p_ < text_.size() && text_[p_] == close) {
            ++p_;
            --depth_;
            return true;
        }
        // After a comma another entry must follow: the loop goes straight back to entry(), and the
        // entry functions of both callers refuse a closing bracket there, so a trailing comma does
        // not pass.
        for (;;) {
            if (!entry()) return false;
            skip_ws();
            if (p_ >= text_.size()) return false;
            // p_ moves past the separator here, so the next line looks back one byte.
            if (text_[p_++] == close) break;
            if (text_[p_ - 1] != ',') return false;
        }
        --depth_;
        return true;
    }
    // The members of the object at p_; member(key) reads the value after the colon.
    template <class F>
    bool members(F&& member) {
        return entries('{', '}', [&] {
            skip_ws();
            std::string key;
            // The && chain sets the order: the key, the colon, then member(key), which finds p_
            // just after the colon.
            return p_ < text_.size() && text_[p_] == '"' && text_value(key) && expect(':') && member(key);
        });
    }
    bool file_list(std::vector<Pin>& files) {
        return entries('[', ']', [&] {
            // A manifest of more entries than any package may pin is refused while it is read.
            if (files.size() > kMaxPinnedFiles) return false;
            Pin pin;
            if (!file_entry(pin)) return false;
            files.push_back(std::move(pin));
            return true;
        });
    }
    bool file_entry(Pin& pin) {
        bool path = false;
        bool bytes = false;
        bool digest = false;
        const bool ok = members([&](const std::string& key) {
            if (key == "path" && first_time(path)) return text_value(pin.path);
            if (key == "bytes" && first_time(bytes)) return unsigned_value(pin.bytes);
            if (key == "sha256" && first_time(digest)) return text_value(pin.sha256);
            return false;
        });
        return ok && path && bytes && digest;
    }
};

// A malformed text gives the configuration sentence, a readable one with bad values the package
// sentence.
std::expected<Pins, std::string> load_manifest(std::string_view text) {
    auto pins = read_pins_text(text);
    if (!pins) return pins;
    if (auto valid = validate_pins(*pins); !valid) return std::unexpected(valid.error());
    return pins;
}

void append_json_text(std::string& out, std::string_view text) { append_json_string(out, text); }

}  // namespace

// Once the length, prefix and bytes hold, the path is cut at each slash and its parts judged in
// turn: "NOTICES/a//b" gives "NOTICES", "a" and an empty part, which refuses it, and a trailing
// slash fails the same way.
bool is_allowed_package_path(std::string_view path) {
    if (path.size() > kMaxPackagePathBytes) return false;
    if (!path.starts_with("MI02_Assets/") && !path.starts_with("NOTICES/")) return false;
    for (const char c : path) {
        if (!allowed_path_byte(c)) return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::expected<void, std::string> validate_pins(const Pins& pins) {
    if (pins.schema != 1 || (pins.package_id != kCurrentPackageId && pins.package_id != kEarlierPackageId) ||
        !pins.private_only || pins.files.empty() || pins.files.size() > kMaxPinnedFiles) {
        return fail(kPackageRefusedText);
    }
    std::uint64_t total = 0;
    // Views into the paths of `pins`, which stays unchanged while the set lives. insert().second
    // is false for a path seen before.
    std::set<std::string_view> seen;
    for (const Pin& pin : pins.files) {
        // Without the overflow check two sizes of 2^63 would wrap the sum to 0 and pass the limit
        // below.
        if (__builtin_add_overflow(total, pin.bytes, &total)) return fail(kPackageRefusedText);
        if (!is_allowed_package_path(pin.path) || !seen.insert(pin.path).second || pin.bytes == 0 ||
            !is_sha256_hex(pin.sha256)) {
            return fail(kPackageRefusedText);
        }
    }
    if (total > kMaxPinnedBytes) return fail(kPackageRefusedText);
    return {};
}

std::expected<Pins, std::string> read_pins_text(std::string_view text) {
    Pins pins;
    if (!PinsWalker(text).read(pins)) return fail(kResourceConfigurationUnavailableText);
    return pins;
}

// The line ends and indentation written here are whitespace to PinsWalker, so the layout does not
// affect reading the text back.
std::string write_pins_text(const Pins& pins) {
    std::string out = "{\r\n  \"schema\": " + std::to_string(pins.schema) + ",\r\n  \"packageId\": ";
    append_json_text(out, pins.package_id);
    out += std::string(",\r\n  \"privateOnly\": ") + (pins.private_only ? "true" : "false") + ",\r\n  \"files\": [\r\n";
    for (std::size_t i = 0; i < pins.files.size(); ++i) {
        const Pin& pin = pins.files[i];
        out += "    {\r\n      \"path\": ";
        append_json_text(out, pin.path);
        out += ",\r\n      \"bytes\": " + std::to_string(pin.bytes) + ",\r\n      \"sha256\": ";
        append_json_text(out, pin.sha256);
        // No comma follows the last entry, since the reader above refuses one.
        out += i + 1 < pins.files.size() ? "\r\n    },\r\n" : "\r\n    }\r\n";
    }
    out += "  ]\r\n}\r\n";
    return out;
}

std::expected<Pins, std::string> load_current_manifest() { return load_manifest(kCurrentManifestText); }

std::expected<Pins, std::string> load_earlier_manifest() { return load_manifest(kEarlierManifestText); }

std::expected<PortraitPins, std::string> compiled_portrait_pins() {
    auto current = load_current_manifest();
    if (!current) return std::unexpected(current.error());
    auto earlier = load_earlier_manifest();
    if (!earlier) return std::unexpected(earlier.error());
    return PortraitPins{std::move(*current), std::move(*earlier), kCurrentPackageBytes, std::string(kCurrentPackageSha256)};
}

}  // namespace corv
