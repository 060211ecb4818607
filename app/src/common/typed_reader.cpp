/*
 * Turns parsed JSON into typed scalars, sequences and records, and answers a value that does not
 * fit with a sentence saying what was found and what was expected. Text enters through
 * parse_record_text, which keeps the JSON value together with a side tree of the member names that
 * objects repeat, since the value itself holds one entry per name. Readers take a value and a
 * RepeatCursor into that tree, and the record walkers move the cursor down in step with the value,
 * so that a repeated field can be refused where it stands. Arrays may also arrive as compact byte
 * arrays, so sequence code goes through json_is_array, json_array_size and JsonElementSlot instead
 * of asking the library directly. The caller's FieldVisitor stores the fields, while the walkers
 * here decide which field is read from which member or element, and in what order refusals come.
 */
#include "common/typed_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <map>

#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/json_reader.hpp"
#include "common/json_string_scan.hpp"
#include "common/number_text.hpp"
#include "common/utf8_text.hpp"

namespace corv {

using json = nlohmann::json;

// A kept value may travel anywhere (records, identities, history), so it never holds the reader's
// compact byte arrays.
SharedJson make_shared_json(const json& v) { return std::make_shared<const json>(expand_byte_arrays(v)); }

// Only a value with a compact byte array somewhere in it pays for the expansion in
// make_shared_json; any other is passed to borrow_shared_json as it stands.
SharedJson borrow_plain_json(const json& v) {
    return contains_byte_array(v) ? make_shared_json(v) : borrow_shared_json(v);
}

// An absent pointer reads as JSON null, so callers need no check of their own. The reference
// points at the shared value itself and lasts no longer than that value does.
const json& shared_or_null(const SharedJson& v) { return v ? *v : null_json(); }

// Anything but a real array, an absent pointer included, reads as an empty one. A compact byte
// array counts as "anything" here, because is_array() is false for it.
const json& shared_array_or_empty(const SharedJson& v) { return v && v->is_array() ? *v : empty_array(); }

bool shared_json_equal(const SharedJson& a, const SharedJson& b) { return json_equal_or_both_absent(a.get(), b.get()); }

// ---------------------------------------------------------------------------------------------
// Sequences: an array, or a compact byte array standing for one

namespace {

// Gives a null pointer for every other kind of value, so callers use the one call both as the test
// and as the access.
const json::binary_t* byte_array(const json& v) { return v.get_ptr<const json::binary_t*>(); }

}  // namespace

// The library's is_array() is false for binary values, so a caller that tests with it alone would
// refuse a compact byte array that stands for a JSON array.
bool json_is_array(const json& v) { return v.is_array() || v.is_binary(); }

bool json_is_null(const json& v) { return v.is_null(); }

// The library's size() is 1 for a binary value, whatever its length, so the byte count has to come
// from the bytes themselves. It is 1 for a string or a number too, hence callers check
// json_is_array first.
std::size_t json_array_size(const json& v) {
    if (const auto* bytes = byte_array(v)) return bytes->size();
    return v.size();
}

JsonElementSlot::JsonElementSlot() = default;
// Destroying the json that the slot owns needs its complete type, which is known here.
JsonElementSlot::~JsonElementSlot() = default;

// For a plain array the result refers into `sequence`; for a byte array it refers to the slot's
// own value, which the next call on the same slot overwrites. Finish with one element before
// asking for the next, and keep the slot alive meanwhile. The index is not checked, so it must be
// below json_array_size(sequence).
const json& JsonElementSlot::at(const json& sequence, std::size_t i) {
    const auto* bytes = byte_array(sequence);
    if (bytes == nullptr) return sequence[i];
    // Made on the first byte element and reused after that, so a slot used on plain arrays
    // allocates nothing.
    if (!value_) value_ = std::make_unique<json>();
    *value_ = static_cast<std::uint64_t>((*bytes)[i]);
    return *value_;
}

// ---------------------------------------------------------------------------------------------
// Reasons

namespace {

// A control character (or DEL) as its escape.
void append_control_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

// Writes a string value between double quotes with its quotes, backslashes and control characters
// escaped. DEL passes through here, unlike in quoted_name. Bytes from 0x80 up are copied as they
// are, which keeps UTF-8 sequences whole.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        // Compared as unsigned: where plain char is signed, a byte from 0x80 up would be negative
        // and would pass for a control character.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            append_control_escape(out, c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

// A member name from outside input, as a refusal quotes it: control characters are written as
// escapes, so a sentence that names a key never carries a line break or a raw control byte.
std::string quoted_name(std::string_view name) {
    std::string out = "`";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            append_control_escape(out, c);
        } else {
            out += ch;
        }
    }
    out += '`';
    return out;
}

