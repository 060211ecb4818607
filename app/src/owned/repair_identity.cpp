#include "owned/repair_identity.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

std::expected<std::string, std::string> encode_repair_identity(const nlohmann::json& stone) {
    if (!stone.is_object()) return fail("Invalid native repair metadata");
    nlohmann::json rest = stone;
    rest.erase("x");
    rest.erase("y");
    // Without an order template the writer puts every object's keys in byte order.
    auto text = encode_ordered_project_json(rest, nullptr);
    if (!text) return fail("Native repair identity encoding failed");
    return std::move(*text);
}

std::expected<std::vector<std::string>, std::string> collect_repair_identities(
    std::span<const nlohmann::json> stones) {
    std::vector<std::string> identities;
    identities.reserve(stones.size());
    for (const nlohmann::json& stone : stones) {
        auto identity = encode_repair_identity(stone);
        if (!identity) return std::unexpected(std::move(identity.error()));
        identities.push_back(std::move(*identity));
    }
    return identities;
}

}  // namespace corv
