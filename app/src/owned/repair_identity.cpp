#include "owned/repair_identity.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/short_text.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Room reserved per identity text: a stone's colour, hole, identity and owner come to about 70 bytes.
constexpr std::size_t kTypicalIdentityBytes = 80;
// The longest text the scalar path puts together in place; longer ones take the general path.
constexpr std::size_t kScalarTextBytes = 512;

// Copies a short piece of text without a call where it fits in two overlapping reads.
[[gnu::always_inline]] inline void copy_text(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

bool is_centre_key(const std::string& key) { return key.size() == 1 && (key[0] == 'x' || key[0] == 'y'); }

constexpr std::string_view kIdentityKey = "id70a";

// A centre member as the rebuild reads it.
[[gnu::always_inline]] inline void note_centre(const std::string& key, const json& value, ProposedStoneReading& reading) {
    const auto read = number_value(&value);
    const bool number = read.has_value();
    const double v = read.value_or(0.0);
    if (key[0] == 'x') {
        reading.x = &value;
        reading.x_number = number;
        reading.x_value = v;
    } else {
        reading.y = &value;
        reading.y_number = number;
        reading.y_value = v;
    }
}

// The identity member as the rebuild reads it, a short string's bytes kept.
[[gnu::always_inline]] inline void note_identity(const json& value, ProposedStoneReading& reading) {
    reading.id = &value;
    const auto* text = value.get_ptr<const json::string_t*>();
    if (text == nullptr || text->size() > ProposedStoneReading::kKeptIdBytes) return;
    copy_text(reading.id_text, text->data(), text->size());
    reading.id_size = static_cast<std::uint8_t>(text->size());
}

// Whether the writer gives a and b the same text: the same kinds throughout and equal values, a
// float by its bits (0.0 and -0.0 are written apart). Anything else, a byte array included, is
// left to the writer.
bool same_written_value(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case json::value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array: {
            const auto& x = a.get_ref<const json::array_t&>();
            const auto& y = b.get_ref<const json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_written_value(x[i], y[i])) return false;
            }
            return true;
        }
        case json::value_t::object: {
            const auto& x = a.get_ref<const json::object_t&>();
            const auto& y = b.get_ref<const json::object_t&>();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !same_written_value(i->second, j->second)) return false;
            }
            return true;
        }
        default: return false;
    }
}

// The identity texts of a list of stones, written member by member rather than from copies without
// the centre: a proposal has up to 50,000 stones. The scalars are written here with the document
// writer's own pieces (so the text is the one it writes); anything nested goes to the writer
// itself. A float is usually every stone's hole diameter again, so the last float's text is kept.
class IdentityWriter {
public:
    std::expected<std::string, std::string> encode(const json& stone) {
        std::string text;
        bool same = false;
        if (auto failure = write(stone, nullptr, same, text)) return std::unexpected(std::move(*failure));
        return text;
    }

    // Appends the stone's text to `out`, and tells whether `other` has the same text: an object
    // whose members apart from the centre line up with the stone's, with values written alike.
    // Both are read in one walk. The failure sentence instead (with `out` then partly written).
    // With a reading, what the rebuild reads of the stone is taken on the way.
    std::optional<std::string> write(const json& stone, const json* other, bool& same, std::string& out,
                                     ProposedStoneReading* reading = nullptr) {
        const auto* members = stone.get_ptr<const json::object_t*>();
        if (members == nullptr) return std::string("Invalid native repair metadata");
        const auto* theirs = other != nullptr ? other->get_ptr<const json::object_t*>() : nullptr;
        if (write_scalars(*members, theirs, same, out, reading)) return std::nullopt;
        if (reading != nullptr) *reading = {};  // read again below
        same = theirs != nullptr;
        json::object_t::const_iterator j;
        if (same) j = theirs->begin();
        const auto skip_centre = [&] {
            while (j != theirs->end() && is_centre_key(j->first)) ++j;
        };
        out += '{';
        std::size_t place = 0;
        for (const auto& [key, value] : *members) {
            if (is_centre_key(key)) {
                if (reading != nullptr) note_centre(key, value, *reading);
                continue;
            }
            if (reading != nullptr && key == kIdentityKey) note_identity(value, *reading);
            if (!append_key(out, place++, key) || !write_value(out, value))
                return std::string("Native repair identity encoding failed");
            if (!same) continue;
            skip_centre();
            same = j != theirs->end() && j->first == key && same_written_value(value, j->second);
            if (same) ++j;
        }
        if (same) {
            skip_centre();
            same = j == theirs->end();
        }
        out += '}';
        return std::nullopt;
    }

private:
    // `text` is empty while nothing is kept for the place.
    struct WrittenKey {
        std::string key;
        std::string text;
        bool identity = false;  // the key is the identity's
    };

