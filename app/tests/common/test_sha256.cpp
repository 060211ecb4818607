#include "common/sha256.hpp"

#include "common/following_digest.hpp"
#include "common/refused_threads.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

struct Vector {
    std::string message;
    std::string_view hex;
};

std::vector<Vector> standard_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
         "tnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, StandardVectorsInLowerCaseHex) {
    for (const auto& [message, hex] : standard_vectors()) {
        EXPECT_EQ(sha256_hex(message), hex) << message.substr(0, 20);
        EXPECT_EQ(sha256_hex(as_bytes(message)), hex) << message.substr(0, 20);
    }
}

TEST(Sha256, IncrementalEqualsOneShotForAnySplit) {
    std::mt19937_64 rng(5);
    for (const auto& [message, hex] : standard_vectors()) {
        Sha256Hasher hasher;
        std::size_t at = 0;
        while (at < message.size()) {
            const std::size_t piece = std::min<std::size_t>(message.size() - at, rng() % 200'000);
            hasher.update(std::string_view(message).substr(at, piece));
            at += piece;
        }
        const auto digest = hasher.finish_hex();
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, hex);
    }
    // Byte-at-a-time across the 64-byte block edges.
    std::vector<std::uint8_t> data(300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        Sha256Hasher hasher;
        for (std::size_t i = 0; i < n; ++i) hasher.update(std::span(data).subspan(i, 1));
        EXPECT_EQ(hasher.finish_hex().value_or(""), sha256_hex(std::span(data).first(n))) << n;
    }
}

TEST(Sha256, FinishStartsOver) {
    Sha256Hasher hasher;
    hasher.update(std::string_view("some earlier file"));
    ASSERT_TRUE(hasher.finish().has_value());
    hasher.update(std::string_view("abc"));
    const auto digest = hasher.finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(sha256_digest_hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hasher.finish_hex().value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MovedHasherCarriesItsStateAndTheSourceReportsFailure) {
    Sha256Hasher source;
    source.update(std::string_view("ab"));
    Sha256Hasher target(std::move(source));
    target.update(std::string_view("c"));
    EXPECT_EQ(target.finish_hex().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    source.update(std::string_view("ignored"));  // NOLINT(bugprone-use-after-move): the point of the test
    const auto failed = source.finish_hex();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "SHA-256 digest unavailable");
}

// A buffer filled in uneven pieces while a thread hashes behind the writes, with bytes hashed by the
// caller before the thread starts and after it stops (where the buffer would move): always the
// digest of the whole, whatever the interleaving.
TEST(FollowingDigest, FollowedAndCallerHashedBytesGiveTheWholeDigest) {
    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    const std::string whole = sha256_hex(data);
    struct Case {
        const char* name;
        std::size_t before;  // hashed by the caller before following
        std::size_t until;   // followed up to here, the rest hashed by the caller
    };
    const Case cases[] = {
        {"followed throughout", 0, data.size()},
        {"caller first", 1000, data.size()},
        {"caller after a stop", 0, 2 * 1024 * 1024 + 5},
        {"stopped at once", 64, 64},
    };
    for (const Case& c : cases) {
        FollowingDigest digest;
        digest.update(std::string_view(data).substr(0, c.before));
        ASSERT_TRUE(digest.follow(data.data() + c.before)) << c.name;
        EXPECT_TRUE(digest.following());
        std::size_t written = 0;
        for (std::size_t piece = 1; c.before + written < c.until; piece = piece * 3 + 1) {
            written = std::min(written + piece, c.until - c.before);
            digest.advance(written);
        }
        digest.stop();
        EXPECT_FALSE(digest.following());
        digest.update(std::string_view(data).substr(c.until));
        EXPECT_EQ(digest.finish_hex().value_or(""), whole) << c.name;
    }
    // Destroyed while following: the thread ends with it.
    FollowingDigest abandoned;
    ASSERT_TRUE(abandoned.follow(data.data()));
    abandoned.advance(1000);
}

// Where no thread can be started, or no room is left even for a thread's state, follow() answers
// false (it must not throw) and the caller hashes by itself: the digest is still the whole's.
TEST(FollowingDigest, NoThreadNorRoomForOneLeavesTheHashingToTheCaller) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    const std::string data(1 << 20, 'x');
    const std::string whole = sha256_hex(data);
    for (const bool no_room : {false, true}) {
        const int code = exit_code_where_threads_are_refused([&] {
            FollowingDigest digest;
            if (no_room) {
                take_every_free_block();
                return digest.follow(data.data()) ? 5 : 0;  // the digest's text would need room
            }
            if (digest.follow(data.data())) return 5;
            digest.update(data);
            return digest.finish_hex().value_or("") == whole ? 0 : 6;
        });
        EXPECT_EQ(code, 0) << no_room << " (-1: no child, 256 on: ended by a signal, 2: a failure thrown, 3: no limit set, 4: a "
                                         "thread started, 5: following, 6: another digest)";
    }
}

}  // namespace
}  // namespace corv
