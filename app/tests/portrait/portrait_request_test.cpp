// The portrait request as read from JSON, and the contract check: its order of checks, the
// physical bounds, the six-decimal rule and the hole summed in millionths.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reason.hpp"
#include "portrait/portrait_request.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Every physical refusal shares this one text, so a case that expects it shows that the frame was
// refused but not by which bound. That is why each such case changes only the property it names
// and leaves the rest of the request valid.
constexpr const char* kPhysicalSentence =
    "Divererara requires a square frame, SS6/SS10, density100%, no axis spacing and valid selected clearance. "
    "Settings retained.";

// The baseline that the contract accepts unchanged. Tests copy it and spoil one thing, so a
// refusal can be traced to that edit. If a value here stopped being valid, nearly every case below
// would fail together.
PortraitRequest valid_request() {
    PortraitRequest r;
    r.schema = 1;
    r.algorithm = "divererara-p06-p12-mi02-v2";
    r.interpretation = "p06-p10-p12-mask-only-v1";
    r.subject_kind = "other";
    // The frame holds exactly 640 * 640 * 3 = 1228800 bytes; the short-frame case shows that one
    // byte fewer is refused.
    r.rgb.assign(640 * 640 * 3, 0);
    // The digest has the right form but does not belong to an all-zero frame. Its acceptance shows
    // that this check judges length and letter case, not whether the digest matches the pixels.
    r.source_sha256 = std::string(64, 'a');
    // Filled by position: width, height, diameter, hole allowance, gap, density, the two axis
    // spacings, size. The diameter and size must agree, 2.8 with SS10 or 2.0 with SS6, so changing
    // one alone gives a refused request.
    r.physical = {600, 600, 2.8, 0.2, 0.6, 100, 0, 0, "SS10"};
    r.revision = 1;
    return r;
}

