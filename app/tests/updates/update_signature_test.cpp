/*
 * Checks the text formats of update keys and installer signatures, and that verification accepts
 * an installer only when its signature, key, target, version and bytes agree. Fresh key pairs are
 * made at run time, so no key is stored with the tests. The fixture signs one installer; the
 * refusal tests then alter a single input, often signing the altered lines with the right key, so
 * that the check on that one input has to catch it. An unusable key text is expected to report a
 * different failure class from a bad signature.
 */
#include "updates/update_signature.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "update_signing.hpp"

namespace corv {
namespace {

std::string base64_of(std::string_view text) {
    return encode_base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Text that strict decoding refuses comes back as an empty string.
std::string decoded(std::string_view text) {
    auto bytes = decode_base64_strict(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(UpdateSignature, KeyTextIsTwoLinesOf144Base64Characters) {
    const UpdateKeyPair pair = make_update_key_pair();
    const std::string text = write_update_key_text(pair.public_key);
    // The two lines are 108 bytes, which base64 turns into 108 / 3 * 4 = 144 characters without
    // padding; the newline makes 145.
    ASSERT_EQ(text.size(), 145u);
    EXPECT_EQ(text.back(), '\n');
    const std::string lines = decoded(std::string_view(text).substr(0, 144));
    ASSERT_EQ(lines.size(), 108u);
    EXPECT_TRUE(lines.starts_with("corvenstead-update-key v1 " + update_key_id(pair.public_key) + "\n"));
    // The prefix takes 26 characters, the id 16 and the newline 1, so the key starts at 43. Its 64
    // digits end at 106, and the first character that is no hex digit is the closing newline at
    // 107.
    EXPECT_EQ(lines.find_first_not_of("0123456789abcdef", 43), 107u) << "the key as 64 lower-case hex digits";
    EXPECT_EQ(update_key_id(pair.public_key).size(), 16u);

    auto read = read_update_key_text(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->public_key, pair.public_key);

    // Another key's id, another shape, or no text at all: the trust key is unusable (not a
    // signature failure).
    const UpdateKeyPair other = make_update_key_pair();
    std::string swapped = lines;
    // Overwrites the 16 id characters in place, so the length and shape stay right and only the
    // match between id and key is broken.
    swapped.replace(26, 16, update_key_id(other.public_key));
    std::string upper = lines;
    // Position 50 lies within the key's digits. A letter becomes upper case ('c' to 'C'), and a
    // digit becomes another digit, so the text differs from the good one whatever key was made.
    upper[50] = upper[50] >= 'a' ? static_cast<char>(upper[50] - 32) : upper[50] == '0' ? '1' : '0';
    for (const std::string& bad : {base64_of(swapped), base64_of(upper), std::string(), text.substr(0, 140)}) {
        auto refused = read_update_key_text(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, UpdaterFailureClass::other);
    }
}

class InstallerSignature : public ::testing::Test {
protected:
    // Members initialise in declaration order: the key text and the signature need the pair, and
    // the signature also needs the installer, so these four must keep their order.
    UpdateKeyPair pair = make_update_key_pair();
    std::string key_text = write_update_key_text(pair.public_key);
    std::string installer = std::string(70'000, 'p') + "end";
    std::string signature = sign_update_installer(pair, "linux-x86_64", "1.0.18", installer);

    std::expected<void, UpdaterFailure> verify(std::string_view text, std::string_view bytes,
                                               std::string_view version = "1.0.18") const {
        // Reads key_text at the time of the call, so a test can swap the trusted key after the
        // signature was made.
        return verify_installer_bytes({key_text, "linux-x86_64", version, text}, bytes);
    }
    // The true description of the installer; tests change one field of a copy and sign that.
    SignedInstaller lines() const {
        return {update_key_id(pair.public_key), "linux-x86_64", "1.0.18", sha256_hex(installer), installer.size()};
    }
};

TEST_F(InstallerSignature, ACorrectlySignedInstallerVerifies) {
    EXPECT_TRUE(verify(signature, installer));
    const std::string text = decoded(signature);
    EXPECT_TRUE(text.starts_with("corvenstead-update-signature v1\nkey: " + update_key_id(pair.public_key) +
                                 "\ntarget: linux-x86_64\nversion: 1.0.18\nsha256: " + sha256_hex(installer) +
                                 "\nbytes: 70003\ned25519: "));
    // The last line is the 9-character label, the 64-byte signature as 128 hex digits, and a
    // newline.
    EXPECT_EQ(text.size(), text.find("ed25519: ") + 9 + 128 + 1);
}

TEST_F(InstallerSignature, EveryRefusalIsOfTheSignatureClass) {
    std::string flipped = installer;
    // Turns one 'p' into 'q' and keeps the length, so the byte count cannot reveal the change and
    // the hash has to.
    flipped[1234] ^= 0x01;
    SignedInstaller other_version = lines();
    other_version.version = "1.0.19";
    SignedInstaller other_target = lines();
    other_target.target = "linux-aarch64";
    SignedInstaller other_key = lines();
    other_key.key_id = update_key_id(make_update_key_pair().public_key);
    SignedInstaller other_length = lines();
    other_length.bytes += 1;
    const std::string without_version_line = [&] {
        std::string text = decoded(signature);
        const std::size_t at = text.find("version: ");
        // The + 1 takes the newline along, so no empty line is left in place of the version.
        text.erase(at, text.find('\n', at) - at + 1);
        return base64_of(text);
    }();
    // Lines that describe this installer, with an Ed25519 signature made over other lines.
    const std::string foreign_signature = [&] {
        std::string good = decoded(signature);
        const std::string other = decoded(sign_update_lines(pair, other_version));
        // The replacement tail is a genuine signature by the same key, but over the lines for
        // 1.0.19, so it is well formed and still does not fit these lines.
        good.replace(good.find("ed25519: "), std::string::npos, other.substr(other.find("ed25519: ")));
        return base64_of(good);
    }();
    const std::string not_utf8 = base64_of("corvenstead-update-signature v1\nkey: \xff\n");
    const std::string padded_badly = signature.substr(0, signature.size() - 1);

    // Each case holds its name, then the signature text and the installer bytes. The binary case
    // gives its length of 4 explicitly, because its first byte is zero and would otherwise end the
    // string.
    const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
        {"one installer byte flipped", {signature, flipped}},
        {"signed for 1.0.19, announced 1.0.18", {sign_update_lines(pair, other_version), installer}},
        {"not base64", {"%%%% not base64", installer}},
        {"noncanonical base64", {padded_badly, installer}},
        {"base64 of binary bytes", {base64_of(std::string("\x00\x01\x02\xfe", 4)), installer}},
        {"not UTF-8", {not_utf8, installer}},
        {"no version line", {without_version_line, installer}},
        {"another key id", {sign_update_lines(pair, other_key), installer}},
        {"target linux-aarch64", {sign_update_lines(pair, other_target), installer}},
        {"another length", {sign_update_lines(pair, other_length), installer}},
        {"signature over other lines", {foreign_signature, installer}},
    };
    for (const auto& [name, inputs] : cases) {
        auto refused = verify(inputs.first, inputs.second);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, UpdaterFailureClass::signature) << name;
    }
    // The reverse of the 1.0.19 case above: the signature is good for 1.0.18, and the announced
    // version is what differs.
    auto announced_other = verify(signature, installer, "1.0.19");
    ASSERT_FALSE(announced_other);
    EXPECT_EQ(announced_other.error().kind, UpdaterFailureClass::signature);
}

TEST_F(InstallerSignature, AnotherChannelKeyRefusesTheBytes) {
    key_text = write_update_key_text(make_update_key_pair().public_key);
    auto refused = verify(signature, installer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdaterFailureClass::signature);
}

TEST(UpdateSigningFile, SecretKeyFileReadsBack) {
    const UpdateKeyPair pair = make_update_key_pair();
    auto read = read_update_secret_key_file(write_update_secret_key_file(pair));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->public_key, pair.public_key);
    // The header is followed by a key of just two hex digits, which must be refused.
    EXPECT_FALSE(read_update_secret_key_file("corvenstead-update-secret-key v1 0000000000000000\n00\n"));
}

}  // namespace
}  // namespace corv
