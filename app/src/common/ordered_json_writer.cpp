#include "common/ordered_json_writer.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu_features.hpp"
#include "common/number_text.hpp"
#include "common/record_text_writer.hpp"
#include "common/scoped_workers.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

const OrderNode& or_empty(const OrderNode* node) { return node != nullptr ? *node : OrderNode::empty(); }

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0.
std::size_t well_formed_utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    const auto remaining = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return i < remaining && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;  // no surrogates
    if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// True when none of the eight bytes at p needs an escape or is outside ASCII.
bool plain_ascii8(const unsigned char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
    return (w & highs) == 0 && !below_space && !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
}

// The text of each byte value followed by a comma ("7,", "42,", "255,"), padded to four bytes.
struct ByteText {
    char text[4];
    std::uint8_t length;
};

constexpr std::array<ByteText, 256> byte_texts() {
    std::array<ByteText, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        ByteText& t = table[v];
        unsigned n = 0;
        if (v >= 100) t.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) t.text[n++] = static_cast<char>('0' + v / 10 % 10);
        t.text[n++] = static_cast<char>('0' + v % 10);
        t.text[n++] = ',';
        t.length = static_cast<std::uint8_t>(n);
    }
    return table;
}

constexpr std::array<ByteText, 256> kByteTexts = byte_texts();

// A compact byte array (JsonReadOptions) is written as the array of its bytes. Masks and pixel
// buffers hold hundreds of thousands of them: each value's text and comma come from a table,
// copied four bytes at a time into room made once (and not cleared first). Masks are mostly 0s
// and 1s: eight single-digit values at a time are their digits interleaved with commas.
void append_byte_array(std::string& out, const json::binary_t& bytes) {
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + 2 + 4 * bytes.size(), [&](char* text, std::size_t) {
        char* p = text + start;
        *p++ = '[';
        const std::uint8_t* b = bytes.data();
        const std::size_t n = bytes.size();
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i nine = _mm_set1_epi8(9);
        const __m128i zero_digit = _mm_set1_epi8('0');
        const __m128i commas = _mm_set1_epi8(',');
        while (i + 8 <= n) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, nine), nine)) & 0xff) == 0xff) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(_mm_add_epi8(v, zero_digit), commas));
                p += 16;
                i += 8;
                continue;
            }
            for (const std::size_t end = i + 8; i < end; ++i) {
                std::memcpy(p, kByteTexts[b[i]].text, 4);
                p += kByteTexts[b[i]].length;
            }
        }
#endif
        for (; i < n; ++i) {
            std::memcpy(p, kByteTexts[b[i]].text, 4);
            p += kByteTexts[b[i]].length;
        }
        // The last comma, if any, becomes the closing bracket.
        if (n != 0) --p;
        *p++ = ']';
        return static_cast<std::size_t>(p - text);
    });
}

// A little more than the document writer's text of v when its texts need no escapes: a float is
// counted at its longest form (24 characters). Reserving it up front spares the buffer's
// doublings, whose last copy would otherwise hold the old and the new buffer together (three
// times the text at the peak).
std::size_t estimated_text_size(const json& v, const PrewrittenValue* prewritten = nullptr) {
    if (prewritten != nullptr && &v == prewritten->value) return prewritten->text_size;
    switch (v.type()) {
    case json::value_t::null: return 4;
    case json::value_t::boolean: return 5;
    case json::value_t::number_unsigned: return decimal_digits(v.get<std::uint64_t>());
    case json::value_t::number_integer: return 20;
    case json::value_t::number_float: return 24;
    case json::value_t::string: return v.get_ptr<const json::string_t*>()->size() + 2;
    case json::value_t::binary: return 2 + 4 * v.get_ptr<const json::binary_t*>()->size();
    case json::value_t::array: {
        const auto& a = *v.get_ptr<const json::array_t*>();
        std::size_t n = 2 + a.size();
        for (const json& e : a) n += estimated_text_size(e, prewritten);
        return n;
    }
    case json::value_t::object: {
        const auto& o = *v.get_ptr<const json::object_t*>();
        std::size_t n = 2 + o.size();
        for (const auto& [key, member] : o) n += key.size() + 3 + estimated_text_size(member, prewritten);
        return n;
    }
    case json::value_t::discarded: break;
    }
    return 0;
}

// True when none of the n bytes at p (4 <= n <= 8) needs an escape or is outside ASCII: the first
// four and the last four, which overlap for fewer than eight, are judged as one word.
bool plain_ascii_short(const unsigned char* p, std::size_t n) {
    unsigned char word[8];
    std::memcpy(word, p, 4);
    std::memcpy(word + 4, p + n - 4, 4);
    return plain_ascii8(word);
}

// True when the text needs no escape and holds no byte from 0x80 up: it is written as it stands.
// Names and short texts (a member name, an id) are judged a word at a time too, the last word
// overlapping the one before where the length is not a multiple of eight.
bool plain_text(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] < 0x20 || p[i] >= 0x80 || p[i] == '"' || p[i] == '\\') return false;
        return true;
    }
    if (n <= 8) return plain_ascii_short(p, n);
    for (std::size_t i = 0; i + 8 <= n; i += 8)
        if (!plain_ascii8(p + i)) return false;
    return n % 8 == 0 || plain_ascii8(p + n - 8);
}

// A member an object is written with as though it held it (encode_ordered_project_json_with_member).
struct AddedMember {
    std::string_view key;
    const json* value = nullptr;
};

// The document writer streams everything into one buffer; on any failure the caller drops it.
// The buffer is kept at its full length and written through a cursor, so that a member costs a
// few stores rather than a growth check per character; the length is cut to the cursor at the end.
class Encoder {
public:
    explicit Encoder(std::size_t expected_size, const PrewrittenValue* prewritten = nullptr)
        : prewritten_(prewritten) {
        // A few escaped characters fit in the slack without a doubling.
        extend(std::max<std::size_t>(128, expected_size + expected_size / 32));
    }

    // Continues an existing buffer.
    explicit Encoder(std::string&& buffer) : out_(std::move(buffer)), used_(out_.size()) {}

    bool write(const json& v, const OrderNode& t) {
        if (prewritten_ != nullptr && &v == prewritten_->value) {
            return through_string([&](std::string& out) { return prewritten_->write(out); });
        }
        switch (v.type()) {
        case json::value_t::null: put("null", 4); return true;
        case json::value_t::boolean:
            if (v.get<bool>()) put("true", 4);
            else put("false", 5);
            return true;
        case json::value_t::number_unsigned: {
            char* p = room(24);
            used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v.get<std::uint64_t>()).ptr - p);
            return true;
        }
        case json::value_t::number_integer: {
            char* p = room(24);
            used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v.get<std::int64_t>()).ptr - p);
            return true;
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) return false;
            put_float(d);
            return true;
        }
        case json::value_t::string: return put_text(*v.get_ptr<const json::string_t*>());
        case json::value_t::array: return write_array(*v.get_ptr<const json::array_t*>(), t);
        case json::value_t::object: return write_object(*v.get_ptr<const json::object_t*>(), t);
        case json::value_t::binary:
            return through_string([&](std::string& out) {
                append_byte_array(out, *v.get_ptr<const json::binary_t*>());
                return true;
            });
        case json::value_t::discarded: return false;
        }
        return false;
    }

    // An object written with `added` among its members.
    bool write_with_member(const json& v, const OrderNode& t, const AddedMember& added) {
        return v.is_object() && write_object(*v.get_ptr<const json::object_t*>(), t, &added);
    }

    std::string take() {
        out_.resize(used_);
        return std::move(out_);
    }

    void put_separator() { put(','); }

