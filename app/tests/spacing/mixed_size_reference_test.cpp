// The mixed-size check against a plain reference: every pair of stones compared in GMP rationals on
// the exact decimal value of each coordinate's shortest text, with nothing shared with the checker
// but the input. Generated layouts mix all twelve sizes and several hole allowances, and hold
// overlaps, stones outside the frame and pairs at exactly the required distance.

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmpxx.h>
#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Nominal diameters in 0.0001 mm, SS3 to SS40, and the owners' hole allowances.
constexpr const char* kNames[] = {"SS3", "SS4", "SS5", "SS6", "SS8", "SS10", "SS12", "SS16", "SS20", "SS30", "SS34", "SS40"};
constexpr std::int64_t kDiameters[] = {14000, 16000, 18000, 20000, 24000, 28000, 31000, 39000, 47000, 64000, 72000, 85000};
constexpr const char* kOwners[] = {"a", "b", "c", "d"};
constexpr double kAllowances[] = {0.0, 0.1, 0.2, 0.35};
constexpr std::int64_t kAllowanceUnits[] = {0, 1000, 2000, 3500};
constexpr std::int64_t kGaps[] = {0, 3000, 5000, 12500};

// The exact value of a double's shortest round-trip text.
mpq_class exact_shortest(double v) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    const std::string text(buffer, end);
    const auto e = text.find('e');
    std::string digits = text.substr(0, e);
    long exponent = e == std::string::npos ? 0 : std::stol(text.substr(e + 1));
    const auto point = digits.find('.');
    if (point != std::string::npos) {
        exponent -= static_cast<long>(digits.size() - point - 1);
        digits.erase(point, 1);
    }
    mpz_class mantissa(digits, 10);
    mpz_class scale;
    mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(exponent < 0 ? -exponent : exponent));
    mpq_class out = exponent < 0 ? mpq_class(mantissa, scale) : mpq_class(mantissa * scale);
    out.canonicalize();
    return out;
}

mpq_class units_mm(std::int64_t units) {
    mpq_class q(static_cast<long>(units), 10000);
    q.canonicalize();
    return q;
}

struct Stone {
    std::int64_t x = 0;  // 0.0001 mm
    std::int64_t y = 0;
    std::int64_t radius = 0;
    int size = 0;
    int owner = 0;
};

struct Layout {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t gap = 0;
    std::vector<Stone> stones;
};

