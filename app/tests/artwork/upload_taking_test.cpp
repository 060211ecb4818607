/*
 * Checks the two steps that end an upload: taking it out of the registry, then deciding whether it
 * may run. The decision looks at idle time, then at the received length, then at the job table,
 * and the first failure gives the error text. A listing belongs to an upload only if it holds the
 * same cancel flag, because an id can be begun again by another upload. The clock is moved by
 * hand, so no test waits.
 */
#include "artwork/upload_taking.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/manual_clock.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Three different texts, so that each failure shows which check produced it.
constexpr TakenUploadTexts kTexts{"expired", "incomplete", "cancelled"};

// What the job table lists under the upload's id when the finish checks it.
enum class Listing { own_flag, other_flag, none };

TEST(TakenUpload, ExpiryLengthAndListingDecideInThatOrder) {
    struct Case {
        const char* name;
        std::chrono::seconds idle;
        std::uint64_t received;  // of 16 declared bytes
        Listing listing;
        const char* failure;  // nullptr: the upload runs
        bool still_listed;
    };
    // An idle time of 90 seconds still passes and 91 does not. A failed upload takes its own
    // listing with it, but one with another flag must stay, as it belongs to the upload that
    // reused the id.
    const Case cases[] = {
        {"complete and listed", 90s, 16, Listing::own_flag, nullptr, true},
        {"expired outweighs short", 91s, 3, Listing::own_flag, "expired", false},
        {"expired though complete", 91s, 16, Listing::own_flag, "expired", false},
        {"short", 0s, 15, Listing::own_flag, "incomplete", false},
        {"short, id begun again", 0s, 15, Listing::other_flag, "incomplete", true},
        {"expired, unlisted", 91s, 16, Listing::none, "expired", false},
        {"aborted meanwhile", 0s, 16, Listing::none, "cancelled", false},
        {"id begun again", 0s, 16, Listing::other_flag, "cancelled", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        PendingUpload upload = new_pending_upload(16, clock.now(), true);
        // The length check compares the size of this buffer with the 16 declared bytes, so the
        // contents don't matter.
        upload.bytes.resize(c.received);
        FilledJobs jobs;
        // Sharing the upload's own flag is what makes this listing its own; the other case uses
        // the same id 7 with a new flag.
        if (c.listing == Listing::own_flag) jobs.jobs.emplace(7, upload.cancel);
        if (c.listing == Listing::other_flag) jobs.jobs.emplace(7, make_cancel_flag());
        clock.advance(c.idle);
        const auto checked = check_taken_upload(jobs, 7, upload, clock.now(), kTexts);
        if (c.failure == nullptr) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.failure);
        }
        EXPECT_EQ(jobs.jobs.contains(7), c.still_listed);
    }
}

TEST(TakenUpload, LeavesItsRegistryOnce) {
    ManualClock clock;
    UploadRegistry uploads;
    PendingUpload upload = new_pending_upload(4, clock.now(), true);
    // The flag is copied before the upload is moved into the registry, so it can later show that
    // the very same upload came out.
    const CancelFlag flag = upload.cancel;
    uploads.uploads.emplace(3, std::move(upload));
    uploads.uploads.emplace(4, new_pending_upload(8, clock.now(), true));

    auto taken = take_pending_upload(uploads, 3, "unknown");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->cancel, flag);
    EXPECT_EQ(taken->declared_total, 4u);
    EXPECT_FALSE(uploads.uploads.contains(3));
    EXPECT_TRUE(uploads.uploads.contains(4));
    // The first call removed the entry, so a second finish for the same id gets the caller's error
    // text and can't run the upload twice.
    const auto again = take_pending_upload(uploads, 3, "unknown");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "unknown");
}

}  // namespace
}  // namespace corv