private:
    // Grows the buffer's length (never its text) to at least `size`, without clearing the new room.
    void extend(std::size_t size) {
        if (size > out_.capacity()) out_.reserve(std::max(size, 2 * out_.capacity()));
        out_.resize_and_overwrite(out_.capacity(), [](char*, std::size_t n) { return n; });
    }

    char* room(std::size_t n) {
        if (out_.size() - used_ < n) extend(used_ + n);
        return out_.data() + used_;
    }

    void put(char c) {
        *room(1) = c;
        ++used_;
    }

    void put(const char* text, std::size_t n) {
        std::memcpy(room(n), text, n);
        used_ += n;
    }

    // Writers that append to a string get the text so far as one, and the cursor moves to its end.
    template <class Append>
    bool through_string(Append&& append) {
        out_.resize(used_);
        const bool written = append(out_);
        used_ = out_.size();
        return written;
    }

    bool put_text(const std::string& s) {
        if (!plain_text(s)) return through_string([&](std::string& out) { return append_json_string(out, s); });
        char* p = room(s.size() + 2);
        *p = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        used_ += s.size() + 2;
        return true;
    }

    // A float's text depends on its bit pattern alone, and a layout repeats its rows' and columns'
    // coordinates: the texts of recent floats are remembered, once a value has written a few.
    void put_float(double d) {
        if (floats_written_ < kFloatsBeforeMemo) {
            ++floats_written_;
            char* p = room(kJsonDoubleTextRoom);
            used_ += write_json_double_text(p, d);
            return;
        }
        char scratch[kJsonDoubleTextRoom];
        const std::string_view text = float_memo_.text_of(d, scratch);
        put(text.data(), text.size());
    }

    bool write_array(const json::array_t& a, const OrderNode& t) {
        put('[');
        const bool ordered = t.is_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i != 0) put(',');
            if (!write(a[i], ordered ? or_empty(t.child_at(i)) : OrderNode::empty())) return false;
        }
        put(']');
        return true;
    }

    bool write_member(bool& first, std::string_view key, const json& v, const OrderNode& t) {
        if (plain_text(key)) {
            char* p = room(key.size() + 4);
            std::size_t n = 0;
            if (!first) p[n++] = ',';
            p[n++] = '"';
            std::memcpy(p + n, key.data(), key.size());
            n += key.size();
            p[n++] = '"';
            p[n++] = ':';
            used_ += n;
        } else {
            if (!first) put(',');
            if (!through_string([&](std::string& out) { return append_json_string(out, key); })) return false;
            put(':');
        }
        first = false;
        return write(v, t);
    }

    bool write_object(const json::object_t& o, const OrderNode& t, const AddedMember* added = nullptr) {
        put('{');
        bool first = true;
        // The added member takes the place of the object's own of its name, or is one member more.
        bool added_written = added == nullptr;
        const std::size_t members = o.size() + (added != nullptr && !o.contains(added->key) ? 1 : 0);
        std::size_t written = 0;
        const bool templated = t.is_object();
        if (templated) {
            // A key counts as remembered only with a child node, so the second pass writes
            // exactly the keys the first pass could not. A saved file mostly keeps the members
            // in the order the value holds them, so the member after the last one written is
            // tried before a search.
            auto next = o.begin();
            for (std::size_t i = 0; i < t.size(); ++i) {
                const OrderNode* child = t.child_at(i);
                if (child == nullptr) continue;
                const std::string& key = t.key_at(i);
                if (!added_written && key == added->key) {
                    if (!write_member(first, key, *added->value, *child)) return false;
                    added_written = true;
                    ++written;
                    continue;
                }
                const auto it = next != o.end() && next->first == key ? next : o.find(key);
                if (it == o.end()) continue;
                if (!write_member(first, it->first, it->second, *child)) return false;
                next = std::next(it);
                ++written;
            }
        }
        if (written != members) {
            // The rest in ascending order of their names, the added member among them.
            for (const auto& [key, value] : o) {
                if (templated && t.child(key) != nullptr) continue;
                if (!added_written && added->key <= key) {
                    added_written = true;
                    if (!write_member(first, added->key, *added->value, OrderNode::empty())) return false;
                    if (added->key == key) continue;
                }
                if (!write_member(first, key, value, OrderNode::empty())) return false;
            }
            if (!added_written && !write_member(first, added->key, *added->value, OrderNode::empty())) return false;
        }
        put('}');
        return true;
    }

    static constexpr std::size_t kFloatsBeforeMemo = 64;

    std::string out_;
    std::size_t used_ = 0;  // the written part of out_
    const PrewrittenValue* prewritten_ = nullptr;
    std::size_t floats_written_ = 0;
    JsonDoubleTextMemo float_memo_;
};

// The length the encoder above gives a value written without an order template; false where it
// would fail. Scalars go through the encoder's own writers into `scratch`, except texts that need
// no escape (their length is known) and floats met just before (a stone's home is its centre, and a
// layout repeats its rows' and columns' coordinates), whose lengths are remembered by bit pattern.
struct SizeCounter {
    std::string scratch;
    const json* known = nullptr;  // counted as known_size
    std::uint64_t known_size = 0;
    // Numbers counted at the most their kind can take instead of written (an upper bound of the
    // length; a finite double's text is at most 24 bytes, an integer's 20).
    bool bound_numbers = false;
    std::array<std::uint64_t, 256> float_bits{};
    std::array<std::uint8_t, 256> float_length{};  // 0: nothing remembered in the slot

    bool add_text(const std::string& text, std::uint64_t& size) {
        if (plain_text(text)) {
            size += text.size() + 2;
            return true;
        }
        scratch.clear();
        if (!append_json_string(scratch, text)) return false;
        size += scratch.size();
        return true;
    }

    void add_float(double d, std::uint64_t& size) {
        const std::uint64_t pattern = std::bit_cast<std::uint64_t>(d);
        const std::size_t slot = static_cast<std::size_t>((pattern * 0x9E3779B97F4A7C15u) >> 56);
        if (float_length[slot] != 0 && float_bits[slot] == pattern) {
            size += float_length[slot];
            return;
        }
        scratch.clear();
        append_json_double_text(scratch, d);
        size += scratch.size();
        float_bits[slot] = pattern;
        float_length[slot] = static_cast<std::uint8_t>(scratch.size());
    }
};

