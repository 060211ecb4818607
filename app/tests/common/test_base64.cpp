/*
 * Checks strict base64 encoding, decoding and checking, and that the vector kernels answer like
 * the scalar one. Known vectors and a table of refusals fix the expected bytes and sentences,
 * while random round trips and mutated texts show that only exact encodings are accepted. The
 * fixture at the end takes the scalar kernel as the reference and compares each supported vector
 * kernel with it, including what it writes around its output. Random data comes from fixed seeds,
 * so a failing case can be repeated.
 */
#include "common/base64.hpp"

#include "common/bulk_base64.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

// Each char is converted to an unsigned byte, so "\xff" becomes 0xFF even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Draws once from the caller's generator for each byte, so consecutive calls give different data
// while the whole test stays repeatable.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

TEST(Base64, KnownVectorsBothWays) {
    // The rows cover groups with no, one and two padding characters, and the last two reach "/"
    // and "+", the final characters of the alphabet.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
        {"\xfb\xef", "++8="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), text);
        EXPECT_EQ(encode_base64_string(bytes_of(plain)), text);
        const auto decoded = decode_base64_strict(text);
        ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes_of(plain)) << text;
        // The length takes padding into account: "Zg==" has four characters but announces one
        // byte.
        EXPECT_EQ(base64_decoded_length(text), plain.size()) << text;
    }
}

// An empty text is a success with zero bytes, not a refusal, so the result must hold a value.
TEST(Base64, EmptyTextDecodesToNoBytes) {
    const auto decoded = decode_base64_strict("");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->empty());
}

// Both members view string literals, so the table needs no storage of its own for the texts.
struct Refusal {
    std::string_view text;
    std::string_view sentence;
};

// Each row names the rule it exercises; within a group padding is judged before the characters,
// and the characters before the leftover bits; the first failing group decides.
const Refusal kRefusals[] = {
    {"Q", "Invalid base64 length"},
    {"QQ=", "Invalid base64 length"},
    {"Zm9vY", "Invalid base64 length"},
    {"Zm9vYg=", "Invalid base64 length"},
    {"QR==", "Noncanonical base64"},
    {"QUJ=", "Noncanonical base64"},
    {"Zm9vYh==", "Noncanonical base64"},
    {"QQ=A", "Invalid base64 padding"},
    {"QQ==QQ==", "Invalid base64 padding"},
    {"QUI=QUJD", "Invalid base64 padding"},
    {"QUJDQQ=A", "Invalid base64 padding"},
    {"-Q=A", "Invalid base64 padding"},     // padding fault beats the bad character of its group
    {"QQ=AQUJ-", "Invalid base64 padding"}, // an earlier group's fault wins
    {"QUJ ", "Invalid base64 byte"},
    {"QU J", "Invalid base64 byte"},
    {"QU-D", "Invalid base64 byte"},
    {"QU_D", "Invalid base64 byte"},
    {"=QUJ", "Invalid base64 byte"},  // "=" in the first place
    {"Q=JD", "Invalid base64 byte"},  // "=" in the second place
    {"Q===", "Invalid base64 byte"},  // well-placed padding, "=" left in the second place
    {"====", "Invalid base64 byte"},
    {"QUJD\r\n==", "Invalid base64 byte"},
    {"QUJDQUJD\n", "Invalid base64 length"},
    {"\xc3\xa9QQ", "Invalid base64 byte"},
    {"-R==", "Invalid base64 byte"},       // characters are judged before the leftover bits
    {"-QUJQQ=A", "Invalid base64 byte"},   // an earlier group's fault wins
    {"QUJD-QUJ", "Invalid base64 byte"},
};

TEST(Base64, RefusalsGiveTheirSentence) {
    for (const auto& [text, sentence] : kRefusals) {
        const auto decoded = decode_base64_strict(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), sentence) << text;
        // Checking produces no bytes, but it has to refuse the same texts with the same sentence
        // as decoding.
        const auto checked = check_base64_strict(text);
        ASSERT_FALSE(checked.has_value()) << text;
        EXPECT_EQ(checked.error(), sentence) << text;
    }
}

