#include "studio/color_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/scoped_workers.hpp"
#include "common/stone_sizes.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

std::size_t row_count(const json& rows) { return rows.is_array() ? rows.size() : 0; }

// The colour text of a row in lower case, or none when the row has no colour text.
std::optional<std::string> row_color(const json& rows, std::uint64_t index) {
    if (index >= row_count(rows)) return std::nullopt;
    const json* color = member(rows[static_cast<std::size_t>(index)], "color");
    if (color == nullptr || !color->is_string()) return std::nullopt;
    return ascii_lower(color->get_ref<const std::string&>());
}

// A stone's `color` is a row index only as a non-negative JSON integer (3.0 is a float: refused).

// The members the resolver reads, found in one walk over the stone's members (a design at the stone
// limit holds 50,000 of these small objects; separate look-ups cost more than one pass).
struct ResolverMembers {
    const json* color = nullptr;
    const json* owner = nullptr;  // owner70a
    const json* size = nullptr;   // size70a
    const json* x = nullptr;
    const json* y = nullptr;
};

// Whether a member name is `name`, a literal: the length first, then the bytes in place.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_name(const std::string& key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

ResolverMembers resolver_members(const json& stone) {
    ResolverMembers m;
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return m;
    for (const auto& [key, value] : *members) {
        switch (key.size()) {
            case 1:
                if (key[0] == 'x') m.x = &value;
                else if (key[0] == 'y') m.y = &value;
                break;
            case 5:
                if (is_name(key, "color")) m.color = &value;
                break;
            case 7:
                if (is_name(key, "size70a")) m.size = &value;
                break;
            case 8:
                if (is_name(key, "owner70a")) m.owner = &value;
                break;
            default: break;
        }
    }
    return m;
}

// The stone's `color` member, or nullptr. The members are walked from the first: "color" sorts
// before every other member a stone usually has, so the walk mostly stops at once.
json* color_member(json& stone) {
    auto* members = stone.get_ptr<json::object_t*>();
    if (members == nullptr) return nullptr;
    for (auto& [key, value] : *members) {
        if (is_name(key, "color")) return &value;
    }
    return nullptr;
}

std::expected<std::int64_t, std::string> read_hole_units(const json& stone, const json& mixed) {
    auto size = read_stone_size_catalog(stone, mixed);
    if (!size) return std::unexpected(std::move(size.error()));
    return size->cutting_hole_units;
}

