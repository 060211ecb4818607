/*
 * Checks the outline entry from the outside, in the order its stages answer: contract check,
 * cancel and foreground checks, preparation, solvers, acceptance of the result. contract_for
 * supplies a small valid contract and Hooks the shipped hooks with laying solvers, so a test
 * spoils one thing and compares the single error string that comes back. Cancellation travels
 * through the flag stored in the contract, which the tests raise from inside a hook to hit a
 * chosen moment. The last tests run the real preparation and precision steps and measure the
 * stones themselves.
 */
#include "outline/outline_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "outline/engine_stop.hpp"
#include "outline/exact_pair_tests.hpp"
#include "mask_fixtures.hpp"
#include "outline_run_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Folds success and failure into one string, so a single comparison covers both and a failing test
// prints the real error.
std::string outcome(const std::expected<json, std::string>& r) { return r ? std::string("accepted") : r.error(); }

// Valid baseline for the tests. The hole is 2.8 + 0.2 = 3.0 mm and the pitch 3.0 + 0.6 = 3.6 mm,
// the figures the layout checks below pass on. Callers must keep w * h equal to the mask length,
// and they keep the mask vector alive for as long as the contract is used.
OutlineContract contract_for(const std::vector<std::uint8_t>& mask, std::uint64_t w, std::uint64_t h) {
    OutlineContract c;
    c.mask = mask;
    c.width = w;
    c.height = h;
    c.widthMm = 100;
    c.heightMm = 100;
    c.diameter = 2.8;
    c.holeExtra = 0.2;
    c.gap = 0.6;
    c.density = 100;
    c.cancel = make_cancel_flag();
    return c;
}

// The shipped hooks with laying stand-ins for the solvers and a quiet line sink.
struct Hooks {
    std::ostringstream lines;
    std::shared_ptr<test::SolverLog> log = std::make_shared<test::SolverLog>();
    OutlineEngineHooks hooks = shipped_outline_hooks();
    // The log is already built when this body runs, because member initialisers come first. The
    // solvers therefore write to the same log the test reads.
    Hooks() {
        hooks.solvers = test::laying_solvers(log);
        // This pointer leads into the object itself, so a Hooks has to stay where it was
        // constructed; moving it would leave progress aimed at the old stream.
        hooks.progress = &lines;
    }
};

