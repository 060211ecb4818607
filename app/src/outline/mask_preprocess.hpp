#pragma once
// The first stage of an outline run: the design image becomes a binary mask and its exact distance
// field; the field's iso-line at half a pixel gives the source contours (the true outline); a
// reinforced copy of the field, traced at the inner level where stones run, gives the final contours,
// each matched to its source contour; source outers that the inner tracing lost are put back.

#include <cstdint>
#include <span>
#include <vector>

#include "outline/contour_classes.hpp"

namespace corv {

struct PreparedOutline {
    std::vector<PreparedContour> contours;        // perimeter descending (stable)
    std::vector<PreparedContour> sourceContours;  // perimeter descending (stable)
};

// The run values of one preprocessing call (64-bit floats).
struct PrepareLevels {
    double pixelsPerMm = 0;
    double innerLevel = 0;  // field level of the inner rings, in pixels
    double margin = 0;      // mm kept between inner ring points and the frame edges
};

PrepareLevels prepare_levels(std::uint64_t width, std::uint64_t height, double frame_width, double frame_height,
                             double hole_diameter);

// Appends to `contours` a resampled copy, clamped into the margin, of every source outer ("major_outer"
// or "small_legitimate") that no cover contour of `contours` lies in; measurements stay the source's.
void reinstate_lost_outers(std::vector<PreparedContour>& contours, std::span<const PreparedContour> source,
                           double frame_width, double frame_height, double margin);

// rgba holds at least 4 * width * height bytes. Never fails and never polls a cancel flag.
PreparedOutline prepare_outline_contours(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                         std::uint64_t height, double frame_width, double frame_height,
                                         double hole_diameter, double pitch);

// The stages after binarisation, for a mask of width * height bytes (non-zero foreground).
PreparedOutline prepare_outline_from_mask(std::span<const std::uint8_t> mask, std::uint64_t width,
                                          std::uint64_t height, double frame_width, double frame_height,
                                          double hole_diameter, double pitch);

}  // namespace corv
