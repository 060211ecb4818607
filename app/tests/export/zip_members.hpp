#pragma once
// Reading back the stored archives the export writers make: member names from the central
// directory and a member's bytes from its local entry.

#include <cstddef>
#include <string>
#include <vector>

namespace corv {

// Member names in archive order, read from the central directory.
inline std::vector<std::string> member_names(const std::string& zip) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const std::size_t end = zip.size() - 22;
    std::vector<std::string> names;
    for (std::size_t at = u32(end + 16); at < end; at += 46 + u16(at + 28)) names.push_back(zip.substr(at + 46, u16(at + 28)));
    return names;
}

inline std::string member_bytes(const std::string& zip, const std::string& name) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::size_t at = 0;
    while (u32(at) == 0x04034B50u) {
        const std::size_t n = u16(at + 26), d = u32(at + 18);
        if (zip.substr(at + 30, n) == name) return zip.substr(at + 30 + n, d);
        at += 30 + n + d;
    }
    return "";
}

}  // namespace corv
