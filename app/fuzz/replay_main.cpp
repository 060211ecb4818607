// Replays the saved inputs of a fuzz target through its body, so that an input that once broke a
// property stays a regression test of the normal build:
//   corv_fuzz_replay <target> <file or folder>...
// Folders are read in name order. Exit status 0 when every input passed (a broken property aborts).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_targets.hpp"

namespace corv::fuzz {

std::span<const Target> all_targets() {
    static constexpr std::array<Target, 16> targets{{
        {"json_reader", json_reader_target},
        {"base64", base64_target},
        {"order_tree", order_tree_target},
        {"image_import", image_import_target},
        {"image_import_repaired", image_import_repaired_target},
        {"project_document", project_document_target},
        {"command_records", command_records_target},
        {"svg_decimal", svg_decimal_target},
        {"cutter_plan", cutter_plan_target},
        {"color_document", color_document_target},
        {"precision_document", precision_document_target},
        {"layout_export", layout_export_target},
        {"upload_chunks", upload_chunks_target},
        {"library_catalog", library_catalog_target},
        {"collection_index", collection_index_target},
        {"portrait_package", portrait_package_target},
    }};
    return targets;
}

}  // namespace corv::fuzz

namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: corv_fuzz_replay <target> <file or folder>...\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const corv::fuzz::Target* target = nullptr;
    for (const auto& t : corv::fuzz::all_targets()) {
        if (t.name == name) target = &t;
    }
    if (target == nullptr) {
        std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path p = argv[i];
        if (std::filesystem::is_directory(p)) {
            for (const auto& entry : std::filesystem::directory_iterator(p)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else if (std::filesystem::is_regular_file(p)) {
            files.push_back(p);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no inputs for %s\n", argv[1]);
        return 2;
    }
    for (const auto& file : files) {
        // Named first, so that a broken property's report follows the input that broke it.
        std::fprintf(stderr, "%s\n", file.string().c_str());
        const auto bytes = read_all(file);
        target->run(corv::fuzz::Input(bytes.data(), bytes.size()));
    }
    std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[1], files.size());
    return 0;
}
