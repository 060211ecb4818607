#pragma once
// Exact drop clearance: may a stone stand at a centre, given the stones already there? Its hole must
// lie inside the design frame and its centre at least one pitch from every other centre. A
// floating-point screen over the 3 x 3 cells around the candidate rejects the clearly blocked
// candidates; the survivors are decided in integer arithmetic on the decimal values of the
// coordinates over the 5 x 5 cells around them. The screen keeps a 0.0002 mm margin so that it
// never rejects a pair the exact test accepts.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "editing/drop_context.hpp"

namespace corv {

inline constexpr std::uint64_t kDropNeighbourBudget = 10'000'000;
inline constexpr std::size_t kMaxExactDropNeighbours = 99'999;
inline constexpr std::string_view kDropBudgetText = "Native drop cancelled or work budget exceeded";
inline constexpr std::string_view kDropPrecisionMismatchText = "Prepared placement precision mismatch";

// The work of one request, shared by all its clearance tests: neighbour examinations of the screen
// (budgeted) and the number of tests that went on to exact arithmetic.
struct DropWorkCounter {
    std::uint64_t examined = 0;
    std::uint64_t exact_tests = 0;
};

// The floating-point frame pre-test of a change (an object with finite numeric "x" and "y"), with
// half the 0.0001 mm grid and a billionth of a millimetre of slack.
bool is_drop_inside_frame(const OrdinaryDropContext& context, const nlohmann::json& change);

// Clearance of one candidate that passed is_drop_inside_frame against one index: false when it
// is too close to a stone or its hole leaves the frame, a failure sentence for budget,
// cancellation and exact-arithmetic failures.
std::expected<bool, std::string> check_stone_clearance(const OrdinaryDropContext& context,
                                                       const nlohmann::json& candidate, const DropStoneIndex& index,
                                                       DropWorkCounter& work);

// The centre (x, y) as integers at scale S: coefficient x 10^(S - places).
ScaledPoint rescale_exact_center(const ExactDecimal& x, const ExactDecimal& y, std::uint32_t scale);

// The exact frame of scale `scale` from the context's cache, or built from the settings and
// `stones` (outside the lock) and stored while the cache holds fewer than 330 frames.
std::expected<std::shared_ptr<const ExactDecimalFrame>, std::string> drop_frame_at_scale(
    const OrdinaryDropContext& context, std::uint32_t scale, StoneSpan stones);

}  // namespace corv
