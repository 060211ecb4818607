#pragma once
// The SHA-256 of a file read in pieces through a caller's buffer, so that a large file is never held
// whole: stored library files, a project's saved file, update and portrait packages.

#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "common/sha256.hpp"

namespace corv {

struct OpenFileDigest {
    std::uint64_t bytes = 0;
    Sha256Digest digest{};
};

struct OpenFileDigestFault {
    enum class Kind { read, too_large, digest } kind = Kind::read;
    int error = 0;  // the read's errno, for Kind::read
};

// The length and digest of what `fd` holds from its position on, read through `piece` (not empty).
// Fails with Kind::too_large as soon as more than `limit` bytes were read, Kind::read with the
// system's error, Kind::digest when the digest engine could not run (kSha256Unavailable).
std::expected<OpenFileDigest, OpenFileDigestFault> digest_open_file(
    int fd, std::span<char> piece, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace corv