// The expectation for a record given as an array that is too short, such as "struct variant N with
// 1 element" for a shape named N with one field. The number is the full field count, even where
// min_elements allows fewer.
std::string with_elements(const RecordShape& shape) {
    std::string out = shape.form == RecordForm::Struct ? "struct " : "struct variant ";
    out += shape.name;
    out += " with ";
    append_decimal(out, static_cast<std::uint64_t>(shape.field_count));
    out += shape.field_count == 1 ? " element" : " elements";
    return out;
}

std::string struct_expected(const RecordShape& shape) {
    return std::string(shape.form == RecordForm::Struct ? "struct " : "struct variant ") + std::string(shape.name);
}

std::string in_sequence(std::size_t n) {
    std::string out;
    append_decimal(out, static_cast<std::uint64_t>(n));
    out += n == 1 ? " element in sequence" : " elements in sequence";
    return out;
}

}  // namespace

// Names the found value for the refusal sentences. Unsigned and signed integers are printed
// through their own types, so that an unsigned value above INT64_MAX does not come out negative.
std::string describe_found(const json& v) {
    std::string out;
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
        out = "integer `";
        append_decimal(out, v.get<std::uint64_t>());
        out += '`';
        return out;
    case json::value_t::number_integer:
        out = "integer `";
        append_decimal(out, v.get<std::int64_t>());
        out += '`';
        return out;
    case json::value_t::number_float:
        out = "floating point `";
        append_plain_shortest_double_text(out, v.get<double>());
        out += '`';
        return out;
    case json::value_t::string:
        out = "string ";
        append_quoted(out, v.get_ref<const std::string&>());
        return out;
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "sequence";  // a compact byte array
    case json::value_t::discarded: break;
    }
    return "unit";
}

// For a value of the wrong kind; invalid_value is for the right kind with an unacceptable content.
// Where a u8 is wanted, the string x gives: invalid type: string "x", expected u8. The number 300
// gives: invalid value: integer `300`, expected u8.
std::string invalid_type(const json& found, std::string_view expected) {
    std::string out = "invalid type: " + describe_found(found) + ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(const json& found, std::string_view expected) {
    std::string out = "invalid value: " + describe_found(found) + ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    std::string out = "invalid length ";
    append_decimal(out, static_cast<std::uint64_t>(n));
    out += ", expected ";
    out += expected;
    return out;
}

// The name is written without escaping because it comes from a record's own field table or tag,
// not from the input as in duplicate_field and unknown_field.
std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field " + quoted_name(field); }

// One name stands alone, two are joined by "or", and three or more become "one of `a`, `b`, `c`".
// An empty list would end in a bare "one of ", so unknown_field and unknown_variant handle that
// case before calling.
std::string name_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) {
        out = "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += '`';
            out += names[i];
            out += '`';
        }
    }
    return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown field " + quoted_name(name) + ", ";
    out += expected.empty() ? "there are no fields" : "expected " + name_list(expected);
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown variant " + quoted_name(name) + ", ";
    out += expected.empty() ? "there are no variants" : "expected " + name_list(expected);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Repeated members

