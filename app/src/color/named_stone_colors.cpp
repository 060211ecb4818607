/*
 * Finds the name of an exact colour text in the fixed table and supplies the orders used to rank
 * search records. The record orders compare numbers first and fall back to the colour texts, so
 * the text order decides ties.
 */
#include "color/named_stone_colors.hpp"

#include <algorithm>

namespace corv {

namespace {

// Works on unsigned bytes, so bytes above 127 sort after ASCII whether or not char is signed.
unsigned char fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string joined(std::span<const std::string> colors) {
    std::string out;
    for (std::size_t i = 0; i < colors.size(); ++i) {
        if (i != 0) out += ',';
        out += colors[i];
    }
    return out;
}

// NaN scores never reach these orders; numerically equal scores (including -0 and +0) tie.
std::weak_ordering by_score(double p, double q) {
    if (p < q) return std::weak_ordering::less;
    if (q < p) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

}  // namespace

std::optional<std::string_view> name_stone_color(std::string_view hex) {
    if (hex.size() != 7) return std::nullopt;
    for (const auto& row : NAMED_STONE_COLORS) {
        if (row.hex == hex) return row.name;
    }
    return std::nullopt;
}

// Three stages: folded bytes, then length, then case. "ab" and "Ab" tie in the first two, and the
// third puts "ab" first.
std::strong_ordering cmp_ascii_case_insensitive(std::string_view x, std::string_view y) {
    const std::size_t common = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char a = fold(x[i]);
        const unsigned char b = fold(y[i]);
        if (a != b) return a <=> b;
    }
    if (x.size() != y.size()) return x.size() <=> y.size();
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The folded texts are equal here, so differing bytes are the two cases of one letter and
        // exactly one of them is lower case.
        if (x[i] != y[i]) return is_lower(x[i]) ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

std::weak_ordering cmp_scored_color(const ScoredColorKey& p, const ScoredColorKey& q) {
    if (const auto c = by_score(p.score, q.score); c != 0) return c;
    return cmp_ascii_case_insensitive(p.color, q.color);
}

std::weak_ordering cmp_assignment_state(const AssignmentStateKey& p, const AssignmentStateKey& q) {
    if (const auto c = by_score(p.score, q.score); c != 0) return c;
    if (const auto c = p.changes <=> q.changes; c != 0) return c;
    // Builds two strings per call, but only after score and changes have tied.
    return cmp_ascii_case_insensitive(joined(p.colors), joined(q.colors));
}

std::weak_ordering cmp_fidelity_state(const FidelityStateKey& p, const FidelityStateKey& q) {
    if (const auto c = by_score(p.score, q.score); c != 0) return c;
    return cmp_ascii_case_insensitive(joined(p.colors), joined(q.colors));
}

}  // namespace corv
