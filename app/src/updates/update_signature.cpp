/*
 * Writes and reads the two base64 trust texts, the update key and the installer signature, and
 * decides whether an installer's digest and length are the ones signed under that key. Both
 * readers follow the same path: decode, split into lines, match the fixed labels, then check each
 * field's form. Verification runs both readers, compares the signed fields with what the caller
 * expects, and checks the Ed25519 signature last. The code keeps no state between calls, and
 * failures come back as values of either the signature class or the other class.
 */
#include "updates/update_signature.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "common/unsigned_decimal_text.hpp"
#include "common/unicode_white_space.hpp"
#include "common/utf8_text.hpp"

namespace corv {
namespace {

// Ends in a space because the key id follows on the same line; the signature header has a line to
// itself and is compared whole.
constexpr std::string_view kKeyHeader = "corvenstead-update-key v1 ";
constexpr std::string_view kSignatureHeader = "corvenstead-update-signature v1";
// The header's 26 characters, 16 of id and a line feed make 43 bytes; 64 hex digits and a line
// feed add 65. These 108 bytes encode to 108 / 3 * 4 = 144 characters, without padding.
constexpr std::size_t kKeyTextLength = 144;
// Exactly 2 * out.size() lower-case hex digits.
bool read_lower_hex(std::string_view text, std::span<std::uint8_t> out) {
    // Checked first so that the indexing below stays inside the text. A refusal further on can
    // leave `out` partly written, so callers drop it on false.
    if (text.size() != out.size() * 2) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // "1f" gives 1 * 16 + 15 = 31.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// The text's lines, each of which ended in a line feed; nothing when the text does not end in one.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
    // The final line feed guarantees that each find below succeeds. "a\n\nb\n" gives "a", "" and
    // "b", so a blank line counts towards the callers' line totals. The views point into `text`,
    // which must outlive them.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The value after `label` on a line, or nothing when the line has another label.
std::optional<std::string_view> labelled(std::string_view line, std::string_view label) {
    if (!line.starts_with(label)) return std::nullopt;
    return line.substr(label.size());
}

}  // namespace

std::string update_key_id(const UpdatePublicKey& public_key) {
    Sha256Hasher hasher;
    hasher.update(std::span<const std::uint8_t>(public_key));
    auto digest = hasher.finish();
    // The empty id cannot equal the 16 digits that read_update_key_text has already checked, so a
    // key is refused there when hashing fails.
    if (!digest) return {};
    return lower_hex(std::span<const std::uint8_t>(digest->data(), 8));
}

std::string write_update_key_text(const UpdatePublicKey& public_key) {
    std::string lines(kKeyHeader);
    lines += update_key_id(public_key);
    lines += '\n';
    lines += lower_hex(public_key);
    lines += '\n';
    std::string text = encode_base64(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
    text += '\n';
    return text;
}

std::expected<UpdateTrustKey, UpdaterFailure> read_update_key_text(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    // Measured after trimming, so the line feed that write_update_key_text appends is accepted.
    if (trimmed.size() != kKeyTextLength) return std::unexpected(updater_other_failure("trust key text has another length"));
    auto decoded = decode_base64_strict(trimmed);
    if (!decoded) return std::unexpected(updater_other_failure("trust key text is not base64"));
    const std::string_view lines_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    const auto lines = lines_of(lines_text);
    if (!lines || lines->size() != 2) return std::unexpected(updater_other_failure("trust key text has another shape"));
    const auto id = labelled((*lines)[0], kKeyHeader);
    UpdateTrustKey key;
    // The order matters: `id` is tested before it is dereferenced. read_lower_hex takes its
    // required length, 64 digits, from the 32-byte array.
    if (!id || !is_lower_hex(*id, 16) || !read_lower_hex((*lines)[1], key.public_key)) {
        return std::unexpected(updater_other_failure("trust key text has another shape"));
    }
    key.key_id = std::string(*id);
    // Recomputing the id catches a text whose id and key were mixed up or damaged, since
    // verification later compares signatures with the key by id alone.
    if (update_key_id(key.public_key) != key.key_id) {
        return std::unexpected(updater_other_failure("trust key id does not belong to its key"));
    }
    return key;
}

// The labels, their order and the line feeds must match what read_update_signature_text expects.
// Values go in unescaped: a line feed inside the version would make an eighth line in the full
// text, which the reader refuses.
std::string signed_installer_message(const SignedInstaller& installer) {
    std::string text(kSignatureHeader);
    text += "\nkey: " + installer.key_id;
    text += "\ntarget: " + installer.target;
    text += "\nversion: " + installer.version;
    text += "\nsha256: " + installer.sha256;
    text += "\nbytes: " + std::to_string(installer.bytes);
    text += '\n';
    return text;
}

std::string write_update_signature_text(const SignedInstaller& installer, const UpdateSignatureBytes& signature) {
    std::string lines = signed_installer_message(installer);
    lines += "ed25519: " + lower_hex(signature) + "\n";
    // Unlike the key text, no line feed is appended, and the reader passes its text to the decoder
    // untrimmed.
    return encode_base64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(lines.data()),
                                                       lines.size()));
}

std::expected<UpdateSignatureText, UpdaterFailure> read_update_signature_text(std::string_view text) {
    auto refused = [](std::string detail) { return std::unexpected(updater_signature_failure(std::move(detail))); };
    auto decoded = decode_base64_strict(text);
    if (!decoded) return refused("signature text is not base64: " + decoded.error());
    const std::string_view lines_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // Target and version are free text with no form check of their own here, unlike the hex and
    // decimal fields.
    if (find_utf8_fault(lines_text)) return refused("signature text is not UTF-8");
    const auto lines = lines_of(lines_text);
    if (!lines || lines->size() != 7 || (*lines)[0] != kSignatureHeader) return refused("signature text has another shape");
    const auto key = labelled((*lines)[1], "key: ");
    const auto target = labelled((*lines)[2], "target: ");
    const auto version = labelled((*lines)[3], "version: ");
    const auto sha = labelled((*lines)[4], "sha256: ");
    const auto length = labelled((*lines)[5], "bytes: ");
    const auto signature = labelled((*lines)[6], "ed25519: ");
    // Each label is tied to its line number, so the right lines in another order are refused too.
    if (!key || !target || !version || !sha || !length || !signature) return refused("signature text has another shape");
    UpdateSignatureText out;
    const auto bytes = read_canonical_unsigned_decimal(*length);
    if (!is_lower_hex(*key, 16) || !is_sha256_hex(*sha) || !bytes || !read_lower_hex(*signature, out.signature)) {
        return refused("signature text has another shape");
    }
    out.installer = {std::string(*key), std::string(*target), std::string(*version), std::string(*sha), *bytes};
    // The signed lines are taken as they stand in the text, not rewritten.
    const std::size_t signed_length = static_cast<std::size_t>((*lines)[6].data() - lines_text.data());
    // Copied because the decoded buffer ends with this call.
    out.signed_message = std::string(lines_text.substr(0, signed_length));
    return out;
}

// The whole text must still parse, but the signature is not checked against any key.
std::optional<std::uint64_t> signed_installer_length(std::string_view signature_text) {
    auto text = read_update_signature_text(signature_text);
    if (!text) return std::nullopt;
    return text->installer.bytes;
}

std::expected<void, UpdaterFailure> verify_installer_digest(const InstallerExpectation& expected,
                                                            std::string_view sha256_hex_text, std::uint64_t length) {
    // The key is read first, so an unusable trust key is reported as the other class even when the
    // signature text is bad as well.
    auto key = read_update_key_text(expected.key_text);
    if (!key) return std::unexpected(std::move(key.error()));
    auto text = read_update_signature_text(expected.signature);
    if (!text) return std::unexpected(std::move(text.error()));
    const SignedInstaller& signed_for = text->installer;
    auto refused = [](std::string detail) { return std::unexpected(updater_signature_failure(std::move(detail))); };
    if (signed_for.key_id != key->key_id) return refused("signature names another key");
    if (signed_for.target != expected.target) return refused("signature names another target");
    if (signed_for.version != expected.version) return refused("signed version differs from the announced one");
    // Compared as text, so the caller's digest must be lower-case hex like the signed one.
    if (signed_for.sha256 != sha256_hex_text || signed_for.bytes != length) {
        return refused("signature names other installer bytes");
    }
    // sodium_init returns 1 when the library is already set up, so calling it for each check is
    // fine; only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(updater_other_failure("signature library unavailable"));
    const auto* message = reinterpret_cast<const unsigned char*>(text->signed_message.data());
    // This check is what ties the fields compared above to the key: until it returns 0, they are
    // only claims of the text.
    if (crypto_sign_verify_detached(text->signature.data(), message, text->signed_message.size(),
                                    key->public_key.data()) != 0) {
        return refused("signature does not verify under the trust key");
    }
    return {};
}

std::expected<void, UpdaterFailure> verify_installer_bytes(const InstallerExpectation& expected,
                                                           std::string_view bytes) {
    const std::string digest = sha256_hex(bytes);
    // An empty digest means that hashing failed. Passed on, it would be reported as a signature
    // naming other bytes, which is the wrong failure class.
    if (digest.empty()) return std::unexpected(updater_other_failure(std::string(kSha256Unavailable)));
    return verify_installer_digest(expected, digest, bytes.size());
}

}  // namespace corv