class RepeatNode {
public:
    // Names that occur more than once directly in this object, each listed once.
    // RepeatCursor::repeats uses a binary search, so the order must be kept.
    std::vector<std::string> repeated;  // sorted
    // Children that have a repeat somewhere below them, by member name. The transparent comparison
    // lets a cursor look up a string_view without building a string.
    std::map<std::string, std::shared_ptr<const RepeatNode>, std::less<>> members;
    // The same for arrays, keyed by element index. Elements without a repeat below them are left
    // out, so the indexes may have gaps.
    std::map<std::size_t, std::shared_ptr<const RepeatNode>> elements;
};

// An empty cursor means that nothing repeats from here down, and it stays empty on every further
// step. A cursor holds a bare pointer into the tree, so the tree's owner must outlive it.
RepeatCursor RepeatCursor::member(std::string_view key) const {
    if (!node_) return {};
    const auto it = node_->members.find(key);
    return it == node_->members.end() ? RepeatCursor{} : RepeatCursor(it->second.get());
}

RepeatCursor RepeatCursor::element(std::size_t index) const {
    if (!node_) return {};
    const auto it = node_->elements.find(index);
    return it == node_->elements.end() ? RepeatCursor{} : RepeatCursor(it->second.get());
}

// Answers for the object the cursor stands on, not for those nested in it. The key is compared in
// decoded form, as the scan stores it.
bool RepeatCursor::repeats(std::string_view key) const {
    if (!node_) return false;
    return std::binary_search(node_->repeated.begin(), node_->repeated.end(), key);
}

namespace {

// What a byte inside an array means to the repeat scan: 1 for a comma (the next element), the stop
// mark for a byte that begins a container or a string or ends the array, 0 for anything else.
constexpr std::uint8_t kArrayStop = 2;
constexpr std::array<std::uint8_t, 256> kArrayByte = [] {
    std::array<std::uint8_t, 256> t{};
    t[static_cast<unsigned char>(',')] = 1;
    for (const char c : {']', '{', '[', '"'}) t[static_cast<unsigned char>(c)] = kArrayStop;
    return t;
}();

// 0x80 in each byte of `word` equal to `c`, 0 in every other byte (exact, no carries between bytes).
constexpr std::uint64_t bytes_equal(std::uint64_t word, char c) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    // A byte equal to `c` becomes zero here and every other byte becomes nonzero.
    const std::uint64_t x = word ^ (0x0101010101010101ULL * static_cast<unsigned char>(c));
    // Adding 0x7F to a byte's low seven bits sets its top bit unless they are all zero, and or-ing
    // in `x` covers a byte whose top bit alone is set. The largest sum is 0x7F + 0x7F = 0xFE, so
    // nothing spills into the next byte. After the inversion only the zero bytes keep 0x80, which
    // lets array() count matches with popcount.
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Walks a text that the strict reader accepted, so it checks no grammar. Only objects that repeat a
// name, and the containers on the way to them, get a node.
class RepeatScanner {
public:
    explicit RepeatScanner(std::string_view t) : t_(t) {}

    std::shared_ptr<const RepeatNode> run() {
        ws();
        return value();
    }

private:
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    // Consumes one value that begins exactly at i_, so callers skip white space first. It returns
    // a node only when something repeats inside the value; null is the common answer and costs no
    // allocation.
    std::shared_ptr<const RepeatNode> value() {
        if (i_ >= t_.size()) return nullptr;
        switch (t_[i_]) {
        case '{': return object();
        case '[': return array();
        case '"': skip_string(); return nullptr;
        default:
            // A number or a literal runs up to the next separator, closing bracket or white space,
            // which is left for the caller to consume.
            while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != ']' && t_[i_] != '}' && t_[i_] != ' ' &&
                   t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r')
                ++i_;
            return nullptr;
        }
    }

    unsigned hex4(std::size_t at) const {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = t_[at + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else v |= static_cast<unsigned>(c - 'A' + 10);
        }
        return v;
    }

    // Consumes a string at t_[i_] == '"' that holds no member name (a value): nothing is decoded.
    // Long values (base64 pieces, data URLs) are most of some calls' text, so the reader's own pass
    // over plain string bytes takes them; it also stops at bytes this scan lets by (non-ASCII).
    void skip_string() {
        ++i_;
        const char* const text = t_.data();
        const std::size_t n = t_.size();
        while (i_ < n) {
            i_ = static_cast<std::size_t>(skip_plain_string_bytes(text + i_, text + n) - text);
            if (i_ >= n) return;
            const char c = t_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            i_ += c == '\\' ? 2 : 1;
        }
    }