TEST(Base64, DecodingIntoABufferStaysWithinTheAnnouncedLength) {
    constexpr std::uint8_t kCanary = 0xA5;
    for (const auto& [text, sentence] : kRefusals) {
        // The length is asked for malformed texts too, so it must give a usable size for them. A
        // refused decode may leave partial output inside that length; only the 8 bytes behind it
        // must keep the canary value.
        std::vector<std::uint8_t> buffer(base64_decoded_length(text) + 8, kCanary);
        const auto decoded = decode_base64_strict_into(text, buffer.data());
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), sentence) << text;
        for (std::size_t i = base64_decoded_length(text); i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], kCanary) << text << " wrote past its length at " << i;
    }
    std::mt19937_64 rng(7);
    // Lengths 0 to 39 meet each remainder by three many times, so the last group is written with
    // one, two and three bytes close to the end of the buffer.
    for (std::size_t n = 0; n < 40; ++n) {
        const auto plain = random_bytes(rng, n);
        const std::string text = encode_base64(plain);
        ASSERT_EQ(base64_decoded_length(text), n);
        std::vector<std::uint8_t> buffer(n + 8, kCanary);
        const auto decoded = decode_base64_strict_into(text, buffer.data());
        ASSERT_TRUE(decoded.has_value()) << text;
        ASSERT_EQ(*decoded, n);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin())) << text;
        for (std::size_t i = n; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kCanary) << text;
    }
}

TEST(Base64, AppendKeepsThePrefixAndLeavesTheBufferAloneOnFailure) {
    // A plain vector, and the upload buffer that grows without writing first.
    const auto check = [](auto buffer) {
        // The buffer is taken by value, so each call works on its own copy. The result counts the
        // appended bytes: 5 here, although the buffer then holds 7.
        auto appended = decode_base64_strict_append("Zm9vYmE=", buffer);
        ASSERT_TRUE(appended.has_value());
        EXPECT_EQ(*appended, 5u);
        EXPECT_EQ(buffer, bytes_of("abfooba"));

        // The first and third texts begin with a valid group, "Zm9v", so a decoder that appended
        // as it went would leave three bytes behind. The second one fails on its length alone.
        for (std::string_view bad : {"Zm9vYh==", "Zm9", "Zm9v-mE="}) {
            const auto before = buffer;
            EXPECT_FALSE(decode_base64_strict_append(bad, buffer).has_value()) << bad;
            EXPECT_EQ(buffer, before) << bad;
        }
    };
    check(bytes_of("ab"));
    check(ByteBuffer(bytes_of("ab")));
}