TEST(OutlineEntryContract, ChecksInOrder) {
    // Sixteen bytes match the 4 x 4 contract every case starts from.
    std::vector<std::uint8_t> ok(16, 1);
    struct Case {
        // A null expected means the contract must be accepted; otherwise it is the exact error
        // text.
        const char* name;
        std::function<void(OutlineContract&)> edit;
        const char* expected;
    };
    std::vector<std::uint8_t> bad2 = ok, bad255 = ok;
    bad2[3] = 2;
    // The fault sits in the last byte, so a scan that stops early would miss it.
    bad255[15] = 255;
    // Empty mask for the zero-size cases: 0 * 4 = 0 matches its length, which leaves the zero side
    // as the only fault.
    const std::vector<std::uint8_t> none;
    // Limits are tested from both sides, with the boundary itself accepted. In the overflow case
    // 2^32 * 2^32 wraps to 0 in 64 bits, so it must be caught before the product is compared with
    // the mask length. The hole cases compare diameter plus holeExtra with the frame side: 8 + 2 =
    // 10 still fits a 10 mm side, 8.1 + 2 = 10.1 does not.
    const Case cases[] = {
        {"valid", [](OutlineContract&) {}, nullptr},
        {"overflow", [](OutlineContract& c) { c.width = c.height = std::uint64_t{1} << 32; }, "Outline mask dimensions overflow"},
        {"length", [](OutlineContract& c) { c.width = 5; }, "Invalid Outline mask or physical contract"},
        {"width 0", [&](OutlineContract& c) { c.width = 0; c.mask = none; }, "Invalid Outline mask or physical contract"},
        {"height 0", [&](OutlineContract& c) { c.height = 0; c.mask = none; }, "Invalid Outline mask or physical contract"},
        {"byte 2", [&](OutlineContract& c) { c.mask = bad2; }, "Invalid Outline mask or physical contract"},
        {"byte 255", [&](OutlineContract& c) { c.mask = bad255; }, "Invalid Outline mask or physical contract"},
        {"widthMm 10", [](OutlineContract& c) { c.widthMm = 10; }, nullptr},
        {"widthMm 600", [](OutlineContract& c) { c.widthMm = 600; }, nullptr},
        {"widthMm 9.99", [](OutlineContract& c) { c.widthMm = 9.99; }, "Invalid Outline mask or physical contract"},
        {"diameter 0.8", [](OutlineContract& c) { c.diameter = 0.8; }, nullptr},
        {"diameter 12", [](OutlineContract& c) { c.diameter = 12; }, nullptr},
        {"diameter 12.01", [](OutlineContract& c) { c.diameter = 12.01; }, "Invalid Outline mask or physical contract"},
        {"holeExtra 0", [](OutlineContract& c) { c.holeExtra = 0; }, nullptr},
        {"holeExtra 2", [](OutlineContract& c) { c.holeExtra = 2; }, nullptr},
        {"holeExtra -0.1", [](OutlineContract& c) { c.holeExtra = -0.1; }, "Invalid Outline mask or physical contract"},
        {"gap 0.1", [](OutlineContract& c) { c.gap = 0.1; }, nullptr},
        {"gap 10", [](OutlineContract& c) { c.gap = 10; }, nullptr},
        {"gap 0.09", [](OutlineContract& c) { c.gap = 0.09; }, "Invalid Outline mask or physical contract"},
        {"density 10", [](OutlineContract& c) { c.density = 10; }, nullptr},
        {"density 100.0001", [](OutlineContract& c) { c.density = 100.0001; }, "Invalid Outline mask or physical contract"},
        {"heightMm inf", [](OutlineContract& c) { c.heightMm = INFINITY; }, "Invalid Outline mask or physical contract"},
        {"heightMm nan", [](OutlineContract& c) { c.heightMm = NAN; }, "Invalid Outline mask or physical contract"},
        {"hole fits", [](OutlineContract& c) { c.widthMm = 10; c.diameter = 8; c.holeExtra = 2; }, nullptr},
        {"hole too wide", [](OutlineContract& c) { c.heightMm = 10; c.diameter = 8.1; c.holeExtra = 2; },
         "Invalid Outline mask or physical contract"},
    };
    for (const Case& k : cases) {
        // A fresh contract for each case keeps the edits from adding up.
        OutlineContract c = contract_for(ok, 4, 4);
        k.edit(c);
        const auto r = check_outline_contract(c);
        EXPECT_EQ(r ? std::string("ok") : r.error(), k.expected ? k.expected : "ok") << k.name;
    }
    // 2000 * 2000 = 4,000,000 cells is still accepted. The mask is all zero, so this also shows
    // that the contract check does not ask for foreground; the run does that later.
    std::vector<std::uint8_t> big(4'000'000, 0);
    EXPECT_TRUE(check_outline_contract(contract_for(big, 2000, 2000)));
    // The mask grows along with the width, 2001 * 2000 = 4,002,000, so the lengths agree and only
    // the size limit can refuse it.
    big.resize(4'002'000);
    EXPECT_EQ(check_outline_contract(contract_for(big, 2001, 2000)).error(), "Invalid Outline mask or physical contract");
}

TEST(OutlineEntryContract, CancelAndForegroundBeforeAnyWork) {
    Hooks h;
    const std::vector<std::uint8_t> zeros(16, 0);
    // The mask is both empty of foreground and cancelled at first, which shows which of the two
    // answers wins.
    OutlineContract c = contract_for(zeros, 4, 4);
    raise_cancel_flag(c.cancel);
    EXPECT_EQ(outcome(run_outline_v265(c, h.hooks)), "Outline cancelled before preparation");
    // A new flag is needed here, since the raised one would keep answering before the foreground
    // check.
    c.cancel = make_cancel_flag();
    EXPECT_EQ(outcome(run_outline_v265(c, h.hooks)), "Outline source has no foreground");
    EXPECT_TRUE(h.log->calls.empty());
}

TEST(OutlineEntryContract, WorkingImageAndItsCancelCheckpoints) {
    const std::vector<std::uint8_t> mask{0, 1, 1, 0};
    auto image = outline_working_image(mask, make_cancel_flag());
    ASSERT_TRUE(image);
    // Each mask cell becomes four bytes, of which only the fourth carries the mask: 0 gives
    // 0,0,0,0 and 1 gives 0,0,0,255. Four cells make sixteen bytes.
    EXPECT_EQ(*image, std::vector<std::uint8_t>({0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0}));
    const auto cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(outline_working_image(mask, cancel).error(), "Outline cancelled during mask copy");
}

