// Layouts of the placement core for the finalisation test, in a file of their own so that the
// placement headers and the precision test's headers stay apart.

#include "filled/field_fill_core.hpp"
#include "filled/field_fill_fields.hpp"
#include "field_fill_finalize_cases.hpp"
#include "field_fill_fixtures.hpp"

namespace corv::v5_test {

std::vector<FinalizeCase> finalize_cases() {
    std::vector<FinalizeCase> out = {
        {"hole 3.0, gap 0.5", physical(80, 60, 2.8, 0.2, 0.5, 100), 65, {}},
        {"hole 2.2, density 80", physical(80, 60, 2.0, 0.2, 0.6, 80), 30, {}},
        {"hole 1.6, gap 0.51", physical(80, 60, 1.4, 0.2, 0.51, 100), 100, {}},
    };
    for (FinalizeCase& c : out) {
        Raster r = blank(200, 150, 80.0, 60.0);
        paint_annulus(r, 40, 30, 8, 27);
        paint_rect(r, 4, 140, 196, 143);
        paint_disc(r, 8, 8, 3);
        const PlacementParams params = placement_params(c.physical, r.w, r.h, c.detail);
        const NextGenFields fields =
            compute_nextgen_v5_fields(r.mask, r.w, r.h, params.sx, params.sy, params.r, params.t, nullptr).value();
        const PlacementFields view{r.mask, fields.fill(), fields.edge, fields.hole ? &*fields.hole : nullptr,
                                   fields.wide ? &*fields.wide : nullptr};
        const auto placed = place_nextgen_v5(view, r.w, r.h, c.physical, c.detail, nullptr);
        if (placed) c.points = placed->points;
    }
    return out;
}

}  // namespace corv::v5_test