    // Consumes a string at t_[i_] == '"' and returns its decoded text.
    std::string string_text() {
        ++i_;
        std::string out;
        while (i_ < t_.size()) {
            // Plain stretches are appended in one piece, so only escapes are handled character by
            // character.
            const std::size_t start = i_;
            while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\\') ++i_;
            out.append(t_.data() + start, i_ - start);
            if (i_ >= t_.size()) break;
            if (t_[i_] == '"') {
                ++i_;
                break;
            }
            // Reading one byte past the backslash relies on the text being valid, where a
            // backslash is always followed by its escape character.
            const char e = t_[i_ + 1];
            i_ += 2;
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(i_);
                i_ += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                    const std::uint32_t lo = hex4(i_ + 2);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i_ += 6;
                }
                append_utf8(out, cp);
                break;
            }
            default: out += e; break;  // " \ /
            }
        }
        return out;
    }

    std::shared_ptr<const RepeatNode> object() {
        ++i_;
        std::vector<std::string> keys;
        std::shared_ptr<RepeatNode> node;
        auto ensure = [&] {
            if (!node) node = std::make_shared<RepeatNode>();
        };
        ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return nullptr;
        }
        while (i_ < t_.size()) {
            ws();
            std::string key = string_text();
            ws();
            ++i_;  // ':'
            ws();
            auto child = value();
            // With {"a":{"b":1,"b":2},"a":3} the first "a" gets a child node and the second
            // removes it, because the parsed value holds 3 there. The repeat of "a" itself is
            // still found from the collected names below.
            if (child) {
                ensure();
                node->members[key] = std::move(child);
            } else if (node) {
                // The last occurrence decides what the value holds.
                node->members.erase(key);
            }
            keys.push_back(std::move(key));
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            ++i_;  // '}'
            break;
        }
        // Sorting brings equal names side by side, so one pass over neighbours finds the repeats,
        // and it also leaves `repeated` in the order the binary search needs.
        std::sort(keys.begin(), keys.end());
        for (std::size_t k = 1; k < keys.size(); ++k) {
            // A name that occurs three times makes two equal pairs; the comparison with the last
            // entry keeps it from being listed twice.
            if (keys[k] == keys[k - 1] && (!node || node->repeated.empty() || node->repeated.back() != keys[k])) {
                ensure();
                node->repeated.push_back(keys[k]);
            }
        }
        return node;
    }

    // Only an element that is an object or an array can hold a member name. Between those the scan
    // counts the commas and passes over numbers, literals, strings and white space, so a long array
    // of numbers (pixels, coordinates) costs one pass over its text.
    std::shared_ptr<const RepeatNode> array() {
        ++i_;
        std::shared_ptr<RepeatNode> node;
        // The index of the element the scan is in: the number of commas passed at this array's own
        // level. Commas within strings and nested containers are consumed by skip_string and value
        // and never reach the count.
        std::size_t index = 0;
        const std::size_t n = t_.size();
        while (i_ < n) {
            // Eight bytes at a time while none of them stops the scan: only their commas count.
            for (; i_ + 8 <= n; i_ += 8) {
                std::uint64_t word;
                std::memcpy(&word, t_.data() + i_, 8);
                // The word is left unconsumed when it holds a stop byte, since commas after that
                // byte may belong to a string or a nested container. The byte loop below then
                // walks up to the stop and counts only the commas before it.
                if (bytes_equal(word, ']') | bytes_equal(word, '{') | bytes_equal(word, '[') | bytes_equal(word, '"'))
                    break;
                index += static_cast<std::size_t>(std::popcount(bytes_equal(word, ',')));
            }
            // Also takes the last few bytes of the text, where a whole word no longer fits.
            for (; i_ < n; ++i_) {
                const char c = t_[i_];
                const std::uint8_t kind = kArrayByte[static_cast<unsigned char>(c)];
                if (kind == kArrayStop) break;
                index += kind;
            }
            if (i_ >= n) break;
            const char c = t_[i_];
            if (c == ']') {
                ++i_;
                break;
            } else if (c == '{' || c == '[') {
                // In [1,{"a":1,"a":2}] one comma has been counted by the time the brace is
                // reached, so the child is stored under index 1. value() leaves i_ just past the
                // closing bracket and the count goes on from there.
                auto child = value();
                if (child) {
                    if (!node) node = std::make_shared<RepeatNode>();
                    node->elements.emplace(index, std::move(child));
                }
            } else {
                skip_string();
            }
        }
        return node;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

// The text must already have passed the strict reader. The result is null when no object repeats a
// name; otherwise it owns copies of the names and does not depend on the text afterwards.
std::shared_ptr<const RepeatNode> scan_repeated_members(std::string_view valid_json_text) {
    return RepeatScanner(valid_json_text).run();
}

// A parsed text and its repeats, kept together because cursors point into the tree: holding this
// object keeps both the value and its cursors valid.
struct ParsedText {
    json value;
    // Null when no object in the text repeats a name.
    std::shared_ptr<const RepeatNode> repeats;
};

std::expected<std::shared_ptr<const ParsedText>, std::string> parse_record_text(std::string_view text) {
    auto parsed = std::make_shared<ParsedText>();
    auto v = read_json(text);
    // A refused text must not reach the scan below, which checks no grammar and relies on the
    // reader having done so.
    if (!v) return std::unexpected(v.error().text());
    parsed->value = std::move(*v);
    parsed->repeats = scan_repeated_members(text);
    return parsed;
}

const json& parsed_value(const ParsedText& p) { return p.value; }
// Stands at the root of the tree and is valid only while `p` lives. Move it down in step with the
// value from parsed_value.
RepeatCursor parsed_cursor(const ParsedText& p) { return RepeatCursor(p.repeats.get()); }

// ---------------------------------------------------------------------------------------------
// Scalar kinds

namespace {

// Shared by the unsigned readers, which differ in `max` and in the type named in a refusal. A
// negative or too large integer is an invalid value, while a float is an invalid type even when it
// is whole, such as 3.0.
std::expected<std::uint64_t, std::string> unsigned_in(const json& v, std::uint64_t max, std::string_view expected) {
    // Tested first because the library's is_number_integer() is true for unsigned values as well;
    // read as signed, those above INT64_MAX would turn negative and be refused.
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > max) return std::unexpected(invalid_value(v, expected));
        return x;
    }
    if (v.is_number_integer()) {
        // A signed integer only comes negative from the reader; values built in code may hold a
        // non-negative one.
        const auto x = v.get<std::int64_t>();
        if (x < 0 || static_cast<std::uint64_t>(x) > max) return std::unexpected(invalid_value(v, expected));
        return static_cast<std::uint64_t>(x);
    }
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const json& v, RepeatCursor) {
    return unsigned_in(v, UINT64_MAX, "u64");
}