// A member's number as a double when it is a finite JSON number (integers converted), else nothing:
// is_finite_number and the value's reading in one look at its kind.
std::optional<double> finite_number(const json* v) {
    if (v == nullptr) return std::nullopt;
    double d = 0;
    switch (v->type()) {
        case json::value_t::number_float: d = *v->get_ptr<const json::number_float_t*>(); break;
        case json::value_t::number_integer: d = static_cast<double>(*v->get_ptr<const json::number_integer_t*>()); break;
        case json::value_t::number_unsigned: d = static_cast<double>(*v->get_ptr<const json::number_unsigned_t*>()); break;
        default: return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The resolver's steps in order, into `out`; `color_of` gives a row's lower-case colour (or nothing
// to dereference), `hole_units` the catalog's hole diameter of the stone.
template <class ColorOf, class HoleUnits>
std::expected<void, std::string> resolve(const json& stone, std::size_t ordinal, ColorOf color_of,
                                         HoleUnits hole_units, ScatterStone& out) {
    const ResolverMembers m = resolver_members(stone);
    const auto index = unsigned_value(m.color);
    if (!index) return fail("Invalid project stone color.");
    const auto color = color_of(*index);
    if (!color) return fail("Missing project color.");
    auto units = hole_units(stone, m);
    if (!units) return std::unexpected(std::move(units.error()));
    const auto x = finite_number(m.x);
    if (!x) return fail("Invalid project x.");
    const auto y = finite_number(m.y);
    if (!y) return fail("Invalid project y.");
    out.color = *color;
    out.ordinal = ordinal;
    out.x = round_product_to_4_decimals(*x);
    out.y = round_product_to_4_decimals(*y);
    out.r = static_cast<double>(*units) / 20000.0;
    return {};
}

}  // namespace

std::expected<void, std::string> compact_color_rows(json& stones, json& rows) {
    constexpr std::size_t kUnmapped = std::numeric_limits<std::size_t>::max();
    const std::size_t old_count = row_count(rows);
    const std::size_t stone_count = stones.is_array() ? stones.size() : 0;
    // Decide everything before changing anything, so a failure leaves the design as it was.
    std::vector<std::size_t> new_index(old_count, kUnmapped);
    std::vector<std::size_t> used;  // old indices in order of first use
    std::vector<std::pair<json*, std::size_t>> renumber;
    for (std::size_t i = 0; i < stone_count; ++i) {
        json* color = color_member(stones[i]);
        const auto old = unsigned_value(color);
        if (!old) return fail("Invalid native color index.");
        if (*old >= old_count) return fail("Missing color row.");
        auto& mapped = new_index[static_cast<std::size_t>(*old)];
        if (mapped == kUnmapped) {
            mapped = used.size();
            used.push_back(static_cast<std::size_t>(*old));
        }
        // A stone that keeps its index is left as it is (the usual case once a design is compact).
        if (mapped != *old) renumber.push_back({color, mapped});
    }
    json kept = json::array();
    for (const std::size_t old : used) kept.push_back(rows[old]);
    if (kept.empty()) kept.push_back(json{{"color", kDefaultStudioRowColor}, {"hidden", false}});
    for (auto& [color, index] : renumber) *color = static_cast<std::uint64_t>(index);
    rows = std::move(kept);
    return {};
}

std::expected<ScatterStone, std::string> resolve_studio_stone(const json& stone, std::size_t ordinal, const json& rows,
                                                              const json& mixed) {
    ScatterStone out;
    auto done = resolve(
        stone, ordinal, [&](std::uint64_t index) { return row_color(rows, index); },
        [&](const json& s, const ResolverMembers&) { return read_hole_units(s, mixed); }, out);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

std::expected<std::vector<ScatterStone>, std::string> resolve_studio_stones(const json& stones, const json& rows,
                                                                           const json& mixed) {
    return resolve_studio_stones(stones, rows, mixed, {});
}

std::expected<std::vector<ScatterStone>, std::string> resolve_studio_stones(const json& stones, const json& rows,
                                                                           const json& mixed,
                                                                           std::vector<ScatterStone> known) {
    const std::size_t n = stones.is_array() ? stones.size() : 0;
    if (known.size() > n) known.clear();
    std::vector<std::optional<std::string>> colors(row_count(rows));
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = row_color(rows, i);
    std::vector<ScatterStone> out = std::move(known);
    const std::size_t from = out.size();
    out.resize(n);
    // The stones of [begin, end) into their records, each filled where it stays; the first failure
    // of the range ends it, with its sentence (a block's place tells which range failed first).
    const auto resolve_range = [&](std::size_t begin, std::size_t end) -> std::optional<std::string> {
        StoneSizeMemo memo;
        // The memo's reading of the stone before, by the same key (the owner text, and the size text
        // or none): a stone mostly names what the one before it named, and then takes its hole
        // without the memo's search and the copy of its record.
        struct LastReading {
            bool held = false;
            std::string_view owner;
            std::string_view size;
            std::int64_t units = 0;
        } last;
        for (std::size_t i = begin; i < end; ++i) {
            auto done = resolve(
                stones[i], i,
                [&](std::uint64_t index) -> const std::string* {
                    return index < colors.size() && colors[index] ? &*colors[index] : nullptr;
                },
                [&](const json& s, const ResolverMembers& m) -> std::expected<std::int64_t, std::string> {
                    const bool keyed = m.owner != nullptr && m.owner->is_string();
                    const std::string_view owner = keyed ? std::string_view(m.owner->get_ref<const std::string&>()) : "";
                    const std::string_view own_size = m.size != nullptr && m.size->is_string()
                                                          ? std::string_view(m.size->get_ref<const std::string&>())
                                                          : "";
                    if (keyed && last.held && owner == last.owner && own_size == last.size) return last.units;
                    auto size = memo.read(s, m.owner, m.size, mixed);
                    if (!size) return std::unexpected(std::move(size.error()));
                    if (keyed) last = {.held = true, .owner = owner, .size = own_size, .units = size->cutting_hole_units};
                    return size->cutting_hole_units;
                },
                out[i]);
            if (!done) return std::move(done.error());
        }
        return std::nullopt;
    };
    // Every record depends on its own stone alone, so a long list is resolved in blocks by the
    // calling thread and up to two more (fewer where the machine has fewer processors beside it),
    // each taking the next block left; the failure answered is that of the first stone that fails,
    // as when the stones are resolved one after the other.
    constexpr std::size_t kStonesPerBlock = 4096;
    FreeBlocks blocks(n - from, kStonesPerBlock);
    std::optional<std::string> failed;
    if (blocks.count() <= 1) {
        failed = resolve_range(from, n);
    } else {
        const std::size_t helpers = std::min<std::size_t>(2, reported_processor_count() - 1);
        std::vector<std::optional<std::string>> failures(blocks.count());
        const auto resolve_blocks = [&] {
            ItemRange block;
            while (blocks.take(block)) {
                failures[blocks.index_of(block)] = resolve_range(from + block.begin, from + block.end);
            }
        };
        run_scoped_workers_or_in_turn(helpers, [&](std::size_t) { resolve_blocks(); }, resolve_blocks);
        const auto first = std::ranges::find_if(failures, [](const auto& f) { return f.has_value(); });
        if (first != failures.end()) failed = std::move(*first);
    }
    if (failed) return std::unexpected(std::move(*failed));
    return out;
}

}  // namespace corv
