#include "owned/repair_identity.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using nlohmann::json;

bool is_centre_key(const std::string& key) { return key == "x" || key == "y"; }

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
        bool same = false;
        return encode(stone, nullptr, same);
    }

    // As encode(stone), and whether `other` has the same text: an object whose members apart from
    // the centre line up with the stone's, with values written alike. Both are read in one walk.
    std::expected<std::string, std::string> encode(const json& stone, const json* other, bool& same) {
        const auto* members = stone.get_ptr<const json::object_t*>();
        if (members == nullptr) return fail("Invalid native repair metadata");
        const auto* theirs = other != nullptr ? other->get_ptr<const json::object_t*>() : nullptr;
        same = theirs != nullptr;
        json::object_t::const_iterator j;
        if (same) j = theirs->begin();
        const auto skip_centre = [&] {
            while (j != theirs->end() && is_centre_key(j->first)) ++j;
        };
        text_.assign(1, '{');
        std::size_t place = 0;
        for (const auto& [key, value] : *members) {
            if (is_centre_key(key)) continue;
            if (!append_key(place++, key) || !write_value(value)) return fail("Native repair identity encoding failed");
            if (!same) continue;
            skip_centre();
            same = j != theirs->end() && j->first == key && same_written_value(value, j->second);
            if (same) ++j;
        }
        if (same) {
            skip_centre();
            same = j == theirs->end();
        }
        text_ += '}';
        return std::string(text_);
    }

private:

    // A member's key with its separators. Stones of one list mostly have the same keys, so the
    // text written for the key at this place in the last stone is kept and reused for an equal key.
    bool append_key(std::size_t place, const std::string& key) {
        if (place >= keys_.size()) keys_.resize(place + 1);
        WrittenKey& written = keys_[place];
        if (!written.valid || written.key != key) {
            written.valid = false;
            written.text.clear();
            if (place != 0) written.text += ',';
            if (!append_text(written.text, key)) return false;
            written.text += ':';
            written.key = key;
            written.valid = true;
        }
        text_ += written.text;
        return true;
    }

    bool write_value(const json& value) {
        switch (value.type()) {
            case json::value_t::null: text_.append("null", 4); return true;
            case json::value_t::boolean:
                if (value.get<bool>()) text_.append("true", 4);
                else text_.append("false", 5);
                return true;
            case json::value_t::number_unsigned: append_decimal(text_, value.get<std::uint64_t>()); return true;
            case json::value_t::number_integer: append_decimal(text_, value.get<std::int64_t>()); return true;
            case json::value_t::number_float: {
                const double d = value.get<double>();
                if (!std::isfinite(d)) return false;
                const auto bits = std::bit_cast<std::uint64_t>(d);
                if (!float_bits_ || *float_bits_ != bits) {
                    float_text_.clear();
                    append_json_double_text(float_text_, d);
                    float_bits_ = bits;
                }
                text_ += float_text_;
                return true;
            }
            case json::value_t::string: return append_text(text_, value.get_ref<const std::string&>());
            default: return append_ordered_project_json(text_, value, nullptr);
        }
    }

    // Keys and short names are printable ASCII without quote or backslash, which the writer copies
    // as they are; any other text goes to the writer's own escaping.
    static bool append_text(std::string& out, const std::string& s) {
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') return append_json_string(out, s);
        }
        out += '"';
        out += s;
        out += '"';
        return true;
    }

    struct WrittenKey {
        bool valid = false;
        std::string key;
        std::string text;
    };

    std::string text_;
    std::vector<WrittenKey> keys_;
    std::optional<std::uint64_t> float_bits_;
    std::string float_text_;
};

}  // namespace

std::expected<std::string, std::string> encode_repair_identity(const json& stone) {
    return IdentityWriter().encode(stone);
}

std::expected<std::vector<std::string>, std::string> collect_repair_identities(std::span<const json> stones) {
    std::vector<std::string> identities;
    identities.reserve(stones.size());
    IdentityWriter writer;
    for (const json& stone : stones) {
        auto identity = writer.encode(stone);
        if (!identity) return std::unexpected(std::move(identity.error()));
        identities.push_back(std::move(*identity));
    }
    return identities;
}

std::expected<IdentityProof, std::string> collect_identity_proof(std::span<const json> repair_stones,
                                                                 std::span<const json> proposed) {
    // One pass over both lists, so that each repair stone is read once while it is at hand for the
    // comparison. The proposal's first failure waits until every repair stone has its text.
    IdentityProof proof;
    proof.original.reserve(repair_stones.size());
    proof.proposed.reserve(proposed.size());
    IdentityWriter original_writer;
    IdentityWriter proposed_writer;
    std::optional<std::string> proposed_failure;
    const auto take_proposed = [&](std::size_t i) {
        if (proposed_failure) return;
        auto identity = proposed_writer.encode(proposed[i]);
        if (identity) proof.proposed.push_back(std::move(*identity));
        else proposed_failure = std::move(identity.error());
    };
    for (std::size_t i = 0; i < repair_stones.size(); ++i) {
        bool same = false;
        const json* kept = i < proposed.size() ? &proposed[i] : nullptr;
        auto identity = original_writer.encode(repair_stones[i], kept, same);
        if (!identity) return std::unexpected(std::move(identity.error()));
        proof.original.push_back(std::move(*identity));
        if (kept == nullptr) continue;
        if (same && !proposed_failure) proof.proposed.push_back(proof.original.back());
        else take_proposed(i);
    }
    for (std::size_t i = repair_stones.size(); i < proposed.size(); ++i) take_proposed(i);
    if (proposed_failure) return std::unexpected(std::move(*proposed_failure));
    return proof;
}

}  // namespace corv
