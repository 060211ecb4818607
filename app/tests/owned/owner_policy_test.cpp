/*
 * Runs apply_owner_policy over JSON project documents and compares either the exact refusal text
 * or the members of the returned policy. policy_context wraps a document into the activation
 * context that the policy reads, and policy_of adds a default size, a default hole allowance and a
 * cancel flag that is not raised. The first test spoils one input at a time and expects a given
 * refusal, with a few accepted variants between them. The second reads the values of accepted
 * policies, with and without a named catalog. Documents are edited before the call, so the policy
 * is judged by its input alone.
 */
#include "owned/owner_policy.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "owned/owned_image_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The default path of one part, "base", is the one the accepted cases use. The nested case passes
// two parts to show that the path itself is checked.
ActivationContext policy_context(json document, std::vector<std::string> body_path = {"base"}) {
    ActivationContext context;
    context.owner = test::kOwner;
    context.body_path = std::move(body_path);
    // The options are copied out before the next line moves the document away. In the other order
    // this would read a moved-from value.
    context.options = std::make_shared<json>(document["base"]["options"]);
    context.document = std::make_shared<json>(std::move(document));
    return context;
}

// The document is copied on its way into the context, so the caller's own stays as it was and can
// be compared with the policy afterwards.
std::expected<json, std::string> policy_of(const json& document, double extra = 0.2,
                                           StoneSizeName size = StoneSizeName::SS10) {
    return apply_owner_policy(policy_context(document), size, extra, make_cancel_flag());
}

TEST(OwnerPolicy, RefusalsInCheckOrder) {
    struct Case {
        const char* name;
        void (*change)(json&);
        double extra;
        const char* failure;  // nullptr: a policy result
    };
    // Allowances of 0 and 2 pass while -0.1 and 2.0001 are refused, so both ends of the range
    // belong to it. The version case holds the float 1.0, which is refused although it equals 1 as
    // a number. The perStoneManual59 edit passes on stone 40 and is refused on stone 3: the image
    // stones come first in the list, and the lettering stones start at 40.
    const Case cases[] = {
        {"as written", [](json&) {}, 0.2, nullptr},
        {"no allowance", [](json&) {}, 0, nullptr},
        {"quarter", [](json&) {}, 0.25, nullptr},
        {"largest allowance", [](json&) {}, 2, nullptr},
        {"five decimals", [](json&) {}, 0.12345, "Invalid image hole allowance or precision"},
        {"above two", [](json&) {}, 2.0001, "Invalid image hole allowance or precision"},
        {"negative", [](json&) {}, -0.1, "Invalid image hole allowance or precision"},
        {"not a number", [](json&) {}, std::nan(""), "Invalid image hole allowance or precision"},
        {"version 1.0", [](json& d) { d["mixed"]["version"] = 1.0; }, 0.2,
         "Native image-owner preparation requires an existing mixed envelope"},
        {"no mixed model", [](json& d) { d.erase("mixed"); }, 0.2,
         "Native image-owner preparation requires an existing mixed envelope"},
        {"another format", [](json& d) { d["format"] = "CorvensteadDivurarozoRurade"; }, 0.2,
         "Native image-owner preparation requires an existing mixed envelope"},
        {"sample source", [](json& d) { d["base"]["source"]["type"] = "sample"; }, 0.2, nullptr},
        {"text source", [](json& d) { d["base"]["source"]["type"] = "text"; }, 0.2, "Load image or sample artwork first"},
        {"no source", [](json& d) { d["base"].erase("source"); }, 0.2, "Load image or sample artwork first"},
        {"no exclusions list", [](json& d) { d["typography"].erase("excluded"); }, 0.2,
         "Restore exclusions before image regeneration"},
        {"an exclusion", [](json& d) { d["typography"]["excluded"].push_back("t65-x"); }, 0.2,
         "Restore exclusions before image regeneration"},
        {"stones not a list", [](json& d) { d["base"]["stones"] = json::object(); }, 0.2,
         "Invalid retained image points"},
        {"manual edit of a lettering stone", [](json& d) { d["base"]["stones"][40]["perStoneManual59"] = true; }, 0.2,
         nullptr},
        {"manual edit of an image stone", [](json& d) { d["base"]["stones"][3]["perStoneManual59"] = true; }, 0.2,
         "Image overrides, manual edits or protected stones cannot be discarded"},
        {"size override of an image stone", [](json& d) { d["base"]["stones"][3]["size70a"] = "SS6"; }, 0.2,
         "Image overrides, manual edits or protected stones cannot be discarded"},
        {"locked image stone", [](json& d) { d["base"]["stones"][0]["locked"] = true; }, 0.2,
         "Image overrides, manual edits or protected stones cannot be discarded"},
        {"no image owner", [](json& d) { d["mixed"]["objects"].erase("image"); }, 0.2, "Missing retained image owner"},
        {"another catalog", [](json& d) { d["mixed"]["catalog70s"] = "other"; }, 0.2, "Unknown mixed-size catalog"},
    };
    for (const Case& c : cases) {
        // Each case gets a new project, so an erased member or an added exclusion cannot reach the
        // next case.
        json document = test::image_owner_project();
        c.change(document);
        auto policy = policy_of(document, c.extra);
        // The refusals are compared as whole texts, so a case also fails when some other check
        // stops the document first.
        if (c.failure == nullptr) {
            EXPECT_TRUE(policy) << c.name << ": " << reason(policy);
        } else {
            EXPECT_EQ(reason(policy), c.failure) << c.name;
        }
    }

    // The document is the unchanged fixture that passes under "base". Only the longer path
    // differs, and it gets the same refusal as a missing mixed model.
    ActivationContext nested = policy_context(test::image_owner_project(), {"project", "base"});
    EXPECT_EQ(reason(apply_owner_policy(nested, StoneSizeName::SS10, 0.2, make_cancel_flag())),
              "Native image-owner preparation requires an existing mixed envelope");

    // The stone list is replaced by 50,001 empty records. The refusal has the same text as the
    // case whose stones are not a list.
    json crowded = test::image_owner_project(0, 0, false);
    crowded["base"]["stones"] = json::array();
    for (int i = 0; i < 50'001; ++i) crowded["base"]["stones"].push_back(json::object());
    EXPECT_EQ(reason(policy_of(crowded)), "Invalid retained image points");

    // The flag is raised before the call and the document is otherwise acceptable, so the
    // cancellation is the only reason left to refuse.
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(apply_owner_policy(policy_context(test::image_owner_project()), StoneSizeName::SS10, 0.2, cancel)),
              "Native owner preparation cancelled");
}

