/*
 * Checks the SHA-256 functions against known digests, both in a single call and in pieces.
 * standard_vectors supplies the messages with their hex digests; one test hashes them directly,
 * and another feeds the same messages to a Sha256Hasher in random pieces. The last two tests cover
 * the hasher's life: finishing leaves it ready for a new message, and a move takes the absorbed
 * bytes along and leaves a source that answers with an error.
 */
#include "common/sha256.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

// The message owns its characters because one vector is built at run time; the digest can be a
// view because it refers to string literals.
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

// Nothing is copied, so the text must outlive the returned span.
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
            // A piece may be 0 bytes long, so empty updates are allowed here. Pieces stay below
            // 200,000 bytes, so the message of a million characters takes at least six updates.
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
    // Padding needs at least 9 bytes, so 55 is the longest message that fits one 64-byte block and
    // 56 needs a second; 119 and 120 are the same edge one block later.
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
    // Nothing was added since the last finish, so this is the digest of the empty message.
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

}  // namespace
}  // namespace corv
