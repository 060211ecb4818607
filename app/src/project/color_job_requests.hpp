#pragma once
// The small records of the colour jobs: the colour-analysis options, the footprint options and
// points of the original-colour analysis, and the selection points of the project edit checks.
// Read with the physical-settings rules: object or array form, exact keys, numbers as doubles.

#include "color/footprint_records.hpp"
#include "common/color_options.hpp"
#include "editing/editor_transform.hpp"

namespace corv {

// The selection points of the project edit checks are the editor's stone centres, read by the
// editor's own point reader.
using SelectionPoint = EditorPoint;

}  // namespace corv