TEST(Base64, EncodedLengthsOfTheChunkLimits) {
    EXPECT_EQ(base64_encoded_length(0), 0u);
    EXPECT_EQ(base64_encoded_length(1), 4u);
    EXPECT_EQ(base64_encoded_length(3), 4u);
    EXPECT_EQ(base64_encoded_length(4), 8u);
    // 65,536 is 3 * 21,845 + 1, so it takes 21,846 groups of four characters, which is 87,384. In
    // the same way 1,048,576 bytes need 349,526 groups.
    EXPECT_EQ(base64_encoded_length(65'536), 87'384u);
    EXPECT_EQ(base64_encoded_length(1'048'576), 1'398'104u);
    EXPECT_EQ(encode_base64(std::vector<std::uint8_t>(65'536, 0x5A)).size(), 87'384u);
}

TEST(Base64, RandomRoundTripsOfEveryShortLengthAndSomeLargeOnes) {
    std::mt19937_64 rng(20240601);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    // 65,535 is divisible by three, so these three neighbours end with no padding, with "==" and
    // with "=".
    for (std::size_t n : {65'535u, 65'536u, 65'537u, 1'048'576u, 3'000'001u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        // Short lengths are repeated with fresh data because one draw covers few byte values; the
        // long ones cover plenty in a single pass.
        for (int rep = 0; rep < (n <= 100 ? 20 : 1); ++rep) {
            const auto plain = random_bytes(rng, n);
            const std::string text = encode_base64(plain);
            ASSERT_EQ(text.size(), base64_encoded_length(n));
            const auto decoded = decode_base64_strict(text);
            ASSERT_TRUE(decoded.has_value()) << "length " << n << ": " << decoded.error();
            ASSERT_EQ(*decoded, plain) << "length " << n;
        }
    }
}

TEST(Base64, EveryByteValueAndEveryAlphabetCharacterRoundTrips) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string text = encode_base64(all);
    EXPECT_EQ(decode_base64_strict(text).value_or(std::vector<std::uint8_t>{}), all);

    // The 64 characters form 16 full groups without padding, so they decode to 48 bytes, and
    // encoding these must give every character back in its place.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto decoded = decode_base64_strict(alphabet);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encode_base64(*decoded), alphabet);
}

// A text is accepted exactly when it is the encoding of some bytes: mutate valid encodings at one
// place and check that whatever is accepted re-encodes to the same text, and that checking
// agrees with decoding.
TEST(Base64, AcceptedTextsAreExactlyTheCanonicalEncodings) {
    std::mt19937_64 rng(99);
    // The set mixes characters of the alphabet with padding, whitespace and bytes outside it, so a
    // mutation can leave a valid text, break a rule or change nothing.
    const std::string_view replacements = "AQgwBRhx+/=-_ \n\x80z9";
    int accepted_mutants = 0;
    for (int i = 0; i < 20'000; ++i) {
        // At least one byte is encoded, so the text is never empty and the modulo by its size
        // below is defined.
        const auto plain = random_bytes(rng, 1 + rng() % 12);
        std::string text = encode_base64(plain);
        text[rng() % text.size()] = replacements[rng() % replacements.size()];
        const auto decoded = decode_base64_strict(text);
        const auto checked = check_base64_strict(text);
        ASSERT_EQ(decoded.has_value(), checked.has_value()) << text;
        if (decoded) {
            ++accepted_mutants;
            ASSERT_EQ(*checked, decoded->size()) << text;
            ASSERT_EQ(base64_decoded_length(text), decoded->size()) << text;
            // Encoding again must give the same text, which rules out two accepted spellings of
            // the same bytes.
            ASSERT_EQ(encode_base64(*decoded), text);
        } else {
            ASSERT_EQ(decoded.error(), checked.error()) << text;
        }
    }
    // Without this the test could pass with every mutant refused, and the re-encoding check above
    // would never have run.
    EXPECT_GT(accepted_mutants, 0);
}


// The vector kernels must be invisible: for any text, each one gives the scalar decoder's bytes,
// count or sentence, and writes nothing past the announced length.
class Base64Kernels : public ::testing::Test {
protected:
    // Kernels that the processor does not support are left out, because their instructions could
    // not run there. The list may be empty; then only the scalar decoder and the scalar check are
    // compared with each other.
    static std::vector<base64_kernels::Kernel> vector_kernels() {
        std::vector<base64_kernels::Kernel> kernels;
        for (auto k : {base64_kernels::Kernel::ssse3, base64_kernels::Kernel::avx2})
            if (base64_kernels::supported(k)) kernels.push_back(k);
        return kernels;
    }

    // Decodes text with every kernel from a buffer at the given misalignment and compares.
    static void expect_same_as_scalar(std::string_view text, std::size_t shift) {
        constexpr std::uint8_t kCanary = 0x5C;
        const std::size_t room = base64_decoded_length(text);
        // The 64 spare bytes hold the shift in front and the canaries behind, so shift must stay
        // well below 64. The callers keep it under 32, which leaves at least 33 canary bytes after
        // the output.
        std::vector<std::uint8_t> expected_bytes(room + 64, kCanary);
        const auto expected =
            base64_kernels::decode_into_with(base64_kernels::Kernel::scalar, text, expected_bytes.data() + shift);
        const auto expected_check = base64_kernels::check_with(base64_kernels::Kernel::scalar, text);
        ASSERT_EQ(expected.has_value(), expected_check.has_value()) << text;

        // Putting shift characters in front moves the start of the text, so the kernels meet it at
        // different alignments. "#" is not in the alphabet, so a kernel that took it for input
        // would refuse a valid text.
        std::string moved(shift, '#');
        moved += text;
        const std::string_view shifted = std::string_view(moved).substr(shift);
        for (auto kernel : vector_kernels()) {
            const int k = static_cast<int>(kernel);
            std::vector<std::uint8_t> bytes(room + 64, kCanary);
            const auto decoded = base64_kernels::decode_into_with(kernel, shifted, bytes.data() + shift);
            const auto checked = base64_kernels::check_with(kernel, shifted);
            ASSERT_EQ(decoded.has_value(), expected.has_value()) << "kernel " << k << ": " << text;
            ASSERT_EQ(checked.has_value(), expected.has_value()) << "kernel " << k << ": " << text;
            if (expected) {
                ASSERT_EQ(*decoded, *expected) << "kernel " << k << ": " << text;
                ASSERT_EQ(*checked, *expected) << "kernel " << k << ": " << text;
                // The whole buffers are compared, canaries included. After a refusal the bytes
                // inside the announced length are not compared, since kernels may have got to
                // different places before stopping.
                ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), expected_bytes.begin()))
                    << "kernel " << k << ": " << text;
            } else {
                ASSERT_EQ(decoded.error(), expected.error()) << "kernel " << k << ": " << text;
                ASSERT_EQ(checked.error(), expected.error()) << "kernel " << k << ": " << text;
            }
            // The bytes in front of the output are checked as well, so a write that begins too
            // early is caught.
            for (std::size_t i = 0; i < shift; ++i) ASSERT_EQ(bytes[i], kCanary) << "kernel " << k << ": " << text;
            for (std::size_t i = shift + room; i < bytes.size(); ++i)
                ASSERT_EQ(bytes[i], kCanary) << "kernel " << k << " wrote past its length: " << text;
        }
    }
};