bool add_encoded_size(const json& v, SizeCounter& counter, std::uint64_t& size) {
    if (&v == counter.known) {
        size += counter.known_size;
        return true;
    }
    std::string& scratch = counter.scratch;
    switch (v.type()) {
    case json::value_t::null: size += 4; return true;
    case json::value_t::boolean: size += v.get<bool>() ? 4 : 5; return true;
    case json::value_t::number_unsigned:
        // An integer is written as its plain decimal: its digits are counted, not written.
        size += counter.bound_numbers ? 20 : decimal_digits(v.get<std::uint64_t>());
        return true;
    case json::value_t::number_integer: {
        if (counter.bound_numbers) {
            size += 20;
            return true;
        }
        const std::int64_t i = v.get<std::int64_t>();
        const std::uint64_t magnitude = i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        size += (i < 0 ? 1 : 0) + decimal_digits(magnitude);
        return true;
    }
    case json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return false;
        if (counter.bound_numbers) {
            size += 24;
            return true;
        }
        counter.add_float(d, size);
        return true;
    }
    case json::value_t::string: return counter.add_text(*v.get_ptr<const json::string_t*>(), size);
    case json::value_t::array: {
        const auto& a = *v.get_ptr<const json::array_t*>();
        size += 2 + (a.empty() ? 0 : a.size() - 1);
        for (const json& e : a) {
            if (!add_encoded_size(e, counter, size)) return false;
        }
        return true;
    }
    case json::value_t::object: {
        const auto& o = *v.get_ptr<const json::object_t*>();
        size += 2 + (o.empty() ? 0 : o.size() - 1);
        for (const auto& [key, member] : o) {
            if (!counter.add_text(key, size)) return false;
            size += 1;
            if (!add_encoded_size(member, counter, size)) return false;
        }
        return true;
    }
    case json::value_t::binary:
        scratch.clear();
        append_byte_array(scratch, *v.get_ptr<const json::binary_t*>());
        size += scratch.size();
        return true;
    case json::value_t::discarded: return false;
    }
    return false;
}

using Rendered = std::expected<std::string, std::string>;

Rendered render(const json& v, const OrderNode& t);

Rendered render_scalar_failure() { return std::unexpected(std::string("Native JSON encoding")); }

Rendered render_member(const std::string& key, const json& v, const OrderNode& t) {
    std::string text;
    if (!append_json_string(text, key)) return std::unexpected(std::string("Native key encoding"));
    auto value_text = render(v, t);
    if (!value_text) return value_text;
    text.push_back(':');
    text += *value_text;
    return text;
}

std::string join(char open, const std::vector<std::string>& parts, char close) {
    std::size_t size = 2 + (parts.empty() ? 0 : parts.size() - 1);
    for (const auto& p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    out.push_back(open);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out.push_back(',');
        out += parts[i];
    }
    out.push_back(close);
    return out;
}

Rendered render_object(const json::object_t& o, const OrderNode& t) {
    std::vector<std::string> parts;
    parts.reserve(o.size());
    if (t.is_object()) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            const std::string& key = t.key_at(i);
            const OrderNode* child = order_tree_get(t, std::span<const std::string>(&key, 1));
            if (child == nullptr) continue;
            const auto it = o.find(key);
            if (it == o.end()) continue;
            auto part = render_member(it->first, it->second, *child);
            if (!part) return part;
            parts.push_back(std::move(*part));
        }
    }
    for (const auto& [key, value] : o) {
        if (t.is_object() && t.child(key) != nullptr) continue;
        auto part = render_member(key, value, OrderNode::empty());
        if (!part) return part;
        parts.push_back(std::move(*part));
    }
    return join('{', parts, '}');
}

Rendered render_array(const json::array_t& a, const OrderNode& t) {
    std::vector<std::string> parts;
    parts.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const OrderNode* child = nullptr;
        if (t.is_array() && i < t.size()) {
            const std::string segment = std::to_string(i);
            child = order_tree_get(t, std::span<const std::string>(&segment, 1));
        }
        auto part = render(a[i], or_empty(child));
        if (!part) return part;
        parts.push_back(std::move(*part));
    }
    return join('[', parts, ']');
}

Rendered render(const json& v, const OrderNode& t) {
    std::string text;
    switch (v.type()) {
    case json::value_t::null: return std::string("null");
    case json::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned:
        append_ecmascript_number_text(text, static_cast<double>(v.get<std::uint64_t>()));
        return text;
    case json::value_t::number_integer:
        append_ecmascript_number_text(text, static_cast<double>(v.get<std::int64_t>()));
        return text;
    case json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return render_scalar_failure();
        append_ecmascript_number_text(text, d);
        return text;
    }
    case json::value_t::string:
        if (!append_json_string(text, *v.get_ptr<const json::string_t*>())) return render_scalar_failure();
        return text;
    case json::value_t::array: return render_array(*v.get_ptr<const json::array_t*>(), t);
    case json::value_t::object: return render_object(*v.get_ptr<const json::object_t*>(), t);
    case json::value_t::binary: append_byte_array(text, *v.get_ptr<const json::binary_t*>()); return text;
    case json::value_t::discarded: return render_scalar_failure();
    }
    return render_scalar_failure();
}

}  // namespace

namespace {

// The bytes an escape adds to its byte: one for a quote, a backslash and the five short forms,
// five for the other bytes below 0x20 (\u00xx); none for every other byte.
constexpr std::array<std::uint8_t, 256> escape_extras() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned c = 0; c < 0x20; ++c) table[c] = 5;
    for (unsigned c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[c] = 1;
    return table;
}

constexpr std::array<std::uint8_t, 256> kEscapeExtras = escape_extras();

// The escape of c (a quote, a backslash or a byte below 0x20) written at w; returns the end.
char* write_escape(char* w, unsigned char c) {
    w[0] = '\\';
    switch (c) {
    case '"': w[1] = '"'; return w + 2;
    case '\\': w[1] = '\\'; return w + 2;
    case 0x08: w[1] = 'b'; return w + 2;
    case 0x09: w[1] = 't'; return w + 2;
    case 0x0a: w[1] = 'n'; return w + 2;
    case 0x0c: w[1] = 'f'; return w + 2;
    case 0x0d: w[1] = 'r'; return w + 2;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        std::memcpy(w + 1, u, 5);
        return w + 6;
    }
    }
}

