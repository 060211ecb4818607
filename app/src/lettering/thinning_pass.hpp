#pragma once
// One whole pass of the table thinning (both sub-iterations over the raster's interior), as the
// glyph study and the stroke following run it to convergence under their own work budgets.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contour/thinning.hpp"

namespace corv {

// `charge()` (-> std::expected<void, std::string>) runs before each row of each sub-iteration;
// `marked` is scratch. Whether the pass cleared any pixel, or the first refused charge's sentence.
template <class Charge>
std::expected<bool, std::string> run_thinning_pass(std::span<std::uint8_t> pixels, std::uint64_t w, std::uint64_t h,
                                                   std::vector<std::uint64_t>& marked, Charge&& charge) {
    static const ThinningTables tables = build_thinning_tables();
    std::string stopped;
    auto before_row = [&] {
        auto ok = charge();
        if (!ok) stopped = std::move(ok.error());
        return ok.has_value();
    };
    bool cleared = false;
    for (int sub = 0; sub < 2; ++sub) {
        const auto count = thinning_sub_pass(pixels, w, h, tables, sub, marked, before_row);
        if (!count) return std::unexpected(std::move(stopped));
        cleared = cleared || *count != 0;
    }
    return cleared;
}

}  // namespace corv
