#pragma once
// The page's embedded files as the studio stages' tests read them, with keys that can be taken away.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shell/asset_table.hpp"
#include "studio_preview/studio_catalog.hpp"

namespace corv::studio_test {

// The embedded files less the keys in `missing`; each file decompressed once per program.
inline StudioAssets page_assets(std::set<std::string, std::less<>> missing = {}) {
    auto contains = [missing](std::string_view key) {
        return !missing.contains(key) && embedded_asset_table().find(key) != nullptr;
    };
    auto read = [contains](std::string_view key) -> std::optional<std::string> {
        static std::map<std::string, std::string, std::less<>> decoded;
        if (!contains(key)) return std::nullopt;
        if (const auto it = decoded.find(key); it != decoded.end()) return it->second;
        auto bytes = decompress_asset(*embedded_asset_table().find(key));
        if (!bytes) return std::nullopt;
        return decoded.emplace(std::string(key), std::move(*bytes)).first->second;
    };
    return StudioAssets{.contains = contains, .read = read};
}

}  // namespace corv::studio_test
