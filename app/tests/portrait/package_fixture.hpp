#pragma once
// Small portrait packages made by the tests: a ustar (or GNU) stream of the given entries in one gzip
// member, with knobs for the malformed archives the reader must refuse.

#include "portrait/package_pins.hpp"

#include "common/host_events.hpp"
#include "common/sha256.hpp"
#include "support/gzip_member.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::test {

// Every event the download sends, by name and payload, in the order sent.
class RecordingEvents final : public HostEventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// `size` bytes of a fixed noise sequence, for a package file that spans many read blocks.
inline std::string noise_bytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    for (char& byte : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

struct PackageEntry {
    std::string path;
    std::string data;
    char type = '0';
    long long header_size = -1;  // -1: the data's size
    bool gnu = false;             // GNU tar's magic, with access and change times where ustar has a prefix
};

inline void put_octal(std::string& block, std::size_t at, std::size_t width, unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
    std::memcpy(block.data() + at, text, width - 1);
}

inline std::string tar_header(const PackageEntry& entry) {
    std::string block(512, '\0');
    std::string name = entry.path;
    if (name.size() > 100) {
        const std::size_t slash = name.rfind('/', 155);
        if (slash == std::string::npos) throw std::runtime_error("no ustar split for " + name);
        std::memcpy(block.data() + 345, name.data(), slash);
        name = name.substr(slash + 1);
    }
    std::memcpy(block.data(), name.data(), name.size());
    put_octal(block, 100, 8, 0644);
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    put_octal(block, 124, 12, entry.header_size < 0 ? entry.data.size() : static_cast<unsigned long long>(entry.header_size));
    put_octal(block, 136, 12, 0);
    block[156] = entry.type;
    if (entry.gnu) {
        std::memcpy(block.data() + 257, "ustar  \0", 8);
        put_octal(block, 345, 12, 1'700'000'000);
        put_octal(block, 357, 12, 1'700'000'000);
    } else {
        std::memcpy(block.data() + 257, "ustar\0" "00", 8);
    }
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    put_octal(block, 148, 7, sum);
    return block;
}

inline std::string tar_stream(const std::vector<PackageEntry>& entries, std::size_t trailing_zeros = 1024) {
    std::string out;
    for (const PackageEntry& entry : entries) {
        out += tar_header(entry);
        out += entry.data;
        out.append((512 - entry.data.size() % 512) % 512, '\0');
    }
    out.append(trailing_zeros, '\0');
    return out;
}

// The entries of a manifest with the content "content of <path>".
inline std::vector<PackageEntry> entries_of(const Pins& pins) {
    std::vector<PackageEntry> entries;
    for (const Pin& pin : pins.files) entries.push_back({pin.path, "content of " + pin.path});
    return entries;
}

// Pins for `count` files (at most 30), the earlier package the first `earlier` of them.
inline PortraitPins small_package_pins(std::size_t count = 4, std::size_t earlier = 2) {
    PortraitPins pins;
    pins.current = {1, std::string(kCurrentPackageId), true, {}};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = i == 0 ? "MI02_Assets/onnxruntime.dll"
                                 : i % 2 == 1 ? "MI02_Assets/models/model" + std::to_string(i) + ".onnx"
                                              : "NOTICES/G259/notice" + std::to_string(i) + ".txt";
        const std::string body = "content of " + path;
        pins.current.files.push_back({path, body.size(), sha256_hex(body)});
    }
    pins.earlier = {1, std::string(kEarlierPackageId), true, {}};
    pins.earlier.files.assign(pins.current.files.begin(), pins.current.files.begin() + static_cast<std::ptrdiff_t>(earlier));
    pins.package_sha256 = std::string(64, '0');
    return pins;
}

// Makes `package` the pinned current package file.
inline void pin_current_package(PortraitPins& pins, const std::string& package) {
    pins.package_bytes = package.size();
    pins.package_sha256 = sha256_hex(package);
}

}  // namespace corv::test