// Single-fault cases fix the limits from both sides, such as gap 0.5 refused and 0.51 accepted.
// The double-fault cases at the end fix the order: each breaks two neighbouring checks, and the
// text returned tells which ran first. Chained together they give contract, identity, shadow lift,
// subject kind, physical, interpretation.
TEST(PortraitContract, ChecksInOrder) {
    using Edit = std::function<void(PortraitRequest&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;  // "" when accepted
    };
    // NaN compares false with everything, so a bound written as "below the minimum or above the
    // maximum" would let it through. The gap case requires a refusal.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"width = height = 600", [](PortraitRequest&) {}, ""},
        {"width = height = 10", [](PortraitRequest& r) { r.physical.width = r.physical.height = 10; }, ""},
        {"width 600.5", [](PortraitRequest& r) { r.physical.width = r.physical.height = 600.5; }, kPhysicalSentence},
        {"width 9.999999", [](PortraitRequest& r) { r.physical.width = r.physical.height = 9.999999; },
         kPhysicalSentence},
        {"100 against 100.000001",
         [](PortraitRequest& r) {
             // The sides differ by one millionth, the smallest step six decimals can express, and
             // the frame must still be refused.
             r.physical.width = 100;
             r.physical.height = 100.000001;
         },
         kPhysicalSentence},
        {"gap 0.51", [](PortraitRequest& r) { r.physical.gap = 0.51; }, ""},
        {"gap 10", [](PortraitRequest& r) { r.physical.gap = 10; }, ""},
        {"gap 0.5", [](PortraitRequest& r) { r.physical.gap = 0.5; }, kPhysicalSentence},
        {"gap 10.000001", [](PortraitRequest& r) { r.physical.gap = 10.000001; }, kPhysicalSentence},
        {"gap NaN", [nan](PortraitRequest& r) { r.physical.gap = nan; }, kPhysicalSentence},
        {"SS10 with 2.0", [](PortraitRequest& r) { r.physical.diameter = 2.0; }, kPhysicalSentence},
        {"SS8", [](PortraitRequest& r) { r.physical.size = "SS8"; }, kPhysicalSentence},
        {"ss10", [](PortraitRequest& r) { r.physical.size = "ss10"; }, kPhysicalSentence},
        {"SS6 with 2.8", [](PortraitRequest& r) { r.physical.size = "SS6"; }, kPhysicalSentence},
        {"holeExtra 2.000001", [](PortraitRequest& r) { r.physical.hole_extra = 2.000001; }, kPhysicalSentence},
        {"holeExtra -0.1", [](PortraitRequest& r) { r.physical.hole_extra = -0.1; }, kPhysicalSentence},
        {"density 99", [](PortraitRequest& r) { r.physical.density = 99; }, kPhysicalSentence},
        {"spaceX 0.1", [](PortraitRequest& r) { r.physical.space_x = 0.1; }, kPhysicalSentence},
        {"spaceY 0.1", [](PortraitRequest& r) { r.physical.space_y = 0.1; }, kPhysicalSentence},
        {"holeExtra 0.1234567", [](PortraitRequest& r) { r.physical.hole_extra = 0.1234567; },
         "Unsupported physical precision; nothing rounded"},
        {"shadowLift 100", [](PortraitRequest& r) { r.shadow_lift = 100; }, ""},
        {"shadowLift 101", [](PortraitRequest& r) { r.shadow_lift = 101; }, "Shadow Lift must be in 0..=100, got 101"},
        {"shadowLift 255", [](PortraitRequest& r) { r.shadow_lift = 255; }, "Shadow Lift must be in 0..=100, got 255"},
        {"revision 2^53 - 1", [](PortraitRequest& r) { r.revision = (std::uint64_t{1} << 53) - 1; }, ""},
        {"revision 2^53", [](PortraitRequest& r) { r.revision = std::uint64_t{1} << 53; },
         "Unsupported native portrait contract"},
        {"schema 2", [](PortraitRequest& r) { r.schema = 2; }, "Unsupported native portrait contract"},
        {"another algorithm", [](PortraitRequest& r) { r.algorithm += "x"; }, "Unsupported native portrait contract"},
        {"a short frame", [](PortraitRequest& r) { r.rgb.pop_back(); }, "Unsupported native portrait contract"},
        {"an upper-case digest", [](PortraitRequest& r) { r.source_sha256 = std::string(64, 'A'); },
         "Invalid portrait frame identity"},
        {"a 63-character digest", [](PortraitRequest& r) { r.source_sha256.pop_back(); },
         "Invalid portrait frame identity"},
        {"subject kind People", [](PortraitRequest& r) { r.subject_kind = "People"; },
         "Choose People or Other subjects explicitly"},
        {"unknown interpretation", [](PortraitRequest& r) { r.interpretation = "p06"; },
         "Unknown versioned portrait interpretation"},
        // Earlier checks win over later ones.
        {"contract before identity", [](PortraitRequest& r) {
             r.schema = 0;
             r.source_sha256.clear();
         },
         "Unsupported native portrait contract"},
        {"identity before shadow lift", [](PortraitRequest& r) {
             r.source_sha256.clear();
             // 101 is the first value past the accepted 100, so the lift is invalid too and only
             // the order of checks decides the answer.
             r.shadow_lift = 101;
         },
         "Invalid portrait frame identity"},
        {"shadow lift before subject kind", [](PortraitRequest& r) {
             r.shadow_lift = 101;
             r.subject_kind.clear();
         },
         "Shadow Lift must be in 0..=100, got 101"},
        {"subject kind before physical", [](PortraitRequest& r) {
             r.subject_kind.clear();
             r.physical.size = "SS8";
         },
         "Choose People or Other subjects explicitly"},
        {"physical before interpretation", [](PortraitRequest& r) {
             // The interpretation is judged last, so the bad size has to be reported first.
             r.physical.size = "SS8";
             r.interpretation.clear();
         },
         kPhysicalSentence},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh request; edits made to a shared one would pile up and hide
        // which of them caused the refusal.
        PortraitRequest r = valid_request();
        c.edit(r);
        EXPECT_EQ(reason(check_portrait_contract(r)), c.expected) << c.name;
    }
}

// The hole is diameter plus allowance, compared exactly. Adding doubles directly gives 2.8 + 0.3 =
// 3.0999999999999996, which is not the double 3.1. In millionths, 2800000 + 300000 = 3100000, and
// dividing by a million gives 3.1 itself.
TEST(PortraitContract, HoleIsSummedInMillionths) {
    struct Case {
        const char* size;
        double diameter;
        double allowance;
        double hole;
    };
    // Allowances 0 and 2 are the two ends of the accepted range, so both limits are inclusive.
    const Case cases[] = {
        {"SS6", 2.0, 0.3, 2.3}, {"SS10", 2.8, 0.2, 3.0}, {"SS10", 2.8, 0.3, 3.1}, {"SS6", 2.0, 0, 2.0},
        {"SS10", 2.8, 2, 4.8},
    };
    for (const Case& c : cases) {
        PortraitRequest r = valid_request();
        r.physical.size = c.size;
        r.physical.diameter = c.diameter;
        r.physical.hole_extra = c.allowance;
        const auto contract = check_portrait_contract(r);
        // A refused result holds no contract to dereference, so the test stops here and prints the
        // reason.
        ASSERT_TRUE(contract.has_value()) << reason(contract);
        EXPECT_EQ(contract->hole_diameter, c.hole) << c.size << " + " << c.allowance;
    }
    PortraitRequest r = valid_request();
    r.interpretation = "p06-ms01-p12-mask-interface-v1";
    r.shadow_lift = 37;
    const auto contract = check_portrait_contract(r);
    ASSERT_TRUE(contract.has_value());
    EXPECT_EQ(contract->interpretation, PortraitInterpretation::MaskInterfaceV1);
    // The numeric value is pinned as well as the name, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(contract->interpretation), 1);
    EXPECT_EQ(contract->shadow_lift, 37);
}