// Takes the full 64-bit range like read_u64, from which it differs only in the name a refusal
// gives.
std::expected<std::uint64_t, std::string> read_usize(const json& v, RepeatCursor) {
    return unsigned_in(v, UINT64_MAX, "usize");
}

std::expected<std::uint32_t, std::string> read_u32(const json& v, RepeatCursor) {
    auto x = unsigned_in(v, UINT32_MAX, "u32");
    if (!x) return std::unexpected(std::move(x.error()));
    return static_cast<std::uint32_t>(*x);
}

std::expected<std::uint16_t, std::string> read_u16(const json& v, RepeatCursor) {
    auto x = unsigned_in(v, UINT16_MAX, "u16");
    if (!x) return std::unexpected(std::move(x.error()));
    return static_cast<std::uint16_t>(*x);
}

std::expected<std::uint8_t, std::string> read_u8(const json& v, RepeatCursor) {
    auto x = unsigned_in(v, 255, "u8");
    if (!x) return std::unexpected(std::move(x.error()));
    return static_cast<std::uint8_t>(*x);
}

std::expected<std::int64_t, std::string> read_i64(const json& v, RepeatCursor) {
    // Unsigned values need their own check against INT64_MAX before the signed branch, which would
    // also accept them and wrap the large ones.
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(v, "i64"));
        return static_cast<std::int64_t>(x);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(invalid_type(v, "i64"));
}

