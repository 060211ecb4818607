#pragma once
// Placement-core layouts for the finalisation test.

#include <vector>

#include "common/physical_settings.hpp"
#include "filled/field_fill_model.hpp"

namespace corv::v5_test {

struct FinalizeCase {
    const char* name;
    PhysicalSettings physical;
    double detail;
    std::vector<SeedPoint> points;  // the core's result; empty when it failed
};

std::vector<FinalizeCase> finalize_cases();

}  // namespace corv::v5_test