// The character at q written at w and w moved past it: a whole UTF-8 sequence from 0x80 up, an
// escape, or the byte itself. Answers where the text goes on, or nullptr for a sequence that is not
// well formed or a text that would not end by `limit`: the room was laid out from escape counts
// handed in, and a count too low must not have the text written past it. Every store is the
// character's own, so the room is judged exactly. The wide and the portable writers both end their
// runs here.
inline const unsigned char* write_one_character(char*& w, const char* limit, const unsigned char* q,
                                                const unsigned char* end) {
    const unsigned char c = *q;
    const auto room = static_cast<std::size_t>(limit - w);
    if (c >= 0x80) {
        const std::size_t n = well_formed_utf8_length(q, end);
        if (n == 0 || n > room) return nullptr;
        std::memcpy(w, q, n);
        w += n;
        return q + n;
    }
    if (std::size_t{1} + kEscapeExtras[c] > room) return nullptr;
    if (kEscapeExtras[c] != 0) {
        w = write_escape(w, c);
    } else {
        *w++ = static_cast<char>(c);
    }
    return q + 1;
}

#if defined(__SSE2__)
constexpr std::size_t kTextBlock = 16;

// Bit i set where byte i of the sixteen at p is a quote, a backslash, below 0x20 or from 0x80 up
// (the signed comparison puts those below 0x20 too).
unsigned special_bytes16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
}
#endif

#if defined(__x86_64__)
// For eight bytes whose only specials are quotes and backslashes, at the bits of m: shuffle[m]
// moves each byte to its place with a hole before each special (a zero, from the 0x80 index), and
// backslashes[m] holds the backslash that fills each hole.
struct EscapeShuffles {
    alignas(16) unsigned char shuffle[256][16];
    alignas(16) unsigned char backslashes[256][16];
};

constexpr EscapeShuffles escape_shuffles() {
    EscapeShuffles tables{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned j = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (((m >> i) & 1) != 0) {
                tables.shuffle[m][j] = 0x80;
                tables.backslashes[m][j] = '\\';
                ++j;
            }
            tables.shuffle[m][j++] = static_cast<unsigned char>(i);
        }
        for (; j < 16; ++j) tables.shuffle[m][j] = 0x80;
    }
    return tables;
}

constexpr EscapeShuffles kEscapeShuffles = escape_shuffles();

// The room a step of write_escaped_wide may store into: the last of its four sixteen-byte stores
// starts at most 48 bytes on, where the three eights before it each had a backslash before every byte.
constexpr std::ptrdiff_t kWideStepStores = 64;

// The bytes the escapes of the n bytes at p add: one for each quote and backslash, counted
// thirty-two bytes at a time, and the table's for each byte below 0x20.
__attribute__((target("avx2,popcnt"))) std::size_t escape_extras_wide(const unsigned char* p,
                                                                      const unsigned char* end) {
    std::size_t extra = 0;
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    const __m256i minus_one = _mm256_set1_epi8(-1);
    for (; end - p >= 32; p += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const auto marked = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash))));
        extra += static_cast<std::size_t>(std::popcount(marked));
        // Below 0x20 and not from 0x80 up, which the signed comparison takes as well.
        auto low = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpgt_epi8(space, v), _mm256_cmpgt_epi8(v, minus_one))));
        for (; low != 0; low &= low - 1) extra += kEscapeExtras[p[std::countr_zero(low)]];
    }
    for (; p < end; ++p) extra += kEscapeExtras[*p];
    return extra;
}

// The eight bytes of v (the low half) written at w with a backslash before each byte of m; the
// store writes sixteen bytes, of which the text takes 8 + popcount(m).
__attribute__((target("avx2,popcnt"), always_inline)) inline char* write_escaped_eight(char* w, __m128i v,
                                                                                      unsigned m) {
    const __m128i placed = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kEscapeShuffles.shuffle[m])));
    const __m128i filled =
        _mm_or_si128(placed, _mm_load_si128(reinterpret_cast<const __m128i*>(kEscapeShuffles.backslashes[m])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), filled);
    return w + 8 + std::popcount(m);
}

// The text from q to end written escaped at w, with nothing stored past the text's end (pieces
// of one text are written side by side) nor past `limit`; returns the text's end, or nullptr where
// it is not UTF-8 or would not end by `limit`.
// Thirty-two bytes whose specials are quotes and backslashes only go in one step while sixteen
// bytes or more follow them, whose text takes the stores' last bytes past the step's; a step
// holding a byte below 0x20 or from 0x80 up, and the last bytes, go byte by byte, sixteen at a
// time (a sequence may end past them, within the text).
__attribute__((target("avx2,popcnt"))) char* write_escaped_wide(char* w, const char* limit, const unsigned char* q,
                                                                const unsigned char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    while (q < end) {
        if (end - q >= 48 && limit - w >= kWideStepStores) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, v)) == 0) {
                const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                    _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash))));
                const __m128i low = _mm256_castsi256_si128(v);
                const __m128i high = _mm256_extracti128_si256(v, 1);
                w = write_escaped_eight(w, low, m & 0xff);
                w = write_escaped_eight(w, _mm_srli_si128(low, 8), (m >> 8) & 0xff);
                w = write_escaped_eight(w, high, (m >> 16) & 0xff);
                w = write_escaped_eight(w, _mm_srli_si128(high, 8), m >> 24);
                q += 32;
                continue;
            }
        }
        const unsigned char* const stop = end - q >= 16 ? q + 16 : end;
        while (q < stop) {
            q = write_one_character(w, limit, q, end);
            if (q == nullptr) return nullptr;
        }
    }
    return w;
}
#endif

std::size_t escape_extras_portable(const unsigned char* p, const unsigned char* end) {
    std::size_t extra = 0;
#if defined(__SSE2__)
    for (; end - p >= static_cast<std::ptrdiff_t>(kTextBlock); p += kTextBlock) {
        for (unsigned m = special_bytes16(p); m != 0; m &= m - 1) extra += kEscapeExtras[p[std::countr_zero(m)]];
    }
#endif
    for (; p < end; ++p) extra += kEscapeExtras[*p];
    return extra;
}

// The portable form of write_escaped_wide: sixteen bytes a step up to the next byte that needs a
// look (the sixteen bytes stored are within the text of the sixteen read).
char* write_escaped_portable(char* w, const char* limit, const unsigned char* q, const unsigned char* end) {
    while (q < end) {
#if defined(__SSE2__)
        if (end - q >= static_cast<std::ptrdiff_t>(kTextBlock) && limit - w >= static_cast<std::ptrdiff_t>(kTextBlock)) {
            const unsigned m = special_bytes16(q);
            std::memcpy(w, q, kTextBlock);
            if (m == 0) {
                q += kTextBlock;
                w += kTextBlock;
                continue;
            }
            const auto plain = static_cast<std::size_t>(std::countr_zero(m));
            q += plain;
            w += plain;
        }
#endif
        q = write_one_character(w, limit, q, end);
        if (q == nullptr) return nullptr;
    }
    return w;
}

// A long text is counted and written in pieces of about this many bytes.
constexpr std::size_t kTextPiece = std::size_t{1} << 18;