TEST(OutlineEntryContract, CancelSeenAfterPreparationAndAfterTheRun) {
    test::Mask m(100, 100);
    m.disc(50, 50, 30);
    m.disc(50, 50, 15, 0);
    {
        Hooks h;
        OutlineContract c = contract_for(m.bits, 100, 100);
        // The shipped preparation is copied out before the hook is replaced; calling
        // h.hooks.prepare from inside the wrapper would call the wrapper again.
        auto inner = h.hooks.prepare;
        h.hooks.prepare = [&, inner](auto image, auto w, auto hh, double fw, double fh, double hd, double p) {
            // The flag goes up before the real preparation starts, yet the run must answer with
            // the preparation message and never reach a solver.
            raise_cancel_flag(c.cancel);
            return inner(image, w, hh, fw, fh, hd, p);
        };
        EXPECT_EQ(outcome(run_outline_v265(c, h.hooks)), "Outline cancelled during preparation");
        EXPECT_TRUE(h.log->calls.empty());
    }
    {
        Hooks h;
        OutlineContract c = contract_for(m.bits, 100, 100);
        h.hooks.solvers.route = [&](OutlineRunContext&, const ContourSolveArgs& a) {
            raise_cancel_flag(c.cancel);
            // The solver still returns usable stones, so the refusal comes from the flag alone and
            // not from an empty layout.
            return test::stones_along(a.ring, a.frame, a.placed);
        };
        EXPECT_EQ(outcome(run_outline_v265(c, h.hooks)), "Outline cancelled");
    }
}

TEST(OutlineEntryResult, AcceptanceTable) {
    // Builds a result that passes every precision check, leaving the count and the rings as the
    // variables. The ring entries are plain numbers because acceptance only counts them.
    const auto result = [](json stone_count, json rings) {
        json r = json::object();
        r["status"] = "completed";
        r["nativePostFinalizationPrecisionPass"] = true;
        r["finalizationSucceeded"] = true;
        r["postFinInspectSucceeded"] = true;
        r["finalizationError"] = nullptr;
        r["stoneCount"] = std::move(stone_count);
        r["finalStoneRingsFixed4"] = std::move(rings);
        return r;
    };
    const json five = json::array({1, 2, 3, 4, 5});
    const json six = json::array({1, 2, 3, 4, 5, 6});
    const json seven = json::array({1, 2, 3, 4, 5, 6, 7});
    struct Case {
        json result;
        const char* expected;
    };
    // The reported error is the JSON text of finalizationError, which is why the quotes come back
    // escaped and a missing member reads as null.
    json quoted = result(12, json::array({five, seven}));
    quoted["postFinInspectSucceeded"] = false;
    quoted["finalizationError"] = "say \"no\"";
    json absent = result(12, json::array({five, seven}));
    absent["status"] = "error";
    absent.erase("finalizationError");
    json truthy = result(12, json::array({five, seven}));
    // The flag must be a real boolean; the number 1 does not count as true.
    truthy["finalizationSucceeded"] = 1;
    // Nothing placed: the precision stage never ran, and the layout is answered as empty.
    json nothing = result(0, json::array());
    nothing["nativePostFinalizationPrecisionPass"] = nullptr;
    nothing["finalizationSucceeded"] = false;
    nothing["postFinInspectSucceeded"] = false;
    // The count has to equal the sum of the ring sizes: 5 + 7 = 12 passes, 5 + 6 = 11 does not. A
    // floating 12.0 or a negative count is treated as no count at all.
    const Case cases[] = {
        {result(12, json::array({five, seven})), "accepted"},
        {result(12, json::array({five, six})), "Outline invalid/empty/oversized finalized layout"},
        {result(0, json::array()), "Outline invalid/empty/oversized finalized layout"},
        {result(12.0, json::array({five, seven})), "Outline count missing"},
        {result(-12, json::array({five, seven})), "Outline count missing"},
        {result(12, json::object()), "Outline rings missing"},
        {result(12, json::array({five, 7})), "Outline ring count invalid"},
        {quoted, "Outline precision/finalization refused: \"say \\\"no\\\"\""},
        {absent, "Outline precision/finalization refused: null"},
        {truthy, "Outline precision/finalization refused: null"},
        {nothing, "Outline invalid/empty/oversized finalized layout"},
    };
    for (const Case& c : cases) {
        const auto r = accept_outline_result(c.result);
        EXPECT_EQ(outcome(r), c.expected) << c.result;
        if (r) {
            // Acceptance hands the result back unchanged.
            EXPECT_EQ(*r, c.result);
        }
    }
    // The one ring holds 50,001 entries, so count and rings agree and the refusal can only come
    // from the upper limit.
    json many = result(50'001, json::array({json(std::vector<int>(50'001, 0))}));
    EXPECT_EQ(outcome(accept_outline_result(many)), "Outline invalid/empty/oversized finalized layout");
}

