#pragma once
// Classified contours of the outline engine: each ring measured (area, perimeter, box, thickness),
// nested among its list, given its holes, matched to the source contour it came from and classed as a
// hole, a major outer, a small feature, a fragment smaller than a stone or a decorative shadow.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "outline/ring.hpp"

namespace corv {

enum class ContourClass : std::uint8_t {
    PrimaryHole,
    MajorOuter,
    SmallLegitimate,
    SubStoneFragment,
    DecorativeNestedShadow,
};

// "primary_hole", "major_outer", "small_legitimate", "sub_stone_fragment", "decorative_nested_shadow".
std::string_view contour_class_text(ContourClass c);

using SharedRing = std::shared_ptr<const Ring>;
using SharedRings = std::shared_ptr<const std::vector<Ring>>;

struct PreparedContour {
    Ring points;
    std::vector<Ring> holes;  // rings of odd depth whose parent is this one, in ring-list order
    ContourClass contourClass = ContourClass::MajorOuter;
    SharedRings sourceHoles;  // never null in a built record
    SharedRing sourceRing;    // null when unmatched
    std::uint64_t depth = 0;
    double parentArea = 0;
    double perimeter = 0;
    double area = 0;
    double compactness = 0;
    double bboxWidth = 0;
    double bboxHeight = 0;
    double maxInnerDistance = 0;
    bool reinstated = false;
};

// The outline engine's settings that classification reads, plus the unreinforced distance field.
struct ClassifyFrame {
    std::span<const double> field;  // w * h distances in pixels, row-major
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double frameWidth = 0;   // mm
    double frameHeight = 0;  // mm
    double holeDiameter = 0; // mm
    double pitch = 0;        // mm
};

// Absolute shoelace area; 0 for fewer than 3 points.
double ring_area(RingView ring);

// One record per ring of at least 3 points, sorted by perimeter descending (stable). With a non-empty
// source list, every ring is matched to the source contour it came from.
std::vector<PreparedContour> classify_contours(std::span<const Ring> rings, std::span<const PreparedContour> source,
                                               const ClassifyFrame& frame);

}  // namespace corv