// The texts of `parts` taken as one text: where each part starts in it, and the bytes at a place.
// A text of one part, every short text the document writer escapes, asks the heap for nothing.
class JoinedParts {
public:
    explicit JoinedParts(std::span<const std::string_view> parts) : parts_(parts) {
        if (parts.size() + 1 > one_.size()) many_.resize(parts.size() + 1);
        at_ = many_.empty() ? std::span<std::size_t>(one_.data(), parts.size() + 1) : std::span<std::size_t>(many_);
        std::size_t n = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            at_[i] = n;
            n += parts[i].size();
        }
        at_[parts.size()] = n;
    }
    JoinedParts(const JoinedParts&) = delete;
    JoinedParts& operator=(const JoinedParts&) = delete;

    std::size_t size() const { return at_.back(); }

    // The part holding the joined text's byte at `place` (below size()): the last part starting at
    // or before it, which an empty part never is.
    std::size_t part_holding(std::size_t place) const {
        return static_cast<std::size_t>(std::upper_bound(at_.begin(), at_.end(), place) - at_.begin()) - 1;
    }

    // Where piece k of the text cut into pieces of kTextPiece bytes starts: at the nominal place,
    // moved on to the next byte that is no UTF-8 continuation byte, but not past the end of the
    // part holding that place. A well-formed part is a run of sequences each starting at such a
    // byte, so the pieces are runs of whole sequences, and a part that is not well formed has a
    // piece that is not either. The first piece starts at the text's first byte whatever it is:
    // continuation bytes heading the text would otherwise belong to no piece, neither written nor
    // refused.
    std::size_t piece_start(std::size_t k) const {
        if (k == 0) return 0;
        std::size_t place = std::min(size(), k * kTextPiece);
        if (place == size()) return place;
        const std::size_t part = part_holding(place);
        const auto* bytes = reinterpret_cast<const unsigned char*>(parts_[part].data()) - at_[part];
        while (place < at_[part + 1] && (bytes[place] & 0xc0) == 0x80) ++place;
        return place;
    }

    // Calls each(first, end) for the bytes from `from` to `to` of the joined text, part by part, and
    // stops at the first that answers false.
    template <class Each>
    bool each_run(std::size_t from, std::size_t to, Each&& each) const {
        if (from >= to) return true;
        for (std::size_t part = part_holding(from); from < to; ++part) {
            const std::size_t end = std::min(to, at_[part + 1]);
            if (end == from) continue;
            const auto* first = reinterpret_cast<const unsigned char*>(parts_[part].data()) + (from - at_[part]);
            if (!each(first, first + (end - from))) return false;
            from = end;
        }
        return true;
    }

private:
    std::span<const std::string_view> parts_;
    std::array<std::size_t, 2> one_{};
    std::vector<std::size_t> many_;
    std::span<std::size_t> at_;  // where each part starts, and the text's length last
};

}  // namespace

bool json_text_kernel_available(JsonTextKernel kernel) {
    if (kernel == JsonTextKernel::portable) return true;
#if defined(__x86_64__)
    return cpu_has_avx2();
#else
    return false;
#endif
}

namespace {

// A document's text inside a reply is megabytes of short runs between quotes: its length with the
// escapes is counted first, and the text is then written through a cursor into room made once,
// rather than appended run by run. A text of several pieces is counted and written piece by piece
// by workers, each piece's text at the place the counts before it give. Each part is judged as a
// text of its own (a part is written from its own first byte to its own end). Where the parts'
// escapes are given (`escapes`, one for each part), nothing is counted: the pieces are runs of
// whole parts, each at the place the given counts before it give.
bool write_json_string_of_parts(std::string& out, std::span<const std::string_view> parts,
                                std::span<const std::size_t> escapes, JsonTextKernel kernel) {
    const JoinedParts joined(parts);
    const std::size_t n = joined.size();
#if defined(__x86_64__)
    const bool wide = kernel == JsonTextKernel::wide && cpu_has_avx2();
#else
    (void)kernel;
    constexpr bool wide = false;
#endif
    const auto count_extras = [&](std::size_t from, std::size_t to) {
        std::size_t extra = 0;
        joined.each_run(from, to, [&](const unsigned char* first, const unsigned char* end) {
#if defined(__x86_64__)
            if (wide) {
                extra += escape_extras_wide(first, end);
                return true;
            }
#endif
            extra += escape_extras_portable(first, end);
            return true;
        });
        return extra;
    };
    // The piece's text at w, or nullptr; a sequence is judged against its part's end, and the text
    // against the end of the room the counts gave it (`limit`).
    const auto write_piece = [&](char* w, const char* limit, std::size_t from, std::size_t to) -> char* {
        const bool written = joined.each_run(from, to, [&](const unsigned char* first, const unsigned char* end) {
#if defined(__x86_64__)
            if (wide) {
                w = write_escaped_wide(w, limit, first, end);
                return w != nullptr;
            }
#endif
            w = write_escaped_portable(w, limit, first, end);
            return w != nullptr;
        });
        return written ? w : nullptr;
    };
    bool given = escapes.size() == parts.size() && !parts.empty();
    // The pieces, given the counts: runs of whole parts of about kTextPiece bytes or more. A text
    // of one piece is counted and written on this thread as any other.
    std::vector<std::size_t> from;
    std::vector<std::size_t> at;
    std::size_t given_extra = 0;
    if (given) {
        from.push_back(0);
        at.push_back(0);
        std::size_t text_at = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            text_at += parts[i].size();
            given_extra += escapes[i];
            if (text_at - from.back() >= kTextPiece || i + 1 == parts.size()) {
                from.push_back(text_at);
                at.push_back(text_at + given_extra);
            }
        }
        if (item_workers(from.size() - 1, 2) <= 1) {
            given = false;
            from.clear();
            at.clear();
        }
    }
    const std::size_t pieces = given ? from.size() - 1 : n / kTextPiece + (n % kTextPiece != 0 ? 1 : 0);
    const std::size_t workers = item_workers(pieces, 2);
    // at[k]: where piece k's text starts after the opening quote; at[pieces]: the text's length.
    std::size_t extra = 0;
    if (given) {
        extra = given_extra;
    } else if (workers > 1) {
        from.resize(pieces + 1);
        for (std::size_t k = 0; k <= pieces; ++k) from[k] = joined.piece_start(k);
        at.resize(pieces + 1);
        FreeBlocks blocks(pieces, 1);
        run_on_workers_and_here(workers, [&] {
            for (ItemRange piece; blocks.take(piece);)
                at[piece.begin + 1] = count_extras(from[piece.begin], from[piece.begin + 1]);
        });
        at[0] = 0;
        for (std::size_t k = 0; k < pieces; ++k) at[k + 1] += at[k] + (from[k + 1] - from[k]);
        extra = at[pieces] - n;
    } else {
        extra = count_extras(0, n);
    }

