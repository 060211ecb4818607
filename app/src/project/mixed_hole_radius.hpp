#pragma once
// The hole radius of a retained mixed-size stone is read by the document layer too, so it lives in
// common; this header keeps the project-side include working.

#include "common/mixed_hole_radius.hpp"
