// Cutter plans. The first byte picks the form of the rest:
// - even: a request as JSON text, which the reader takes or refuses with one sentence;
// - odd: a design built from the bytes on the 0.0001 mm grid (canvas, gap, margin, holes, manual
//   or automatic seams). Whatever the engine accepts keeps every hole and, when the design itself
//   passes the exact check of its written decimals, every sheet it writes passes that check too.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.hpp"
#include "common/typed_reader.hpp"
#include "export/cutter_plan.hpp"
#include "export/cutter_plan_task.hpp"
#include "export/svg_decimal_check.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "cutter_plan";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

struct Bytes {
    Input in;
    std::size_t at = 0;
    bool done() const { return at >= in.size(); }
    std::uint32_t next(std::uint32_t bound) {
        std::uint32_t v = 0;
        for (int i = 0; i < 3 && !done(); ++i) v = v << 8 | in[at++];
        return bound == 0 ? 0 : v % bound;
    }
    // A length on the 0.0001 mm grid in [low, low + span) units.
    double grid(std::uint32_t low, std::uint32_t span) { return (low + next(span)) / 10000.0; }
};

// The design's own holes as the exact check reads them: the canvas, the gap, the written decimals.
bool design_passes_exact_check(const CutterRequest& q) {
    SvgDecimalRequest design;
    design.width = plain_decimal_text(q.width);
    design.height = plain_decimal_text(q.height);
    design.gap = plain_decimal_text(q.gap);
    design.density = "100";
    for (const CutterStone& s : q.stones)
        design.stones.push_back({plain_decimal_text(s.x), plain_decimal_text(s.y), plain_decimal_text(s.r)});
    auto inspected = inspect_svg_decimal_r19(design);
    return inspected && inspected->pass;
}

void check_grid_design(Bytes& b) {
    CutterRequest q;
    q.profile = {"Fuzz", "Any", "Test", 80, 80, b.grid(200'000, 600'000), b.grid(200'000, 600'000),
                 b.grid(0, 30'000), "mat"};
    q.profile.material_width = q.profile.usable_width;
    q.profile.material_height = q.profile.usable_height;
    q.width = b.grid(10'000, 2'000'000);
    q.height = b.grid(10'000, 1'000'000);
    q.gap = b.grid(0, 20'000);
    q.split = true;
    q.smart = b.next(2) == 1;
    const std::uint32_t seams = b.next(4);
    if (seams > 0) {
        q.seams_x.emplace();
        double at = 0;
        for (std::uint32_t i = 1; i < seams; ++i) q.seams_x->push_back(at += b.grid(10'000, 500'000));
    }
    const std::uint32_t holes = 1 + b.next(8);
    for (std::uint32_t i = 0; i < holes && !b.done(); ++i) {
        const double r = b.grid(1, 40'000);
        const double x = b.grid(0, static_cast<std::uint32_t>(q.width * 10000) + 1);
        const double y = b.grid(0, static_cast<std::uint32_t>(q.height * 10000) + 1);
        q.stones.push_back({i, x, y, r, "#102030"});
    }
    if (q.stones.empty()) return;
    auto plan = plan_cutter_ct01(q);
    if (!plan) return;
    std::size_t held = 0;
    for (const CutterTile& tile : plan->tiles) held += tile.stones.size();
    check(held == q.stones.size(), "every hole goes to exactly one sheet");
    if (!design_passes_exact_check(q)) return;
    auto checked = run_cutter_plan_task(q);
    check(checked.has_value(), "every sheet of an exact design passes the exact re-check");
}
}  // namespace

void cutter_plan_target(Input input) {
    if (input.empty()) return;
    if (input[0] % 2 == 0) {
        const std::string_view text(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
        auto request = read_record_text(text, [](const nlohmann::json& v, RepeatCursor at) {
            return read_cutter_request(v, at);
        });
        if (!request) {
            check(is_one_sentence(request.error()), "a refused request gets one sentence");
            return;
        }
        if (request->stones.size() > 64) return;  // planning large designs is the benchmark's part
        auto planned = run_cutter_plan_task(*request);
        if (!planned) check(is_one_sentence(planned.error()), "a refused plan gets one sentence");
        return;
    }
    Bytes b{input.subspan(1)};
    check_grid_design(b);
}

}  // namespace corv::fuzz
