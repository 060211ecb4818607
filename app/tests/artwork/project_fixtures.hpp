#pragma once
// Project documents for the artwork edits and the image import: the new-project document, image
// sources made from encoded test images, sessions parsed from them, and files holding test bytes.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/image_fixtures.hpp"
#include "artwork/image_source_import.hpp"
#include "document/default_project_options.hpp"
#include "common/file_access.hpp"
#include "document/document_sessions.hpp"

namespace corv::test {

inline nlohmann::json new_project_document() {
    return nlohmann::json{{"appVersion", "1.0.17"},
                          {"format", "CorvensteadDivurarozoRurade"},
                          {"version", 1},
                          {"name", "New native project"},
                          {"options", *parse_default_project_options()},
                          {"palette", nlohmann::json::array()},
                          {"source", nullptr},
                          {"layers", nlohmann::json::array({{{"color", "#7655c5"}, {"hidden", false}}})},
                          {"stones", nlohmann::json::array()}};
}

inline DocumentSession session_of(const nlohmann::json& document) {
    auto parsed = parse_native_document("main", document.dump());
    EXPECT_TRUE(parsed) << parsed.error();
    return std::move(*parsed);
}

// An RGBA PNG whose pixels are transparent outside [x0, x1) x [y0, y1).
inline Bytes bordered_png(std::uint32_t width, std::uint32_t height, std::uint32_t x0, std::uint32_t y0,
                          std::uint32_t x1, std::uint32_t y1) {
    return encode_rgba_png(width, height, make_rgba(width, height, [&](std::uint32_t x, std::uint32_t y) {
                               const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                               return std::array<std::uint8_t, 4>{20, 40, 60, static_cast<std::uint8_t>(inside ? 255 : 0)};
                           }));
}

inline nlohmann::json image_source_of(const Bytes& bytes) {
    auto record = import_image_source_g147(bytes, make_cancel_flag());
    EXPECT_TRUE(record) << record.error();
    return *record;
}

// A file under the test's temporary folder, opened for reading.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("corv-artwork-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bin");
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    UniqueFd open() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

private:
    std::filesystem::path path_;
};

}  // namespace corv::test
