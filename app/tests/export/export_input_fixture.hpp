#pragma once
// The owner model an export is handed: the stones, layers and options of a session of the page
// "main", each a shared value as the session holds them.

#include <cstdint>
#include <memory>
#include <utility>

#include "common/json.hpp"

#include "export/export_file.hpp"

namespace corv::test {

inline SharedJson shared_export_value(nlohmann::json v) { return std::make_shared<const nlohmann::json>(std::move(v)); }

inline ExportInput export_input(nlohmann::json stones, nlohmann::json layers, nlohmann::json options,
                                std::uint64_t session, std::uint64_t revision) {
    ExportInput input;
    input.owner = "main";
    input.stones = shared_export_value(std::move(stones));
    input.layers = shared_export_value(std::move(layers));
    input.options = shared_export_value(std::move(options));
    input.session = session;
    input.revision = revision;
    return input;
}

}  // namespace corv::test
