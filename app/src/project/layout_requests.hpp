#pragma once
// The requests that carry a whole stone layout to an exact engine: the precision request and the
// selection recolour request (the mixed-size validation request is in spacing/radius_request, the
// recolour request beside its engine in color/manual_recolor).
// Members typed as any JSON value are passed on as received; the consuming engines check contracts
// and limits.

#include "color/manual_recolor.hpp"  // ColorSelectionRequest and read_color_selection_request
#include "spacing/radius_request.hpp"  // RadiusRequest and read_radius_request live there
#include "common/typed_reader.hpp"
#include "common/physical_settings.hpp"
#include "outline/precision_request.hpp"  // PrecisionRequest and read_outline_request

