#pragma once
// The small records of the colour jobs, for their readers in one include: the colour-analysis
// options, the footprint options and points of the original-colour analysis, and the editor's stone
// centres that the project edit checks take as their selection points (read by the editor's own
// point reader). Read with the physical-settings rules: object or array form, exact keys, numbers as
// doubles.

#include "color/footprint_records.hpp"
#include "common/color_options.hpp"
#include "editing/editor_transform.hpp"
