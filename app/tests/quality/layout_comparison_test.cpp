// The layout comparison called on its own, with a hand-made preview analysis: how a stone entry's
// members are found whatever else the entry holds.

#include "quality/layout_comparison.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A 20 x 20 mm design on a 20 x 20 pixel preview, every pixel retained in one component; hole
// 3 mm, so the default disc has a radius of 1.5 mm.
struct Preview {
    QualityPhysical physical{20, 20, 2.8, 0.2, 100, 3.0, 0.3, 3.3};
    std::vector<std::uint32_t> labels = std::vector<std::uint32_t>(400, 1);
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(400, 1);
    std::vector<QualityComponent> components{QualityComponent{400, 0, 0, 20, 20, 400.0}};
    QualityLayoutInputs inputs() const { return {20, 20, &physical, labels, mask, components, 400, std::nullopt}; }
};

// What an accepted entry yields, or the failure's sentence.
std::string outcome(const json& entry) {
    const Preview p;
    auto compared = compare_quality_layout(json::array({entry}), p.inputs(), make_cancel_flag());
    if (!compared) return compared.error();
    const QualityLayoutCheck& post = compared->post;
    return "covered " + std::to_string(post.covered_pixels) + " width " + std::to_string(post.bounds->width);
}

// Entries of one to six members, the stone's own among names that sort before, between and after
// them ("a" < "color" < "id" < "radius" < "x" < "y" < "zz"): each member is found wherever it lies in
// the object, and a missing one is missed.
TEST(QualityLayoutMembers, AreFoundWhateverElseTheEntryHolds) {
    const std::string plain = outcome({{"x", 10}, {"y", 10}});
    const std::string wide = outcome({{"x", 10.0}, {"y", 10.0}, {"radius", 3.0}});
    ASSERT_NE(plain, wide);
    const std::string refused_color = "Unsupported quality color identity";
    struct Case {
        json entry;
        std::string expected;
    };
    const Case cases[] = {
        {{{"x", 10.0}}, "Unsupported quality field: y"},
        {{{"y", 10.0}}, "Unsupported quality field: x"},
        {{{"y", 10.0}, {"zz", 1}}, "Unsupported quality field: x"},
        {{{"a", 10.0}, {"x", 10.0}}, "Unsupported quality field: y"},
        {{{"x", 10.0}, {"y", 10.0}}, plain},
        {{{"x", 10}, {"y", 10}}, plain},
        {{{"x", 10.0}, {"y", 10.0}, {"a", "#fff"}}, plain},
        {{{"x", 10.0}, {"y", 10.0}, {"zz", nullptr}}, plain},
        {{{"x", 10.0}, {"y", 10.0}, {"color", "#fff"}}, plain},
        {{{"x", 10.0}, {"y", 10.0}, {"color", 5}}, refused_color},
        {{{"x", 10.0}, {"y", 10.0}, {"radius", 3.0}}, wide},
        {{{"x", 10.0}, {"y", 10.0}, {"radius", 3}}, wide},
        {{{"x", 10.0}, {"y", 10.0}, {"radius", 0.0}}, plain},
        {{{"x", 10.0}, {"y", 10.0}, {"radius", 3.0}, {"color", "#fff"}}, wide},
        {{{"x", 10.0}, {"y", 10.0}, {"radius", 3.0}, {"color", 5}}, refused_color},
        {{{"x", 10.0}, {"y", 10.0}, {"a", 1}, {"color", 5}}, refused_color},
        {{{"x", 10.0}, {"y", 10.0}, {"id", 1}, {"zz", 1}}, plain},
        {{{"x", 10.0}, {"y", 10.0}, {"a", 1}, {"id", 1}, {"radius", 3.0}, {"zz", 1}}, wide},
        {{{"a", 1}, {"id", 1}, {"radius", 3.0}, {"y", 10.0}, {"zz", 1}}, "Unsupported quality field: x"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.entry), c.expected) << c.entry.dump();
}

}  // namespace
}  // namespace corv
