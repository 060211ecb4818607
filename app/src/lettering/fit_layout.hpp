#pragma once
// The host's only reading of the stone layout the page generated for a text (and of the glyph
// study's comparable point list): the stone centres, and the audit the page's generator saved on
// one of its points. Everything else in the layout is carried through unread.

#include <expected>
#include <string>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "common/json.hpp"

namespace corv {

inline constexpr std::size_t kFitPointLimit = 50'000;
inline constexpr std::size_t kSavedGlyphLimit = 100;
inline constexpr std::size_t kCounterCenterLimit = 810'000;
inline constexpr double kFitCoordinateLimitMM = 1200;

// One stone centre, design mm.
using FitPoint = PlanePoint;

// The saved glyph records and counter centres of a layout; each list may be empty.
struct SavedAudit {
    nlohmann::json glyphs = nlohmann::json::array();
    nlohmann::json counters = nlohmann::json::array();
};

// {x, y} with both numbers, finite and within 1200 mm of the origin on each axis.
std::expected<FitPoint, std::string> read_fit_point(const nlohmann::json& entry);

// A list of at most 50,000 entries, the limit checked before any entry is read. Give null for an
// absent `points` member.
std::expected<std::vector<FitPoint>, std::string> read_fit_points(const nlohmann::json& points);

// The `after` and `counterCenters` lists of the first point that carries `audit66` (a member that
// is not a list reads as empty). The caller has made sure that `points` is a list.
SavedAudit find_saved_audit(const nlohmann::json& generated);

// Whether the saved glyphs and counters hold what the fit modules read, with the counts in range.
// The caller words the refusal for its own operation.
bool validate_saved_glyphs(const nlohmann::json& glyphs, const nlohmann::json& counters);

}  // namespace corv
