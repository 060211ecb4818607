#pragma once
// The one archive writer of export: members stored uncompressed, in the caller's order, with every
// time and date field 0, no extra fields, comments, data descriptors or ZIP64 records. Members
// named "*.svg" are converted to point units on the way in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::size_t kMaxPackageMembers = 10'000;
inline constexpr std::size_t kMaxPackageNameBytes = 180;
inline constexpr std::uint64_t kMaxPackageBytes = 55'000'000;
// A tile export whose flag was raised, while its package is assembled or written.
inline constexpr std::string_view kTileCancelled = "Native tile export cancelled";

struct PackageMember {
    std::string name;
    std::string bytes;
};

// Names the members of one archive so that no two differ only in letter case: unpacked on a file
// system that ignores case, as most desktop ones do, such members would overwrite each other. The
// first name stays as it is; a later one taken in any case gets "_2", "_3", ... before its
// extension (its last dot), the first number that makes it distinct. A name within the 180-byte
// limit stays within it: its part before the extension is shortened, on a whole UTF-8 character, to
// make room for the number.
class PackageMemberNames {
public:
    std::string distinct(std::string name);

private:
    std::unordered_set<std::string> taken_;  // ASCII lower-cased
};

// The archive bytes, or the first failure: "Too many native tile package files" (before anything
// is converted), "Native tile export cancelled" (before each member and after the last), the point
// conversion's sentences, "Unsafe native tile filename", "Native tile package exceeds55MB".
std::expected<std::string, std::string> write_stored_zip(std::vector<PackageMember> members,
                                                         const CancelFlag& cancel);

}  // namespace corv