    const std::size_t start = out.size();
    const std::size_t length = n + extra + 2;
    const std::size_t room = start + length;
    if (room > out.capacity()) out.reserve(std::max(room, 2 * out.capacity()));
    bool valid = true;
    out.resize_and_overwrite(room, [&](char* text, std::size_t) -> std::size_t {
        char* const opened = text + start;
        *opened = '"';
        if (workers <= 1) {
            char* const w = write_piece(opened + 1, opened + 1 + n + extra, 0, n);
            if (w == nullptr) {
                valid = false;
                return start;
            }
            *w = '"';
            return static_cast<std::size_t>(w + 1 - text);
        }
        std::atomic<bool> broken{false};
        const auto write_pieces = [&](ItemRange range) {
            for (std::size_t k = range.begin; k < range.end; ++k) {
                char* const slot_end = opened + 1 + at[k + 1];
                if (write_piece(opened + 1 + at[k], slot_end, from[k], from[k + 1]) != slot_end)
                    broken.store(true, std::memory_order_relaxed);
            }
        };
        FreeBlocks blocks(pieces, 1);
        try {
            run_on_workers_and_here(workers, [&] {
                for (ItemRange piece; blocks.take(piece);) write_pieces(piece);
            });
        } catch (...) {
            // A worker that could not start (the writes themselves do not throw): nothing may leave
            // this callback, which would drop the text before the string. Every piece goes to its
            // own place, so writing them all here again gives the same bytes.
            write_pieces(ItemRange{0, pieces});
        }
        if (broken.load(std::memory_order_relaxed)) {
            valid = false;
            return start;
        }
        opened[1 + at[pieces]] = '"';
        return room;
    });
    return valid;
}

}  // namespace

std::size_t json_string_escape_bytes(std::string_view s) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__x86_64__)
    if (cpu_has_avx2()) return escape_extras_wide(begin, begin + s.size());
#endif
    return escape_extras_portable(begin, begin + s.size());
}

bool append_json_string_of_parts(std::string& out, std::span<const std::string_view> parts, JsonTextKernel kernel) {
    return write_json_string_of_parts(out, parts, {}, kernel);
}

bool append_json_string_of_parts(std::string& out, std::span<const std::string_view> parts) {
    return write_json_string_of_parts(out, parts, {}, JsonTextKernel::wide);
}

bool append_json_string_of_parts(std::string& out, std::span<const std::string_view> parts,
                                 std::span<const std::size_t> escapes, JsonTextKernel kernel) {
    return write_json_string_of_parts(out, parts, escapes, kernel);
}

bool append_json_string(std::string& out, std::string_view s, JsonTextKernel kernel) {
    return write_json_string_of_parts(out, std::span<const std::string_view>(&s, 1), {}, kernel);
}

bool append_json_string(std::string& out, std::string_view s) {
    return append_json_string(out, s, JsonTextKernel::wide);
}

std::expected<std::string, std::string> encode_ordered_project_json(const nlohmann::json& value,
                                                                    const OrderNode* template_node) {
    Encoder encoder(estimated_text_size(value));
    if (!encoder.write(value, or_empty(template_node))) {
        return std::unexpected(std::string("Native ordered project encoding failed"));
    }
    return encoder.take();
}

std::expected<std::uint64_t, std::string> ordered_project_json_size(const nlohmann::json& value) {
    SizeCounter counter;
    std::uint64_t size = 0;
    if (!add_encoded_size(value, counter, size)) return std::unexpected(std::string("Native ordered project encoding failed"));
    return size;
}

std::expected<std::uint64_t, std::string> ordered_project_json_size(const nlohmann::json& value,
                                                                    const nlohmann::json* known,
                                                                    std::uint64_t known_size) {
    SizeCounter counter;
    counter.known = known;
    counter.known_size = known_size;
    std::uint64_t size = 0;
    if (!add_encoded_size(value, counter, size)) return std::unexpected(std::string("Native ordered project encoding failed"));
    return size;
}

std::expected<bool, std::string> ordered_project_json_fits(const nlohmann::json& value, std::uint64_t limit) {
    SizeCounter counter;
    counter.bound_numbers = true;
    std::uint64_t bound = 0;
    if (!add_encoded_size(value, counter, bound)) return std::unexpected(std::string("Native ordered project encoding failed"));
    if (bound <= limit) return true;
    auto size = ordered_project_json_size(value);
    if (!size) return std::unexpected(std::move(size.error()));
    return *size <= limit;
}

bool append_ordered_project_json(std::string& out, const nlohmann::json& value, const OrderNode* template_node) {
    Encoder encoder(std::move(out));
    const bool written = encoder.write(value, or_empty(template_node));
    out = encoder.take();
    return written;
}

bool append_ordered_project_json_items(std::string& out, std::span<const nlohmann::json> items,
                                       std::span<const OrderNodePtr> orders) {
    Encoder encoder(std::move(out));
    bool written = true;
    for (std::size_t i = 0; i < items.size() && written; ++i) {
        if (i != 0) encoder.put_separator();
        written = encoder.write(items[i], or_empty(i < orders.size() ? orders[i].get() : nullptr));
    }
    out = encoder.take();
    return written;
}

std::expected<std::string, std::string> encode_ordered_project_json(const nlohmann::json& value,
                                                                    const OrderNode* template_node,
                                                                    const PrewrittenValue& prewritten) {
    const PrewrittenValue* hook = prewritten.value != nullptr && prewritten.write ? &prewritten : nullptr;
    Encoder encoder(estimated_text_size(value, hook), hook);
    if (!encoder.write(value, or_empty(template_node))) {
        return std::unexpected(std::string("Native ordered project encoding failed"));
    }
    return encoder.take();
}

std::expected<std::string, std::string> encode_ordered_project_json_with_member(const nlohmann::json& object,
                                                                                const OrderNode* template_node,
                                                                                std::string_view key,
                                                                                const nlohmann::json& member) {
    const AddedMember added{key, &member};
    Encoder encoder(estimated_text_size(object) + key.size() + 4 + estimated_text_size(member));
    if (!encoder.write_with_member(object, or_empty(template_node), added)) {
        return std::unexpected(std::string("Native ordered project encoding failed"));
    }
    return encoder.take();
}

