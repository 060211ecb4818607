#pragma once
// The precision benchmarks' request over a lattice of stones on a full 600 x 600 mm frame: hole
// 1.4 mm, no hole allowance, gap 0.5 mm (pitch 1.9 mm), density 100.

#include <string>

#include "common/json.hpp"
#include "common/physical_fixture.hpp"
#include "outline/precision_contract.hpp"

namespace corv::bench {

inline PhysicalSettings lattice_options() { return test::physical(600, 600, 1.4, 0, 0.5, 100); }

// The request over `stones` under those options, not yet enabled.
inline PrecisionRequest lattice_request(const nlohmann::json& stones) {
    PrecisionRequest r;
    r.schema = 1;
    r.algorithm = std::string(kPrecisionAlgorithm);
    r.points = make_shared_json(stones);
    r.options = lattice_options();
    return r;
}

}  // namespace corv::bench