TEST(OutlineEntryResult, EngineStopsBecomeFailuresAndLeaveNothingBehind) {
    test::Mask m(100, 100);
    m.disc(50, 50, 30);
    m.disc(50, 50, 15, 0);
    const auto run_with = [&](std::function<json(OutlineRunContext&, const ContourSolveArgs&)> route) {
        // New hooks per call, so a failure can only carry over through state outside them.
        Hooks h;
        h.hooks.solvers.route = std::move(route);
        return outcome(run_outline_v265(contract_for(m.bits, 100, 100), h.hooks));
    };
    const auto stop = [](OutlineRunContext&, const ContourSolveArgs&) -> json { throw OutlineEngineStop("unbounded score"); };
    const auto oom = [](OutlineRunContext&, const ContourSolveArgs&) -> json { throw std::bad_alloc(); };
    // An OutlineEngineStop is reported with its own text, while another standard exception gets a
    // prefix before its what(). The repeated stop must give the same answer as the first.
    EXPECT_EQ(run_with(stop), "unbounded score");
    EXPECT_EQ(run_with(stop), "unbounded score");
    EXPECT_EQ(run_with(oom), "Outline engine stopped: std::bad_alloc");
    Hooks h;
    const auto first = run_outline_v265(contract_for(m.bits, 100, 100), h.hooks);
    ASSERT_TRUE(first) << first.error();
    const auto second = run_outline_v265(contract_for(m.bits, 100, 100), h.hooks);
    ASSERT_TRUE(second);
    json a = *first, b = *second;
    // placeMs may differ from run to run, so it is dropped from both sides; everything else has to
    // be equal after the failed runs above.
    a.erase("placeMs");
    b.erase("placeMs");
    EXPECT_EQ(a, b);
}

// A whole run on real preparation and precision: every pair of final stones keeps the pitch, every
// hole lies in the frame, coordinates are on the 0.0001 mm grid and the count matches the rings.
void expect_sound_layout(const json& r, double frame, double hole, double pitch) {
    std::vector<OutlinePoint> all;
    std::uint64_t total = 0;
    for (const json& ring : r["finalStoneRingsFixed4"]) {
        total += ring.size();
        for (const json& p : ring) {
            const double x = p[0].get<double>();
            const double y = p[1].get<double>();
            // Rounding a value already on the grid must give back the same double, so exact
            // equality is intended here.
            EXPECT_EQ(x, round_to_4_decimals(x));
            EXPECT_EQ(y, round_to_4_decimals(y));
            all.push_back({x, y});
        }
    }
    EXPECT_EQ(r["stoneCount"].get<std::uint64_t>(), total);
    // The frame is passed for both sides, so this helper suits square frames only.
    ExactStoneGrid grid = new_exact_grid(frame, frame, hole, pitch);
    for (const OutlinePoint& p : all) {
        // Each stone is tested against those before it and inserted afterwards, which covers every
        // pair once. Inserting first would put the stone into the grid it is tested against.
        EXPECT_TRUE(can_place_fixed4(grid, p.x, p.y)) << p.x << "," << p.y;
        insert_stone_fixed4(grid, p.x, p.y);
    }
}

TEST(OutlineEntryRun, RingAndLetterMasksWithStandInSolvers) {
    test::Mask ring(200, 200);
    ring.disc(100, 100, 80);
    ring.disc(100, 100, 50, 0);
    for (const test::Mask* m : {&ring}) {
        Hooks h;
        const auto r = run_outline_v265(contract_for(m->bits, m->w, m->h), h.hooks);
        ASSERT_TRUE(r) << r.error();
        expect_sound_layout(*r, 100, 3.0, 3.6);
        // A loose floor: 200 cells over 100 mm make the outer radius 40 mm, and a circle of that
        // size has room for about 69 stones at 3.6 mm.
        EXPECT_GT((*r)["stoneCount"].get<std::uint64_t>(), 20u);
    }
    const test::Mask letters = test::letter_mask(400);
    Hooks h;
    OutlineContract c = contract_for(letters.bits, letters.w, letters.h);
    // The frame doubles to 200 mm while hole and pitch stay the same, so the check below changes
    // only its first figure.
    c.widthMm = c.heightMm = 200;
    const auto r = run_outline_v265(c, h.hooks);
    ASSERT_TRUE(r) << r.error();
    expect_sound_layout(*r, 200, 3.0, 3.6);
    // With the shipped hooks profiling is off, so neither profile line may reach the sink.
    EXPECT_EQ(h.lines.str().find("KV_REGION_PROFILE "), std::string::npos);
    EXPECT_EQ(h.lines.str().find("KV_GRID_PROFILE "), std::string::npos);
}

}  // namespace
}  // namespace corv