Layout generate(std::mt19937_64& rng) {
    auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
    Layout layout;
    layout.gap = kGaps[pick(4)];
    const std::int64_t count = pick(401);
    // A jittered lattice whose pitch decides how crowded the layout is.
    const std::int64_t pitch = 60'000 + pick(80'000);
    // At least ten columns keep every centre within the 1200 mm the reader accepts.
    const std::int64_t columns = 10 + pick(25);
    layout.width = std::min<std::int64_t>(6'000'000, (columns + 1) * pitch);
    layout.height = std::min<std::int64_t>(6'000'000, (count / columns + 2) * pitch);
    for (std::int64_t i = 0; i < count; ++i) {
        Stone s;
        s.size = static_cast<int>(pick(12));
        s.owner = static_cast<int>(pick(4));
        s.radius = (kDiameters[s.size] + kAllowanceUnits[s.owner]) / 2;
        const std::int64_t kind = pick(100);
        if (kind < 4 && i > 0) {
            // Overlap with an earlier stone.
            const Stone& other = layout.stones[static_cast<std::size_t>(pick(static_cast<std::uint64_t>(i)))];
            s.x = other.x + pick(20'000) - 10'000;
            s.y = other.y + pick(20'000) - 10'000;
        } else if (kind < 10 && i > 0) {
            // Exactly the required distance from an earlier stone, along an axis or a 3-4-5 diagonal.
            const Stone& other = layout.stones[static_cast<std::size_t>(pick(static_cast<std::uint64_t>(i)))];
            const std::int64_t q = other.radius + layout.gap + s.radius;
            if (q % 5 == 0 && pick(2) == 0) {
                s.x = other.x + 3 * q / 5;
                s.y = other.y - 4 * q / 5;
            } else {
                s.x = other.x + (pick(2) == 0 ? q : -q);
                s.y = other.y;
            }
        } else if (kind < 13) {
            // On the frame edge, one unit beyond it, or well outside.
            const std::int64_t edge = pick(3);
            s.x = edge == 0 ? s.radius : edge == 1 ? s.radius - 1 : -pick(200'000);
            s.y = s.radius + pick(static_cast<std::uint64_t>(std::max<std::int64_t>(1, layout.height - 2 * s.radius)));
        } else {
            s.x = (i % columns + 1) * pitch + pick(40'000) - 20'000;
            s.y = (i / columns + 1) * pitch + pick(40'000) - 20'000;
        }
        layout.stones.push_back(s);
    }
    return layout;
}

json model_json() {
    json objects = json::object();
    for (int o = 0; o < 4; ++o) objects[kOwners[o]] = {{"kind", "text"}, {"size", "SS10"}, {"holeExtra", kAllowances[o]}};
    return {{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", objects}};
}

// Coordinates in units of 10^-places mm: the units path at 4 places, the shifted copy at 5.
json layout_request(const Layout& layout, bool shifted) {
    json points = json::array();
    for (std::size_t i = 0; i < layout.stones.size(); ++i) {
        const Stone& s = layout.stones[i];
        // The nearest double to the decimal: the quotient of two exact integers.
        const double x = shifted ? static_cast<double>(s.x * 10 + 1) / 100000.0 : static_cast<double>(s.x) / 10000.0;
        const double y = shifted ? static_cast<double>(s.y * 10 + 1) / 100000.0 : static_cast<double>(s.y) / 10000.0;
        points.push_back({{"id70a", "s" + std::to_string(i)}, {"x", x}, {"y", y}, {"owner70a", kOwners[s.owner]},
                          {"size70a", kNames[s.size]}, {"color", 0}});
    }
    return {{"schema", 1},
            {"algorithm", "radius70a-v1"},
            {"operation", "inspect"},
            {"points", points},
            {"options", {{"width", static_cast<double>(layout.width) / 10000.0},
                         {"height", static_cast<double>(layout.height) / 10000.0},
                         {"gap", static_cast<double>(layout.gap) / 10000.0}}},
            {"model", model_json()}};
}

struct Reference {
    std::uint64_t violations = 0;
    std::vector<std::uint64_t> outside;
};

// O(n^2) over the request's own numbers. A pair whose centres are more than a millimetre beyond the
// required distance on one axis is skipped in doubles; every other pair is decided exactly.
Reference reference(const json& request, const Layout& layout) {
    const json& points = request["points"];
    const std::size_t n = points.size();
    std::vector<mpq_class> xs(n), ys(n), rs(n);
    std::vector<double> xd(n), yd(n);
    for (std::size_t i = 0; i < n; ++i) {
        xd[i] = points[i]["x"].get<double>();
        yd[i] = points[i]["y"].get<double>();
        xs[i] = exact_shortest(xd[i]);
        ys[i] = exact_shortest(yd[i]);
        rs[i] = units_mm(layout.stones[i].radius);
    }
    const mpq_class width = exact_shortest(request["options"]["width"].get<double>());
    const mpq_class height = exact_shortest(request["options"]["height"].get<double>());
    const mpq_class gap = exact_shortest(request["options"]["gap"].get<double>());
    Reference out;
    mpq_class dx, dy, q;
    for (std::size_t j = 0; j < n; ++j) {
        if (!(xs[j] >= rs[j] && ys[j] >= rs[j] && xs[j] + rs[j] <= width && ys[j] + rs[j] <= height))
            out.outside.push_back(j);
        for (std::size_t i = 0; i < j; ++i) {
            const double reach = (layout.stones[i].radius + layout.stones[j].radius + layout.gap) / 10000.0 + 1.0;
            if (std::abs(xd[j] - xd[i]) > reach || std::abs(yd[j] - yd[i]) > reach) continue;
            dx = xs[j] - xs[i];
            dy = ys[j] - ys[i];
            q = rs[i] + gap + rs[j];
            if (dx * dx + dy * dy < q * q) ++out.violations;
        }
    }
    return out;
}

TEST(MixedSizeReference, BothPathsAgreeWithExactRationals) {
    std::mt19937_64 rng(70'2026);
    int partial = 0;  // layouts with some violations, yet fewer than the units path's stop
    int passing = 0;
    for (int round = 0; round < 300; ++round) {
        const Layout layout = generate(rng);
        for (const bool shifted : {false, true}) {
            const json v = layout_request(layout, shifted);
            auto request = read_radius_request(v);
            ASSERT_TRUE(request) << reason(request);
            auto report = run_mixed_size_validation(*request, make_cancel_flag());
            ASSERT_TRUE(report) << "round " << round << ": " << reason(report);
            const Reference expected = reference(v, layout);
            const bool pass = expected.violations == 0 && expected.outside.empty();
            const std::string where = "round " + std::to_string(round) + (shifted ? " shifted" : "");
            EXPECT_EQ((*report)["pass"].get<bool>(), pass) << where;
            EXPECT_EQ(report->contains("coordinatePolicy"), shifted && !layout.stones.empty()) << where;
            const bool complete = !(*report)["truncated"].get<bool>();
            if (shifted || complete) {
                EXPECT_EQ((*report)["outside"].get<std::vector<std::uint64_t>>(), expected.outside) << where;
            }
            if (expected.violations < kMixedUnitsFindingLimit) {
                EXPECT_EQ((*report)["violations"].get<std::uint64_t>(), expected.violations) << where;
                if (!shifted && expected.violations > 0) ++partial;
            }
            if (shifted) {
                EXPECT_EQ((*report)["violations"].get<std::uint64_t>(), expected.violations) << where;
                EXPECT_EQ((*report)["decimalPrecision"], layout.stones.empty() ? json() : json(5)) << where;
            }
            if (!shifted && pass) ++passing;
        }
    }
    // The generator reaches the cases that matter.
    EXPECT_GT(partial, 30);
    EXPECT_GT(passing, 10);
}

}  // namespace
}  // namespace corv
