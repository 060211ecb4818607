#pragma once
// Cutter plans: a layout's visible holes checked against one cutting machine (its material, the
// area the blade reaches and a safety margin) and, when asked, split into overlapping numbered
// template sheets that each fit the machine, each with its grouped cutting SVG. No hole is ever cut
// by a seam: a hole belongs to the section holding its centre, and every sheet reaches beyond its
// section by the largest hole radius plus the margin on every side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// One cutting machine with the material it cuts ("struct Profile", nine keys). The operation is
// kept as text: the plan refuses anything but "mat", "matless" and "roll".
struct Profile {
    std::string name;
    std::string manufacturer;
    std::string model;
    double material_width = 0;
    double material_height = 0;
    double usable_width = 0;
    double usable_height = 0;
    double margin = 0;
    std::string operation;
};

struct CutterStone {
    std::uint64_t id = 0;
    double x = 0;
    double y = 0;
    double r = 0;
    std::string color;
};

struct CutterRequest {
    Profile profile;
    double width = 0;
    double height = 0;
    double gap = 0;
    std::vector<CutterStone> stones;
    bool split = false;
    bool smart = false;
    std::optional<std::vector<double>> seams_x;  // absent and null alike
    std::optional<std::vector<double>> seams_y;
};

struct CutterTile {
    std::uint64_t number = 0;
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    double origin_x = 0;
    double origin_y = 0;
    double width = 0;
    double height = 0;
    std::vector<CutterStone> stones;  // sheet coordinates
    std::string svg;
};

struct CutterPlan {
    std::uint64_t version = 1;
    std::vector<CutterStone> original_stones;
    Profile profile;
    double width = 0;
    double height = 0;
    std::array<double, 4> geometry_bounds{};  // min x - r, min y - r, max x + r, max y + r
    bool geometry_fits = false;
    bool canvas_fits = false;
    bool near_limit = false;
    double fit_width = 0;
    double fit_height = 0;
    std::vector<CutterTile> tiles;
    std::vector<double> seams_x;
    std::vector<double> seams_y;
    double halo = 0;
    std::string notice;
};

inline constexpr double kCutterTolerance = 1e-8;
inline constexpr double kCutterNearLimit = 5.0;
inline constexpr double kCutterLargestLength = 100'000.0;
inline constexpr double kCutterLargestGap = 100.0;
inline constexpr std::size_t kMaxCutterStones = 50'000;
inline constexpr std::uint64_t kMaxCutterComparisons = 5'000'000;
inline constexpr std::uint64_t kMaxSectionsPerAxis = 64;
inline constexpr std::size_t kMaxManualSeams = 63;
inline constexpr std::uint64_t kMaxCutterSheets = 1'024;
inline constexpr std::size_t kMaxProfileTextBytes = 120;
inline constexpr std::string_view kCutterNotice =
    "Geometry checks are not physical cutter certification. Import at original mm size, preserve grouping, and "
    "cut a material test. Guides are separate; do not trim through holes in overlapping sheet halos.";

std::expected<Profile, std::string> read_cutter_profile(const nlohmann::json& v, RepeatCursor at = {});
// "struct Request" with 9 elements; its stones "struct Stone" with 5.
std::expected<CutterRequest, std::string> read_cutter_request(const nlohmann::json& v, RepeatCursor at = {});
// Null is none; otherwise an array of numbers.
std::expected<std::optional<std::vector<double>>, std::string> read_optional_seams(const nlohmann::json& v,
                                                                                    RepeatCursor at = {});

// An independent copy of the profile.
Profile clone_cutter_profile(const Profile& profile);

// Seven bytes: "#" and six hexadecimal digits of either case.
bool is_rrggbb_color(std::string_view text);

// The host's rules for a profile (texts, operation, sizes, usable within material, margin).
bool is_valid_cutter_profile(const Profile& profile);

enum class SeamAxis : std::uint8_t { x, y };

// The section boundaries of one axis, 0 and the extent included, or a failure sentence.
std::expected<std::vector<double>, std::string> place_axis_seams(double extent, double capacity,
                                                                 std::span<const CutterStone> stones, SeamAxis axis,
                                                                 bool smart,
                                                                 const std::optional<std::vector<double>>& manual);

// One line, no declaration: the root with its title, then one group per colour text in ascending
// byte order, each circle with data-stone-id, cx, cy, r, fill and stroke "none".
std::string write_grouped_cutting_svg(double width, double height, std::span<const CutterStone> stones);

// The spacing proof of a plan: every pair in neighbouring cells of side 2 x halo + gap compared
// once; the number of comparisons, or the spacing or budget sentence.
std::expected<std::uint64_t, std::string> check_cutter_spacing(std::span<const CutterStone> stones, double halo,
                                                               double gap);

// The plan, or the first failing step's sentence.
std::expected<CutterPlan, std::string> plan_cutter_ct01(const CutterRequest& request);

}  // namespace corv
