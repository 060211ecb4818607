#include "lettering/catalog_radii.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/stone_sizes.hpp"

namespace corv {

std::expected<std::vector<double>, std::string> collect_catalog_radii_mm(const nlohmann::json& stones,
                                                                        const nlohmann::json& model) {
    std::vector<double> radii;
    if (!stones.is_array()) return radii;
    radii.reserve(stones.size());
    for (const nlohmann::json& stone : stones) {
        auto size = read_stone_size_catalog(stone, model);
        if (!size) return std::unexpected(std::move(size.error()));
        // The hole diameter is an even count of 0.0001 mm, so the radius has at most four decimals.
        radii.push_back(static_cast<double>(size->cutting_hole_units) / 20'000.0);
    }
    return radii;
}

}  // namespace corv
