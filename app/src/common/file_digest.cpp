/*
 * Reads, counts and hashes one piece at a time until a read returns nothing; a failure at any step
 * returns its fault instead of a partial digest.
 */
#include "common/file_digest.hpp"

#include <string_view>

#include "common/file_access.hpp"

namespace corv {

std::expected<OpenFileDigest, OpenFileDigestFault> digest_open_file(int fd, std::span<char> piece,
                                                                    std::uint64_t limit) {
    using Kind = OpenFileDigestFault::Kind;
    Sha256Hasher hasher;
    OpenFileDigest result;
    for (;;) {
        const auto got = read_some(fd, piece.data(), piece.size());
        if (!got) return std::unexpected(OpenFileDigestFault{Kind::read, got.error()});
        if (*got == 0) break;
        result.bytes += *got;
        // Exactly `limit` bytes still pass: with a limit of 10, reads of 8 and 2 go on, 8 and 3
        // fail before the second piece is hashed.
        if (result.bytes > limit) return std::unexpected(OpenFileDigestFault{Kind::too_large});
        hasher.update(std::string_view(piece.data(), *got));
    }
    auto digest = hasher.finish();
    if (!digest) return std::unexpected(OpenFileDigestFault{Kind::digest});
    result.digest = *digest;
    return result;
}

}  // namespace corv