std::string reply_json_text(const nlohmann::json& value) {
    auto text = encode_ordered_project_json(value, nullptr);
    if (text) return std::move(*text);
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_array_of_parts(std::string& out, std::span<const std::string_view> parts) {
    if (parts.size() < 2 * kArrayPartsPerCopy) {
        out.push_back('[');
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k != 0) out.push_back(',');
            out += parts[k];
        }
        out.push_back(']');
        return;
    }
    // at[k]: where part k starts after the opening bracket; at[count]: the text's length.
    std::vector<std::size_t> at(parts.size() + 1);
    std::size_t length = 1;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        at[k] = length;
        length += parts[k].size() + 1;
    }
    at[parts.size()] = length;
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + length, [&](char* text, std::size_t size) {
        char* array = text + start;
        array[0] = '[';
        const auto copy_parts = [&](ItemRange range) {
            for (std::size_t k = range.begin; k < range.end; ++k) {
                std::memcpy(array + at[k], parts[k].data(), parts[k].size());
                array[at[k + 1] - 1] = k + 1 < parts.size() ? ',' : ']';
            }
        };
        FreeBlocks blocks(parts.size(), kArrayPartsPerCopy);
        try {
            run_on_workers_and_here(item_workers(parts.size(), kArrayPartsPerCopy), [&] {
                for (ItemRange range; blocks.take(range);) copy_parts(range);
            });
        } catch (...) {
            // A worker that could not start (the copies themselves do not throw): nothing may leave
            // this callback, which would drop the text written before the array. Every part goes to
            // its own place, so copying them all here again gives the same bytes.
            copy_parts(ItemRange{0, parts.size()});
        }
        return size;
    });
}