    // A stone is usually a handful of scalar members (colour, hole, identity, owner): its text is
    // put together in a local buffer and appended at once, and `theirs` is compared with it on the
    // way. The bytes are those of the general path below. False, with `out` untouched, for a stone
    // with a nested value, a text that needs escaping or more than the buffer holds.
    bool write_scalars(const json::object_t& members, const json::object_t* theirs, bool& same, std::string& out,
                       ProposedStoneReading* reading) {
        char buffer[kScalarTextBytes];
        char* at = buffer;
        char* const end = buffer + sizeof buffer;
        const auto put = [&](const char* bytes, std::size_t n) __attribute__((always_inline)) {
            if (static_cast<std::size_t>(end - at) < n) return false;
            copy_text(at, bytes, n);
            at += n;
            return true;
        };
        same = theirs != nullptr;
        json::object_t::const_iterator j;
        if (same) j = theirs->begin();
        *at++ = '{';
        std::size_t place = 0;
        for (const auto& [key, value] : members) {
            if (is_centre_key(key)) {
                if (reading != nullptr) note_centre(key, value, *reading);
                continue;
            }
            const WrittenKey* written = key_text_at(place++, key);
            if (written == nullptr || !put(written->text.data(), written->text.size())) return false;
            if (reading != nullptr && written->identity) note_identity(value, *reading);
            switch (value.type()) {
                case json::value_t::null:
                    if (!put("null", 4)) return false;
                    break;
                case json::value_t::boolean:
                    if (*value.get_ptr<const json::boolean_t*>() ? !put("true", 4) : !put("false", 5)) return false;
                    break;
                case json::value_t::number_unsigned:
                case json::value_t::number_integer: {
                    if (end - at < 24) return false;
                    const auto written =
                        value.is_number_unsigned() ? std::to_chars(at, end, *value.get_ptr<const json::number_unsigned_t*>())
                                                   : std::to_chars(at, end, *value.get_ptr<const json::number_integer_t*>());
                    at = written.ptr;
                    break;
                }
                case json::value_t::number_float: {
                    const std::string* text = float_text(*value.get_ptr<const json::number_float_t*>());
                    if (text == nullptr || !put(text->data(), text->size())) return false;
                    break;
                }
                case json::value_t::string: {
                    const std::string& text = *value.get_ptr<const json::string_t*>();
                    if (!is_plain_json_text(text) || static_cast<std::size_t>(end - at) < text.size() + 2) return false;
                    *at++ = '"';
                    put(text.data(), text.size());
                    *at++ = '"';
                    break;
                }
                default: return false;
            }
            if (!same) continue;
            while (j != theirs->end() && is_centre_key(j->first)) ++j;
            same = j != theirs->end() && same_short_text(j->first, key) && same_scalar(value, j->second);
            if (same) ++j;
        }
        if (at == end) return false;
        *at++ = '}';
        if (same) {
            while (j != theirs->end() && is_centre_key(j->first)) ++j;
            same = j == theirs->end();
        }
        out.append(buffer, static_cast<std::size_t>(at - buffer));
        return true;
    }

