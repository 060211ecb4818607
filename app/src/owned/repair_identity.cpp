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

// The identity texts of a list of stones, written member by member rather than from copies without
// the centre: a proposal has up to 50,000 stones. The scalars are written here with the document
// writer's own pieces (so the text is the one it writes); anything nested goes to the writer
// itself. A float is usually every stone's hole diameter again, so the last float's text is kept.
class IdentityWriter {
public:
    std::expected<std::string, std::string> encode(const json& stone) {
        const auto* members = stone.get_ptr<const json::object_t*>();
        if (members == nullptr) return fail("Invalid native repair metadata");
        if (!write(*members)) return fail("Native repair identity encoding failed");
        return std::string(text_);
    }

private:
    // The object keeps its keys in byte order, as the writer without an order template writes them.
    bool write(const json::object_t& stone) {
        text_.assign(1, '{');
        std::size_t place = 0;
        for (const auto& [key, value] : stone) {
            if (is_centre_key(key)) continue;
            if (!append_key(place++, key)) return false;
            if (!write_value(value)) return false;
        }
        text_ += '}';
        return true;
    }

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

// Whether two stones have the same identity text: their members apart from the centre line up
// (both keep them in byte order) with values written alike.
bool same_identity_text(const json::object_t& a, const json::object_t& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (true) {
        while (i != a.end() && is_centre_key(i->first)) ++i;
        while (j != b.end() && is_centre_key(j->first)) ++j;
        if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
        if (i->first != j->first || !same_written_value(i->second, j->second)) return false;
        ++i;
        ++j;
    }
}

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
    auto original = collect_repair_identities(repair_stones);
    if (!original) return std::unexpected(std::move(original.error()));
    IdentityProof proof{std::move(*original), {}};
    proof.proposed.reserve(proposed.size());
    IdentityWriter writer;
    for (std::size_t i = 0; i < proposed.size(); ++i) {
        // Every repair stone is an object here: collect_repair_identities refused any other.
        const auto* stone = proposed[i].get_ptr<const json::object_t*>();
        if (stone != nullptr && i < repair_stones.size() &&
            same_identity_text(repair_stones[i].get_ref<const json::object_t&>(), *stone)) {
            proof.proposed.push_back(proof.original[i]);
            continue;
        }
        auto identity = writer.encode(proposed[i]);
        if (!identity) return std::unexpected(std::move(identity.error()));
        proof.proposed.push_back(std::move(*identity));
    }
    return proof;
}

}  // namespace corv
