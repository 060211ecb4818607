#include "editing/edit_contexts.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

using namespace std::chrono_literals;

EditIdentity edit_identity(std::uint64_t session = 3) { return {1, "project", 7, 2, session}; }

// Three stones of radii 1, 1.5 and 2; stones 0 and 2 selected.
std::shared_ptr<EditContext> context(MonotonicInstant created, bool inspect = false) {
    auto c = std::make_shared<EditContext>();
    c->identity = edit_identity();
    c->point_radii = {1.0, 1.5, 2.0};
    c->created = created;
    c->selection = {0, 2};
    c->inspect = inspect;
    return c;
}

EditChange change(std::int64_t i, double radius) { return {i, {1, 1, radius}}; }

const MonotonicInstant t0{std::chrono::hours(2)};

TEST(EditContexts, FindPrunesThenMatchesTheIdentity) {
    EditContextMap contexts;
    auto live = context(t0);
    auto old = context(t0 - 120s);
    contexts.emplace(1, live);
    contexts.emplace(2, old);
    EXPECT_EQ(find_edit_context(contexts, 2, edit_identity(), t0).error(), kUnknownEditContextText);
    EXPECT_TRUE(is_cancelled(old->cancel));
    EXPECT_EQ(contexts.size(), 1u);
    EXPECT_EQ(find_edit_context(contexts, 1, edit_identity(4), t0).error(), kEditIdentityMismatchText);
    auto found = find_edit_context(contexts, 1, edit_identity(), t0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), live.get());
    raise_cancel_flag(live->cancel);
    EXPECT_EQ(find_edit_context(contexts, 1, edit_identity(), t0).error(), kUnknownEditContextText);
}

TEST(EditContexts, ChangeListRules) {
    const auto c = context(t0);
    struct Case {
        const char* name;
        std::vector<EditChange> changes;
        std::string_view failure;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"empty list", {}, ""},
        {"selected stones keep their radii", {change(0, 1.0), change(2, 2.0), change(-1, 6.5), change(-1, 0.1)}, ""},
        {"unselected stone", {change(1, 1.5)}, kUnselectedEditText},
        {"changed radius", {change(2, 2.0000000001)}, kUnselectedEditText},
        {"named twice", {change(0, 1.0), change(0, 1.0)}, kUnselectedEditText},
        {"new-stone identity -2", {change(-2, 1.0)}, kNewStoneIdentityText},
        {"first failure decides", {change(-2, 1.0), change(1, 1.5)}, kNewStoneIdentityText},
        {"129 changes", std::vector<EditChange>(129, change(-1, 1)), kEditSelectionLimitText},
        {"128 changes", std::vector<EditChange>(128, change(-1, 1)), ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = check_edit_changes(*c, edit_identity(), k.changes, t0);
        EXPECT_EQ(r ? std::string() : r.error(), k.failure);
    }

    // A selected index beyond the layout's points never passes.
    auto odd = context(t0);
    odd->selection.insert(9);
    EXPECT_EQ(check_edit_changes(*odd, edit_identity(), std::vector{change(9, 1.0)}, t0).error(), kUnselectedEditText);
}

TEST(EditContexts, StaleBeforeLimitsAndInspectRaisesTheLimit) {
    const auto c = context(t0);
    const std::vector<EditChange> many(129, change(-1, 1));
    EXPECT_EQ(check_edit_changes(*c, edit_identity(9), many, t0).error(), kStaleEditContextText);
    EXPECT_EQ(check_edit_changes(*c, edit_identity(), {}, t0 + 120s).error(), kStaleEditContextText);
    EXPECT_TRUE(check_edit_changes(*c, edit_identity(), {}, t0 + 119999ms));
    const auto inspect = context(t0, true);
    EXPECT_TRUE(check_edit_changes(*inspect, edit_identity(), many, t0));
    const std::vector<EditChange> too_many(100'001, change(-1, 1));
    EXPECT_EQ(check_edit_changes(*inspect, edit_identity(), too_many, t0).error(), kEditSelectionLimitText);
    raise_cancel_flag(c->cancel);
    EXPECT_EQ(check_edit_changes(*c, edit_identity(), {}, t0).error(), kStaleEditContextText);
}

}  // namespace
}  // namespace corv