TEST(OwnerPolicy, RecalibratesTheImageOwner) {
    const json document = test::image_owner_project();
    auto policy = policy_of(document, 0.3, StoneSizeName::SS10);
    ASSERT_TRUE(policy) << reason(policy);
    const json& owner = policy->at("model").at("objects").at("image");
    // The hole is the stone diameter plus the allowance: 2.8 + 0.3 = 3.1. JSON floats are compared
    // exactly, and the plain double sum of these two is 3.0999999999999996, so an unrounded
    // addition would fail here. Comparing the whole object also catches a member too many.
    EXPECT_EQ(owner, (json{{"kind", "image"}, {"size", "SS10"}, {"holeExtra", 0.3}, {"diameter70s", 2.8},
                           {"holeDiameter70s", 3.1}}));
    // The text owner and the rest of the model are carried over as they were.
    EXPECT_EQ(policy->at("model").at("objects").at(test::kTextOwner), document["mixed"]["objects"][test::kTextOwner]);
    const json& options = policy->at("options");
    EXPECT_EQ(options.at("size"), "SS10");
    EXPECT_EQ(options.at("diameter"), 2.8);
    EXPECT_EQ(options.at("holeExtra"), 0.3);
    EXPECT_EQ(options.at("gap"), document["base"]["options"]["gap"]);
    EXPECT_EQ(policy->at("algorithm"), "owner-policy-g159-v1");
    EXPECT_EQ(policy->at("schema"), 1);
    EXPECT_EQ(policy->at("generationCompleted"), false);
    EXPECT_EQ(policy->at("canApply"), false);
    EXPECT_EQ(policy->at("source"), document["base"]["source"]);
    EXPECT_EQ(policy->at("textObjects"), document["typography"]["objects"]);
    // Stones 40 to 45 are the six lettering stones. They must come back complete and in document
    // order, with no image stone among them.
    json text_stones = json::array();
    for (std::size_t i = 40; i < 46; ++i) text_stones.push_back(document["base"]["stones"][i]);
    EXPECT_EQ(policy->at("textStones"), text_stones);

    // The diameter follows the size that is asked for: SS8 gives 2.4, and 2.4 + 0.2 = 2.6 for the
    // hole.
    auto smaller = policy_of(document, 0.2, StoneSizeName::SS8);
    ASSERT_TRUE(smaller) << reason(smaller);
    EXPECT_EQ(smaller->at("model").at("objects").at("image").at("holeDiameter70s"), 2.6);
    EXPECT_EQ(smaller->at("options").at("diameter"), 2.4);

    // Without a named catalog the owner carries no calibration; the options take the size's
    // diameter from the size table.
    json uncatalogued = document;
    // The catalog name is erased, not changed: an unknown name is refused in the test above, while
    // a missing one is accepted.
    uncatalogued["mixed"].erase("catalog70s");
    // The calibration leaves every owner, the text owner included, so no object keeps catalog
    // values once the catalog is gone. Erasing a key that an object lacks does nothing.
    for (auto& [key, value] : uncatalogued["mixed"]["objects"].items()) {
        value.erase("diameter70s");
        value.erase("holeDiameter70s");
    }
    auto plain = policy_of(uncatalogued, 0.2, StoneSizeName::SS8);
    ASSERT_TRUE(plain) << reason(plain);
    EXPECT_EQ(plain->at("model").at("objects").at("image"), (json{{"kind", "image"}, {"size", "SS8"}, {"holeExtra", 0.2}}));
    EXPECT_EQ(plain->at("options").at("diameter"), 2.4);
}

}  // namespace
}  // namespace corv
