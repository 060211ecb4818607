#include "owned/repair_identity.hpp"

#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

std::expected<std::string, std::string> encode_repair_identity(const nlohmann::json& stone) {
    if (!stone.is_object()) return fail("Invalid native repair metadata");
    // Written member by member rather than from a copy without the centre: a proposal has up to
    // 50,000 stones. The object keeps its keys in byte order, as the writer without an order
    // template writes them.
    std::string text = "{";
    for (auto it = stone.begin(); it != stone.end(); ++it) {
        if (it.key() == "x" || it.key() == "y") continue;
        if (text.size() > 1) text += ',';
        if (!append_json_string(text, it.key())) return fail("Native repair identity encoding failed");
        text += ':';
        if (!append_ordered_project_json(text, it.value(), nullptr)) return fail("Native repair identity encoding failed");
    }
    text += '}';
    return text;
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
