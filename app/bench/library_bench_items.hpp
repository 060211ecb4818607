#pragma once
// The project items the library benchmarks fill a catalog with: a realistic mix of names, folders,
// stars and descriptions, item `i` always the same.

#include <cstdint>
#include <string>

#include "common/sha256.hpp"
#include "library/library_item.hpp"

namespace corv::bench {

inline LibraryItem library_bench_item(int i) {
    LibraryItem item;
    const std::string n = std::to_string(i);
    item.id = "prj-" + sha256_hex(n).substr(0, 16);
    item.kind = "project";
    item.origin = "personal";
    item.name = "Design " + n;
    item.filename = "Design " + n + ".qms70";
    item.folder = i % 3 == 0 ? "Shirts" : "Cups and mugs";
    item.favorite = i % 7 == 0;
    item.created_at = 1'765'000'000'000 + i;
    item.modified_at = 1'765'000'100'000 + i;
    item.item_revision = 1 + static_cast<std::uint64_t>(i % 5);
    item.sha256 = sha256_hex("content " + n);
    item.bytes = 40'000 + static_cast<std::uint64_t>(i);
    item.mime = "application/json";
    item.project_meta = ProjectMeta{254.0 + i * 0.25, 180.5, 1200, 1180, 3, i % 2 == 0, true, false, "qms70", "qms70"};
    return item;
}

}  // namespace corv::bench