    // Whether two scalars (`a` is one) are written alike: same_written_value for scalars.
    static bool same_scalar(const json& a, const json& b) {
        if (a.type() != b.type()) return false;
        switch (a.type()) {
            case json::value_t::null: return true;
            case json::value_t::boolean: return *a.get_ptr<const json::boolean_t*>() == *b.get_ptr<const json::boolean_t*>();
            case json::value_t::number_unsigned:
                return *a.get_ptr<const json::number_unsigned_t*>() == *b.get_ptr<const json::number_unsigned_t*>();
            case json::value_t::number_integer:
                return *a.get_ptr<const json::number_integer_t*>() == *b.get_ptr<const json::number_integer_t*>();
            case json::value_t::number_float:
                return std::bit_cast<std::uint64_t>(*a.get_ptr<const json::number_float_t*>()) ==
                       std::bit_cast<std::uint64_t>(*b.get_ptr<const json::number_float_t*>());
            case json::value_t::string: return same_short_text(*a.get_ptr<const json::string_t*>(), *b.get_ptr<const json::string_t*>());
            default: return false;
        }
    }

    // The text of a finite float; nullptr for any other.
    const std::string* float_text(double d) {
        if (!std::isfinite(d)) return nullptr;
        const auto bits = std::bit_cast<std::uint64_t>(d);
        if (!float_bits_ || *float_bits_ != bits) {
            float_text_.clear();
            append_json_double_text(float_text_, d);
            float_bits_ = bits;
        }
        return &float_text_;
    }

    // A member's key with its separators. Stones of one list mostly have the same keys, so the
    // text written for the key at this place in the last stone is kept and reused for an equal key.
    bool append_key(std::string& out, std::size_t place, const std::string& key) {
        const WrittenKey* written = key_text_at(place, key);
        if (written == nullptr) return false;
        out += written->text;
        return true;
    }

    [[gnu::always_inline]] const WrittenKey* key_text_at(std::size_t place, const std::string& key) {
        if (place >= keys_.size()) keys_.resize(place + 1);
        WrittenKey& written = keys_[place];
        if (written.text.empty() || !same_short_text(written.key, key)) {
            written.text.clear();
            if (place != 0) written.text += ',';
            if (!append_text(written.text, key)) {
                written.text.clear();
                return nullptr;
            }
            written.text += ':';
            written.key = key;
            written.identity = key == kIdentityKey;
        }
        return &written;
    }

    bool write_value(std::string& out, const json& value) {
        switch (value.type()) {
            case json::value_t::null: out.append("null", 4); return true;
            case json::value_t::boolean:
                if (value.get<bool>()) out.append("true", 4);
                else out.append("false", 5);
                return true;
            case json::value_t::number_unsigned: append_decimal(out, value.get<std::uint64_t>()); return true;
            case json::value_t::number_integer: append_decimal(out, value.get<std::int64_t>()); return true;
            case json::value_t::number_float: {
                const std::string* text = float_text(value.get<double>());
                if (text == nullptr) return false;
                out += *text;
                return true;
            }
            case json::value_t::string: return append_text(out, value.get_ref<const std::string&>());
            default: return append_ordered_project_json(out, value, nullptr);
        }
    }

    // Keys and short names are printable ASCII without quote or backslash, which the writer copies
    // as they are; any other text goes to the writer's own escaping.
    static bool is_plain_text(const std::string& s) { return is_plain_json_text(s); }

    static bool append_text(std::string& out, const std::string& s) {
        if (!is_plain_text(s)) return append_json_string(out, s);
        out += '"';
        out += s;
        out += '"';
        return true;
    }

    std::vector<WrittenKey> keys_;
    std::optional<std::uint64_t> float_bits_;
    std::string float_text_;
};

}  // namespace

