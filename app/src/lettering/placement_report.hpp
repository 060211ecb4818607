#pragma once
// The measured part of the lettering report: the strokes and counters of the letters, what the
// automatic choice would take, and how the placed stones sit in the letters and among themselves.

#include "lettering/letter_stones.hpp"
#include "lettering/lettering_placement.hpp"

namespace corv {

// Stroke widths, counters, viability and the recommendation, from the letters' field.
void measure_letter_strokes(const LetterField& field, double hole_radius, double pitch, LetteringReport& report);

// Leakage, spacing and bounds of the stones, and the warning for letter parts left without one.
void measure_placed_stones(const LetterField& field, const PlacedCentres& centres, const StoneRules& rules,
                           LetteringReport& report);

std::string_view lettering_mode_name(LetteringMode mode);

}  // namespace corv
