#include "fuzz_targets.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace corv::fuzz {

void fuzz_fail(std::string_view target, std::string_view property) {
    std::fprintf(stderr, "fuzz target %.*s: property broken: %.*s\n", static_cast<int>(target.size()),
                 target.data(), static_cast<int>(property.size()), property.data());
    std::fflush(stderr);
    std::abort();
}

std::span<const Target> all_targets() {
    static constexpr std::array<Target, 7> targets{{
        {"json_reader", json_reader_target},
        {"base64", base64_target},
        {"order_tree", order_tree_target},
        {"image_import", image_import_target},
        {"image_import_repaired", image_import_repaired_target},
        {"project_document", project_document_target},
        {"command_records", command_records_target},
    }};
    return targets;
}

}  // namespace corv::fuzz