std::expected<std::string, std::string> encode_repair_identity(const json& stone) {
    return IdentityWriter().encode(stone);
}

namespace {

// With readings, one reading per stone is taken as well.
std::expected<TextList, std::string> write_identities(std::span<const json> stones, ProposalReadings* readings) {
    TextList identities;
    identities.reserve(stones.size(), stones.size() * kTypicalIdentityBytes);
    ProposedStoneReading* reading = nullptr;
    if (readings != nullptr && !stones.empty()) {
        readings->first = &stones[0];
        readings->stones.resize(stones.size());
        reading = readings->stones.data();
    }
    IdentityWriter writer;
    std::optional<std::string> failure;
    for (const json& stone : stones) {
        bool unused = false;
        const bool written = identities.push_written(
            [&](std::string& out) { return !(failure = writer.write(stone, nullptr, unused, out, reading)); });
        if (!written) return std::unexpected(std::move(*failure));
        if (reading != nullptr) ++reading;
    }
    return identities;
}

}  // namespace

std::expected<TextList, std::string> collect_repair_identities(std::span<const json> stones) {
    return write_identities(stones, nullptr);
}

std::expected<IdentityProof, std::string> collect_identity_proof(std::span<const json> repair_stones,
                                                                 std::span<const json> proposed) {
    // One pass over both lists, so that each repair stone is read once while it is at hand for the
    // comparison. The proposal's first failure waits until every repair stone has its text.
    IdentityProof proof;
    proof.original.reserve(repair_stones.size(), repair_stones.size() * kTypicalIdentityBytes);
    proof.proposed.reserve(proposed.size(), proposed.size() * kTypicalIdentityBytes);
    IdentityWriter original_writer;
    IdentityWriter proposed_writer;
    std::optional<std::string> failure;
    std::optional<std::string> proposed_failure;
    const auto take_proposed = [&](std::size_t i) {
        if (proposed_failure) return;
        bool unused = false;
        proof.proposed.push_written(
            [&](std::string& out) { return !(proposed_failure = proposed_writer.write(proposed[i], nullptr, unused, out)); });
    };
    for (std::size_t i = 0; i < repair_stones.size(); ++i) {
        bool same = false;
        const json* kept = i < proposed.size() ? &proposed[i] : nullptr;
        const bool written = proof.original.push_written(
            [&](std::string& out) { return !(failure = original_writer.write(repair_stones[i], kept, same, out)); });
        if (!written) return std::unexpected(std::move(*failure));
        if (kept == nullptr) continue;
        if (same && !proposed_failure) proof.proposed.push_back(proof.original.back());
        else take_proposed(i);
    }
    for (std::size_t i = repair_stones.size(); i < proposed.size(); ++i) take_proposed(i);
    if (proposed_failure) return std::unexpected(std::move(*proposed_failure));
    return proof;
}

std::expected<IdentityProof, std::string> collect_identity_proof(const std::expected<TextList, std::string>& repair_identities,
                                                                 std::span<const json> proposed) {
    if (!repair_identities) return std::unexpected(repair_identities.error());
    // Every proposed stone's text is written: a stone that is its repair stone apart from the
    // centre writes that stone's text again, which costs no more than comparing the two stones'
    // members and leaves the repair stones unread.
    auto texts = collect_repair_identities(proposed);
    if (!texts) return std::unexpected(std::move(texts.error()));
    return IdentityProof{*repair_identities, std::move(*texts)};
}

std::expected<IdentityProof, std::string> collect_identity_proof(const std::expected<TextList, std::string>& repair_identities,
                                                                 std::span<const json> proposed, ProposalReadings& readings) {
    readings = {};
    if (!repair_identities) return std::unexpected(repair_identities.error());
    auto texts = write_identities(proposed, &readings);
    if (!texts) return std::unexpected(std::move(texts.error()));
    return IdentityProof{*repair_identities, std::move(*texts)};
}

}  // namespace corv
