#include "artwork/source_edit_sessions.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

using namespace std::chrono_literals;

SourceEditIdentity identity(std::string settings = "{}") {
    return {1, "project", 4, 1, 9, std::move(settings)};
}

struct SessionsFixture : ::testing::Test {
    MonotonicInstant t0{std::chrono::hours(1)};
    SourceEditSessionMap sessions;
    std::shared_ptr<SourceEditSession> add(std::uint64_t handle, SourceEditIdentity id) {
        auto s = std::make_shared<SourceEditSession>();
        s->identity = std::move(id);
        s->opened_at = t0;
        sessions.emplace(handle, s);
        return s;
    }
};

TEST_F(SessionsFixture, LookupSucceedsJustBefore120SecondsAndThePruneRemovesItAt120) {
    auto s = add(1, identity());
    auto found = find_source_edit_session(sessions, 1, identity(), t0 + 119900ms);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->get(), s.get());
    EXPECT_EQ(find_source_edit_session(sessions, 1, identity(), t0 + 120s).error(), kUnknownSourceMaskText);
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(is_cancelled(s->cancel));
}

TEST_F(SessionsFixture, ADifferentIdentityIsStaleAndLeavesTheSession) {
    add(1, identity());
    EXPECT_EQ(find_source_edit_session(sessions, 1, identity("{ }"), t0).error(), kStaleSourceMaskText);
    EXPECT_EQ(sessions.size(), 1u);
    SourceEditIdentity other = identity();
    other.source_epoch = 2;
    EXPECT_EQ(find_source_edit_session(sessions, 1, other, t0).error(), kStaleSourceMaskText);
    EXPECT_EQ(find_source_edit_session(sessions, 2, identity(), t0).error(), kUnknownSourceMaskText);
}

TEST_F(SessionsFixture, CancelledSessionsArePrunedAndFailTheIdentityCheck) {
    auto s = add(1, identity());
    add(2, identity("x"));
    raise_cancel_flag(s->cancel);
    EXPECT_EQ(check_source_edit_identity(*s, identity(), t0).error(), kStaleSourceMaskText);
    prune_source_edit_sessions(sessions, t0);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.contains(2));
}

TEST(ExpandMaskBits, LeastSignificantBitFirst) {
    const std::vector<std::uint8_t> bits{0b00000101};
    EXPECT_EQ(expand_mask_bits(bits, 0, 3), (std::vector<std::uint8_t>{255, 0, 255}));
    const std::vector<std::uint8_t> two{0x80, 0x01};
    EXPECT_EQ(expand_mask_bits(two, 6, 10), (std::vector<std::uint8_t>{0, 255, 255, 0}));
    EXPECT_TRUE(expand_mask_bits(two, 4, 4).empty());
}

}  // namespace
}  // namespace corv