// Accepts integers too, so 3 reads as 3.0; an integer beyond 2^53 may be rounded to the nearest
// double.
std::expected<double, std::string> read_f64(const json& v, RepeatCursor) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

std::expected<std::string, std::string> read_string(const json& v, RepeatCursor) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const json& v, RepeatCursor) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<SharedJson, std::string> read_any_json(const json& v, RepeatCursor) { return make_shared_json(v); }

std::expected<std::optional<std::string>, std::string> read_optional_string(const json& v, RepeatCursor at) {
    return read_nullable<std::string, read_string>(v, at);
}

std::expected<std::optional<double>, std::string> read_optional_f64(const json& v, RepeatCursor at) {
    return read_nullable<double, read_f64>(v, at);
}

std::expected<std::optional<bool>, std::string> read_optional_bool(const json& v, RepeatCursor at) {
    return read_nullable<bool, read_bool>(v, at);
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(const json& v, RepeatCursor at) {
    return read_nullable<std::uint64_t, read_u64>(v, at);
}

std::expected<std::array<double, 2>, std::string> read_f64_pair(const json& v, RepeatCursor at) {
    constexpr std::string_view kPair = "an array of length 2";
    if (!json_is_array(v)) return std::unexpected(invalid_type(v, kPair));
    const std::size_t n = json_array_size(v);
    // The length is checked before any element is read, so [1,"x",3] is refused for its length and
    // not for the string. walk_elements works the other way round.
    if (n != 2) return std::unexpected(invalid_length(n, kPair));
    std::array<double, 2> out{};
    JsonElementSlot slot;
    for (std::size_t i = 0; i < 2; ++i) {
        auto x = read_f64(slot.at(v, i), at.element(i));
        if (!x) return std::unexpected(std::move(x.error()));
        out[i] = *x;
    }
    return out;
}

namespace {

// A byte array is taken whole: each of its bytes is within the range of every element type.
template <class T>
std::expected<std::vector<T>, std::string> unsigned_sequence(const json& v, std::string_view expected) {
    if (const auto* bytes = byte_array(v)) return std::vector<T>(bytes->begin(), bytes->end());
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // The limit comes from T itself, so the cast below loses nothing. The first element that
        // does not fit ends the reading, and its refusal names the element type.
        auto x = unsigned_in(e, std::numeric_limits<T>::max(), expected);
        if (!x) return std::unexpected(std::move(x.error()));
        out.push_back(static_cast<T>(*x));
    }
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_u8_sequence(const json& v, RepeatCursor) {
    return unsigned_sequence<std::uint8_t>(v, "u8");
}

std::expected<std::vector<std::uint64_t>, std::string> read_u64_sequence(const json& v, RepeatCursor) {
    return unsigned_sequence<std::uint64_t>(v, "u64");
}

std::expected<std::vector<std::string>, std::string> read_string_sequence(const json& v, RepeatCursor) {
    if (const auto* bytes = byte_array(v)) {
        // An empty byte array stands for [], which is a valid list of strings. Any other is
        // refused through its first byte, in the same words as the plain array it stands for:
        // bytes 7, 8 give "invalid type: integer `7`, expected a string".
        if (bytes->empty()) return std::vector<std::string>{};
        return std::unexpected(invalid_type(json(static_cast<std::uint64_t>(bytes->front())), "a string"));
    }
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Checks only that the value is a sequence; the elements are kept unread, and a compact byte array
// is expanded on the way.
std::expected<SharedJson, std::string> read_any_sequence(const json& v, RepeatCursor) {
    if (!json_is_array(v)) return std::unexpected(invalid_type(v, "a sequence"));
    return make_shared_json(v);
}

// Returns the position in `names` of a variant that carries no data. It may be written as the bare
// name or as an object with that name as its single key and null or {} as its value. A name that
// is not listed is refused before the payload is looked at.
std::expected<std::size_t, std::string> read_name_variant(const json& v, std::span<const std::string_view> names) {
    auto find = [&](std::string_view s) -> std::expected<std::size_t, std::string> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i].size() == s.size() && names[i] == s) return i;
        return std::unexpected(unknown_variant(s, names));
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        const auto it = v.begin();
        auto index = find(it.key());
        if (!index) return index;
        const json& payload = it.value();
        if (!(payload.is_null() || (payload.is_object() && payload.empty())))
            return std::unexpected(invalid_type(payload, "unit"));
        return index;
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

namespace {

// A position given for a name: an unsigned JSON integer below `count`.
std::optional<std::expected<std::size_t, std::string>> read_name_position(const json& v, std::size_t count) {
    // No value means "not a position", and the caller goes on to read a name; an error inside the
    // optional means a position that is out of range. With three names, 3 is refused as "invalid
    // value: integer `3`, expected variant index 0 <= i < 3".
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto position = v.get<std::uint64_t>();
    if (position >= count) return std::unexpected(invalid_value(v, "variant index 0 <= i < " + std::to_string(count)));
    return static_cast<std::size_t>(position);
}

}  // namespace

std::expected<std::size_t, std::string> read_name_variant(const json& v, std::span<const std::string_view> names,
                                                          NameIndex index) {
    if (index == NameIndex::names_or_index) {
        // A position, good or bad, settles the matter here; only other kinds of value fall through
        // to the reading by name.
        if (auto position = read_name_position(v, names.size())) return std::move(*position);
    }
    return read_name_variant(v, names);
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

// Built only when an unknown field is refused, so records that read well never pay for the list.
std::vector<std::string_view> field_names(const RecordShape& shape, const FieldVisitor& fields) {
    std::vector<std::string_view> names;
    names.reserve(shape.field_count);
    for (std::size_t i = 0; i < shape.field_count; ++i) names.push_back(fields.field_name(i));
    return names;
}

// Members are visited in the order the JSON object keeps them, which is by name and not as written
// in the text, so that order decides which of several faults is reported. `skipping` is a flag of
// its own because a member name may be empty, and an empty `skip` could not tell "none" from such
// a name.
std::expected<void, std::string> walk_object(const json& v, const RecordShape& shape, FieldVisitor& fields,
                                             RepeatCursor at, std::string_view skip, bool skipping) {
    std::vector<bool> seen(shape.field_count, false);
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
        const std::string& key = it.key();
        if (skipping && key == skip) continue;
        // The field count doubles as "not found", since real indexes lie below it.
        std::size_t index = shape.field_count;
        for (std::size_t i = 0; i < shape.field_count; ++i) {
            if (fields.field_name(i) == key) {
                index = i;
                break;
            }
        }
        if (index == shape.field_count) {
            if (!shape.refuse_unknown) continue;
            return std::unexpected(unknown_field(key, field_names(shape, fields)));
        }
        // Comes after the lookup, so an unknown member that is passed over may repeat freely,
        // while a known field is refused before its value is read.
        if (at.repeats(key)) return std::unexpected(duplicate_field(key));
        auto r = fields.read_field(index, it.value(), at.member(key));
        if (!r) return r;
        seen[index] = true;
    }
    // Runs once every member present has been read, so a bad value is reported before a missing
    // field. Missing ones are reported in the shape's own field order.
    for (std::size_t i = 0; i < shape.field_count; ++i)
        if (!seen[i] && fields.field_required(i)) return std::unexpected(missing_field(fields.field_name(i)));
    return {};
}

// Fields from elements first..end of an array.
std::expected<void, std::string> walk_elements(const json& v, std::size_t first, const RecordShape& shape,
                                               FieldVisitor& fields, RepeatCursor at) {
    // `first` must not exceed the length, or the subtraction wraps around; walk_variant turns
    // empty arrays away before passing 1. The tag is thus left out of the count: a tag and one
    // value give present = 1.
    const std::size_t present = json_array_size(v) - first;
    const std::size_t readable = std::min(present, shape.field_count);
    JsonElementSlot slot;
    for (std::size_t i = 0; i < readable; ++i) {
        // Fields are matched by position. The slot and the cursor both take the index in the whole
        // array, tag included, while the visitor takes the field's own index.
        auto r = fields.read_field(i, slot.at(v, first + i), at.element(first + i));
        if (!r) return r;
    }
    // Lengths are judged after the elements have been read, so a bad element is reported ahead of
    // a wrong count. When the count lies between min_elements and field_count, the trailing fields
    // pass without a read_field call.
    if (present < shape.min_elements) return std::unexpected(invalid_length(present, with_elements(shape)));
    if (present > shape.field_count) {
        if (shape.form == RecordForm::Struct)
            return std::unexpected(invalid_length(present, "fewer elements in array"));
        return std::unexpected(invalid_length(present, in_sequence(shape.field_count)));
    }
    return {};
}

}  // namespace

// A record may be written as an object or as an array of its fields in shape order; both forms end
// in the same visitor calls.
std::expected<void, std::string> walk_record(const json& v, const RecordShape& shape, FieldVisitor& fields,
                                             RepeatCursor at) {
    if (v.is_object()) return walk_object(v, shape, fields, at, {}, false);
    if (json_is_array(v)) return walk_elements(v, 0, shape, fields, at);
    return std::unexpected(invalid_type(v, struct_expected(shape)));
}

// Reads the fields of a variant whose tag read_variant_tag has already settled. The tag itself is
// passed over, as a member in an object or as element 0 in an array, and a repeated tag is not
// noticed here, so that call has to come first.
std::expected<void, std::string> walk_variant(const json& v, std::string_view tag, const RecordShape& shape,
                                              FieldVisitor& fields, RepeatCursor at) {
    if (v.is_object()) return walk_object(v, shape, fields, at, tag, true);
    if (json_is_array(v) && json_array_size(v) != 0) return walk_elements(v, 1, shape, fields, at);
    return std::unexpected(invalid_type(v, struct_expected(shape)));
}

// Returns the index of the variant that the tag names, looking at nothing else in the value. Every
// entry of `variants` is accepted, but a refusal lists only the first `listed` of them.
std::expected<std::size_t, std::string> read_variant_tag(const json& v, std::string_view tag,
                                                         std::string_view enum_name,
                                                         std::span<const std::string_view> variants,
                                                         RepeatCursor at, NameIndex index, std::size_t listed) {
    const json* tag_value = nullptr;
    // Declared outside the branches because tag_value may point into it, when the value is a
    // compact byte array, until the function returns.
    JsonElementSlot slot;
    if (v.is_object()) {
        const auto it = v.find(tag);
        if (it == v.end()) return std::unexpected(missing_field(tag));
        // The parsed object holds a single entry for the tag, so only the cursor can tell that the
        // text gave it twice.
        if (at.repeats(tag)) return std::unexpected(duplicate_field(tag));
        tag_value = &*it;
    } else if (json_is_array(v)) {
        if (json_array_size(v) == 0) return std::unexpected(missing_field(tag));
        tag_value = &slot.at(v, 0);
    } else {
        return std::unexpected(invalid_type(v, "internally tagged enum " + std::string(enum_name)));
    }
    if (index == NameIndex::names_or_index) {
        // The limit is the number of all variants, not just the listed ones, so a position can
        // select one that a refusal would not name.
        if (auto position = read_name_position(*tag_value, variants.size())) return std::move(*position);
    }
    if (!tag_value->is_string()) return std::unexpected(invalid_type(*tag_value, "variant identifier"));
    const std::string& name = tag_value->get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == name) return i;
    // The minimum keeps first() within the span when `listed` is larger than the number of
    // variants.
    return std::unexpected(unknown_variant(name, variants.first(std::min(listed, variants.size()))));
}

}  // namespace corv