namespace {

// append_ordered_project_json_items(out, items, {}): the items' texts joined by ",". Items of one
// shape, such as the stones of a layout, are written as records of one item's names, whose texts
// are made once; any other item goes through the document writer. `records` is kept by a caller
// that writes several parts: a writer that takes a part's first item writes the part (its float
// texts remembered from the parts before), else one is made of that item's names.
bool append_items_as_records(std::string& out, std::span<const json> items, std::optional<RecordTextWriter>& records) {
    if (items.empty()) return true;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.push_back(',');
        if (records && records->holds() && records->append(out, items[i])) continue;
        if (i == 0) {
            records.emplace(items.front());
            if (records->holds() && records->append(out, items[i])) continue;
        }
        if (!append_ordered_project_json(out, items[i], nullptr)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> encode_with_array_in_ranges(const nlohmann::json& value, const nlohmann::json* slot,
                                                       const nlohmann::json& array) {
    const auto* items = array.get_ptr<const json::array_t*>();
    if (items == nullptr) return std::nullopt;
    const std::size_t n = items->size();
    const std::size_t workers = item_workers(n, kArrayElementsPerWriter);
    // Each worker (and the calling thread beside them) takes the next chunk nobody has taken, rather
    // than a fixed range: on a shared machine one worker's processor may run at half the speed of
    // another's, and the text would wait for the slowest range.
    FreeBlocks chunks(n, workers > 1 ? kArrayElementsPerChunk : n);
    std::vector<std::string> parts(chunks.count());
    std::atomic<bool> refused{false};
    run_on_workers_and_here(workers, [&] {
        // One writer for every chunk the taker takes: its names are judged once, and its floats'
        // texts remembered across them (a layout's rows repeat their columns' coordinates).
        std::optional<RecordTextWriter> records;
        for (ItemRange chunk; !refused.load(std::memory_order_relaxed) && chunks.take(chunk);) {
            // Written in a string of the taker's own and moved to its place once: the parts lie side
            // by side, and a record's text moves its string's length, which would have the takers
            // of neighbouring parts hand one cache line back and forth at every record.
            std::string text;
            const std::span<const json> part(items->data() + chunk.begin, chunk.end - chunk.begin);
            text.reserve(estimated_text_size(part.front()) * part.size());
            if (!append_items_as_records(text, part, records)) refused.store(true, std::memory_order_relaxed);
            parts[chunks.index_of(chunk)] = std::move(text);
        }
    });
    if (refused.load(std::memory_order_relaxed)) return std::nullopt;
    std::size_t size = 2 + (parts.empty() ? 0 : parts.size() - 1);
    for (const std::string& part : parts) size += part.size();
    PrewrittenValue written{slot, size, [&](std::string& out) {
                                const std::vector<std::string_view> views(parts.begin(), parts.end());
                                append_array_of_parts(out, views);
                                return true;
                            }};
    auto text = encode_ordered_project_json(value, nullptr, written);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::expected<std::string, std::string> render_ordered_json_value(const nlohmann::json& value,
                                                                   const OrderNode* template_node) {
    return render(value, or_empty(template_node));
}

namespace {

// A text the writer writes: every byte from 0x80 up begins a well-formed UTF-8 sequence.
bool writable_text(std::string_view s) {
    if (plain_text(s)) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    while (p < end) {
        while (end - p >= 8 && plain_ascii8(p)) p += 8;
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = well_formed_utf8_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

enum class FlatRecord { writable, refused, other };

// A value the writer writes as one token (null, a boolean, a number, a text): its text reads back as
// a leaf. Nothing for arrays, objects and byte arrays.
std::optional<bool> writable_scalar(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return true;
    case json::value_t::number_float: return std::isfinite(value.get<double>());
    case json::value_t::string: return writable_text(*value.get_ptr<const json::string_t*>());
    case json::value_t::discarded: return false;
    default: return std::nullopt;
    }
}

// An object whose members are all scalars (a stone record), judged as the writer would judge it;
// `other` for any value of another shape.
FlatRecord flat_record(const json& value) {
    if (!value.is_object()) return FlatRecord::other;
    bool writable = true;
    for (const auto& [key, member] : *value.get_ptr<const json::object_t*>()) {
        switch (member.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_unsigned:
        case json::value_t::number_integer: break;
        case json::value_t::number_float: writable = writable && std::isfinite(member.get<double>()); break;
        case json::value_t::string: writable = writable && writable_text(*member.get_ptr<const json::string_t*>()); break;
        case json::value_t::discarded: writable = false; break;
        default: return FlatRecord::other;
        }
        writable = writable && writable_text(key);
    }
    return writable ? FlatRecord::writable : FlatRecord::refused;
}

}  // namespace

std::expected<OrderNodePtr, std::string> order_node_of_value(const nlohmann::json& value,
                                                             std::string_view encode_failure) {
    // The text of a scalar reads back as a leaf, and that of an object of scalars as its keys in
    // ascending byte order, each a leaf: both are built here directly.
    if (const auto scalar = writable_scalar(value)) {
        if (!*scalar) return std::unexpected(std::string(encode_failure));
        return std::make_shared<OrderNode>();
    }
    switch (flat_record(value)) {
    case FlatRecord::refused: return std::unexpected(std::string(encode_failure));
    case FlatRecord::writable: {
        auto node = std::make_shared<OrderNode>(OrderNode::object());
        for (const auto& [key, member] : *value.get_ptr<const json::object_t*>()) node->put(key, OrderNode::shared_leaf());
        return node;
    }
    case FlatRecord::other: break;
    }
    auto text = encode_ordered_project_json(value, nullptr);
    if (!text) return std::unexpected(std::string(encode_failure));
    auto node = parse_project_order_tree(*text);
    if (!node) return std::unexpected(std::move(node.error()));
    return std::make_shared<OrderNode>(std::move(*node));
}

namespace {

// a == b for the short names of a record: whole words compared in place of a call per name.
bool same_name(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    const auto word8 = [](const char* s) {
        std::uint64_t w;
        std::memcpy(&w, s, 8);
        return w;
    };
    const auto word4 = [](const char* s) {
        std::uint32_t w;
        std::memcpy(&w, s, 4);
        return w;
    };
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (word8(p + i) != word8(q + i)) return false;
        }
        return i == n || word8(p + n - 8) == word8(q + n - 8);  // the last word overlaps the one before
    }
    if (n >= 4) return word4(p) == word4(q) && word4(p + n - 4) == word4(q + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}

}  // namespace

RecordNames::RecordNames(const OrderNode& shape) {
    if (!shape.is_object()) return;
    keys_.reserve(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape.child_at(i)->kind() != OrderNode::Kind::Leaf) return;
        keys_.push_back(shape.key_at(i));
    }
    leaves_ = true;
}

bool RecordNames::matches(const nlohmann::json& value) const {
    const auto* members = value.get_ptr<const json::object_t*>();
    if (!leaves_ || members == nullptr || members->size() != keys_.size()) return false;
    auto key = keys_.begin();
    for (const auto& [name, member] : *members) {
        switch (member.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
        case json::value_t::number_float:
        case json::value_t::string: break;
        default: return false;
        }
        if (!same_name(name, *key++)) return false;
    }
    return true;
}

RecordTextWriter::RecordTextWriter(const nlohmann::json& first) {
    const auto* members = first.get_ptr<const json::object_t*>();
    if (members == nullptr) return;
    names_.reserve(members->size());
    prefixes_.reserve(members->size());
    for (const auto& [name, member] : *members) {
        if (!plain_text(name)) {
            names_.clear();
            prefixes_.clear();
            return;
        }
        std::string prefix(prefixes_.empty() ? "{\"" : ",\"");
        prefix += name;
        prefix += "\":";
        names_.push_back(name);
        prefixes_.push_back(std::move(prefix));
    }
    // Each prefix also at a fixed stride, so that most are copied as one block of that length.
    prefix_blocks_.assign(kPrefixBlock * prefixes_.size(), '\0');
    prefix_sizes_.reserve(prefixes_.size());
    record_room_ = kPrefixBlock + 1;
    for (std::size_t k = 0; k < prefixes_.size(); ++k) {
        prefixes_[k].copy(prefix_blocks_.data() + kPrefixBlock * k, std::min(prefixes_[k].size(), kPrefixBlock));
        prefix_sizes_.push_back(prefixes_[k].size());
        record_room_ += prefixes_[k].size() + kJsonDoubleTextRoom;
    }
}

std::optional<std::size_t> RecordTextWriter::index_of(std::string_view name) const {
    for (std::size_t k = 0; k < names_.size(); ++k) {
        if (names_[k] == name) return k;
    }
    return std::nullopt;
}

bool RecordTextWriter::append(std::string& out, const nlohmann::json& record, std::span<const std::string_view> given) {
    const auto* members = record.get_ptr<const json::object_t*>();
    if (!holds() || members == nullptr || members->size() != names_.size()) return false;
    const std::size_t start = out.size();
    // The text is written through a cursor into the string's whole room, as the document writer
    // does, and the length is cut to the cursor at the end.
    std::size_t used = start;
    out.resize_and_overwrite(out.capacity(), [](char*, std::size_t n) { return n; });
    const auto room = [&](std::size_t n) {
        if (out.size() - used < n) {
            out.reserve(std::max(used + n, 2 * out.capacity()));
            out.resize_and_overwrite(out.capacity(), [](char*, std::size_t size) { return size; });
        }
        return out.data() + used;
    };
    const auto refuse = [&] {
        out.resize(start);
        return false;
    };
    // Room for a whole record of numbers and words is asked for once: each member's prefix (and the
    // block it is copied with) and any number after it fit in record_room_. Only a text or a given
    // value, of a length of its own, asks again, for itself and for the record's room after it.
    room(record_room_);
    std::size_t k = 0;
    for (const auto& [name, member] : *members) {
        if (!same_name(name, names_[k])) return refuse();
        const std::size_t prefix_size = prefix_sizes_[k];
        char* p = out.data() + used;
        if (prefix_size <= kPrefixBlock) std::memcpy(p, prefix_blocks_.data() + kPrefixBlock * k, kPrefixBlock);
        else std::memcpy(p, prefixes_[k].data(), prefix_size);
        p += prefix_size;
        used += prefix_size;
        if (k < given.size() && !given[k].empty()) {
            const std::string_view known = given[k++];
            p = room(known.size() + record_room_);
            std::memcpy(p, known.data(), known.size());
            used += known.size();
            continue;
        }
        ++k;
        switch (member.type()) {
        case json::value_t::null: std::memcpy(p, "null", 4); used += 4; break;
        case json::value_t::boolean:
            if (*member.get_ptr<const json::boolean_t*>()) {
                std::memcpy(p, "true", 4);
                used += 4;
            } else {
                std::memcpy(p, "false", 5);
                used += 5;
            }
            break;
        case json::value_t::number_unsigned:
            used += static_cast<std::size_t>(std::to_chars(p, p + 24, *member.get_ptr<const json::number_unsigned_t*>()).ptr - p);
            break;
        case json::value_t::number_integer:
            used += static_cast<std::size_t>(std::to_chars(p, p + 24, *member.get_ptr<const json::number_integer_t*>()).ptr - p);
            break;
        case json::value_t::number_float: {
            const double d = *member.get_ptr<const json::number_float_t*>();
            if (!std::isfinite(d)) return refuse();
            used += floats_.write_text_of(d, p);
            break;
        }
        case json::value_t::string: {
            const std::string& s = *member.get_ptr<const json::string_t*>();
            if (!plain_text(s)) return refuse();
            p = room(s.size() + 2 + record_room_);
            *p = '"';
            std::memcpy(p + 1, s.data(), s.size());
            p[s.size() + 1] = '"';
            used += s.size() + 2;
            break;
        }
        default: return refuse();
        }
    }
    out[used++] = '}';
    out.resize(used);
    return true;
}

std::expected<OrderNodePtr, std::string> order_node_of_value(const nlohmann::json& value, const OrderNodePtr& shape,
                                                             std::string_view encode_failure) {
    const auto* members = value.is_object() ? value.get_ptr<const json::object_t*>() : nullptr;
    if (shape && shape->is_object() && members != nullptr && members->size() == shape->size()) {
        std::size_t i = 0;
        for (const auto& [key, member] : *members) {
            const auto scalar = writable_scalar(member);
            if (!scalar || !*scalar || shape->key_at(i) != key || shape->child_at(i)->kind() != OrderNode::Kind::Leaf)
                break;
            ++i;
        }
        if (i == members->size()) return shape;
    }
    return order_node_of_value(value, encode_failure);
}

}  // namespace corv