TEST_F(Base64Kernels, PublicEntryPointsAgreeWithTheScalarDecoder) {
    std::mt19937_64 rng(31);
    // 48 bytes encode to 64 characters and 96 bytes to 128, so the lengths around them fall just
    // below, on and just above a multiple of the vector widths.
    for (std::size_t n : {0u, 1u, 47u, 48u, 49u, 95u, 96u, 1'000u, 65'536u, 100'003u}) {
        const std::string text = encode_base64(random_bytes(rng, n));
        std::vector<std::uint8_t> scalar(n);
        // Comparing the result with n checks success and count together, because a refusal never
        // equals a number.
        ASSERT_EQ(base64_kernels::decode_into_with(base64_kernels::Kernel::scalar, text, scalar.data()), n);
        EXPECT_EQ(decode_base64_strict(text).value_or(std::vector<std::uint8_t>{}), scalar) << n;
    }
}

TEST_F(Base64Kernels, ValidTextsOfManyLengthsAndAlignments) {
    std::mt19937_64 rng(1234);
    for (std::size_t n = 0; n <= 400; ++n) {
        const std::string text = encode_base64(random_bytes(rng, n));
        // The shift follows the length modulo 32, so the 401 lengths pass through each alignment
        // at least twelve times.
        expect_same_as_scalar(text, n % 32);
        // An ASSERT in the helper only returns from the helper, so the caller has to stop by
        // itself; otherwise one fault would be reported for every later text.
        if (HasFatalFailure()) return;
    }
    for (std::size_t n : {4'095u, 4'096u, 65'537u, 250'000u}) {
        const std::string text = encode_base64(random_bytes(rng, n));
        expect_same_as_scalar(text, rng() % 32);
        if (HasFatalFailure()) return;
    }
}

// Every byte value at every place of texts long enough to cover several vector blocks and a
// scalar tail, so each character class meets each lane.
TEST_F(Base64Kernels, EveryByteValueAtEveryPlace) {
    std::mt19937_64 rng(5);
    // Both lengths are divisible by three, so the valid texts have no padding and "=" appears only
    // through substitution. 72 bytes give 96 characters, three blocks of 32, and 99 bytes give
    // 132, which leaves four characters after the last full block.
    for (std::size_t n : {72u, 99u}) {
        const std::string valid = encode_base64(random_bytes(rng, n));
        for (std::size_t place = 0; place < valid.size(); ++place) {
            for (int value = 0; value < 256; ++value) {
                std::string text = valid;
                // One of the 256 values is the original character, so the unchanged valid text is
                // compared at each place too.
                text[place] = static_cast<char>(value);
                expect_same_as_scalar(text, place % 32);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST_F(Base64Kernels, RandomlyMutatedTexts) {
    std::mt19937_64 rng(77);
    const std::string_view likely = "AZaz09+/=-_ \n\r\t.\x80\xff\x00";
    for (int i = 0; i < 30'000; ++i) {
        // About a third of the texts may be up to 1,999 bytes long and the others stay below 200,
        // which keeps 30,000 rounds affordable while still reaching long runs of blocks.
        const std::size_t n = rng() % 3 == 0 ? rng() % 2'000 : rng() % 200;
        std::string text = encode_base64(random_bytes(rng, n));
        // Zero to three mutations: about a quarter of the texts stay unmutated, so accepted
        // results are compared as well as refusals.
        const int mutations = static_cast<int>(rng() % 4);
        for (int m = 0; m < mutations && !text.empty(); ++m) {
            const std::size_t place = rng() % text.size();
            // Half of the replacements come from characters near the decoder's decisions, the
            // others are arbitrary bytes.
            text[place] = rng() % 2 ? likely[rng() % likely.size()] : static_cast<char>(rng());
        }
        // Encodings have a length divisible by four and mutations keep it, so dropping the last
        // character is what brings in texts of a wrong length.
        if (rng() % 8 == 0 && !text.empty()) text.pop_back();
        expect_same_as_scalar(text, rng() % 32);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace corv