// 0.6 becomes 600000, while 0.1234567 would be 123456.7 millionths and is refused rather than
// rounded. The magnitude limit of 1000 is inclusive and has its own text. Negative values pass
// here, so refusing a negative allowance is left to the contract check.
TEST(PortraitContract, RoundsToMillionthsOrRefuses) {
    struct Case {
        double mm;
        std::int64_t micro;
        std::string failure;
    };
    const Case cases[] = {
        {0.6, 600000, ""},
        {-2.5, -2500000, ""},
        {1000, 1000000000, ""},
        {1000.000001, 0, "Invalid physical value"},
        {std::numeric_limits<double>::infinity(), 0, "Invalid physical value"},
        {std::numeric_limits<double>::quiet_NaN(), 0, "Invalid physical value"},
        {0.1234567, 0, "Unsupported physical precision; nothing rounded"},
    };
    for (const Case& c : cases) {
        const auto m = round_physical_micro(c.mm);
        EXPECT_EQ(reason(m), c.failure) << c.mm;
        // Only a successful result may be dereferenced; the 0 in the refused rows is never
        // compared.
        if (m) {
            EXPECT_EQ(*m, c.micro) << c.mm;
        }
    }
}

// Builds a whole request as JSON text. The closing brace is added last, so extra must be empty or
// start with a comma followed by a further member.
std::string request_text(const std::string& extra, bool with_lift) {
    std::string rgb = "[";
    for (std::size_t i = 0; i < 640 * 640 * 3; ++i) rgb += i == 0 ? "7" : ",7";
    rgb += "]";
    std::string text = R"({"schema":1,"algorithm":"divererara-p06-p12-mi02-v2","interpretation":"p06-p10-p12-mask-only-v1",)"
                       R"("subjectKind":"other","sourceSha256":")" +
                       std::string(64, 'a') + R"(","revision":9,)"
                       R"("physical":{"width":100,"height":100,"diameter":2.8,"holeExtra":0.2,"gap":0.6,)"
                       R"("density":100,"spaceX":0,"spaceY":0,"size":"SS10"},"rgb":)" +
                       rgb;
    if (with_lift) text += R"(,"shadowLift":40)";
    return text + extra + "}";
}

// Eight keys are present in each text and shadowLift is the optional ninth. Reading and checking
// are separate steps: the reader fills the request, then the contract judges it.
TEST(PortraitRequestReader, ReadsTheNineKeys) {
    JsonReadOptions options;
    options.compact_byte_arrays = true;
    const auto lifted = read_json(request_text("", true), options);
    ASSERT_TRUE(lifted.has_value());
    const auto request = read_portrait_request(*lifted);
    ASSERT_TRUE(request.has_value()) << reason(request);
    EXPECT_EQ(request->rgb.size(), 640u * 640u * 3u);
    // Together with the size, the last byte shows that the array was read through to its end.
    EXPECT_EQ(request->rgb.back(), 7);
    EXPECT_EQ(request->shadow_lift, 40);
    EXPECT_EQ(request->revision, 9u);
    EXPECT_EQ(request->physical.size, "SS10");
    EXPECT_TRUE(check_portrait_contract(*request).has_value());

    const auto plain = read_json(request_text("", false), options);
    ASSERT_TRUE(plain.has_value());
    const auto unlifted = read_portrait_request(*plain);
    ASSERT_TRUE(unlifted.has_value()) << reason(unlifted);
    // A request without shadowLift reads as 0, meaning the key may be left out.
    EXPECT_EQ(unlifted->shadow_lift, 0);

    const auto surplus = read_json(request_text(R"(,"framing":{"mode":"original"})", false), options);
    ASSERT_TRUE(surplus.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the message may continue after the field name.
    EXPECT_EQ(reason(read_portrait_request(*surplus)).rfind("unknown field `framing`", 0), 0u)
        << reason(read_portrait_request(*surplus));
}

}  // namespace
}  // namespace corv
