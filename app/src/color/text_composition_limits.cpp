#include "color/text_composition_limits.hpp"

#include "common/json.hpp"

namespace corv {
namespace {

constexpr const char* kCompositionCancelled = "Native text composition cancelled";
constexpr const char* kCompositionTransport = "Text metadata exceeds native transport limits";
constexpr const char* kCompositionBytes = "Text metadata exceeds native byte limit";

std::expected<void, std::string> count_metadata_node(std::size_t depth, TextMetadataCounters& counters,
                                            const CancelFlag& cancel) {
    counters.nodes += 1;
    if (counters.nodes % kTextMetadataCancelStride == 0 && is_cancelled(cancel)) return std::unexpected(kCompositionCancelled);
    if (depth > kTextMetadataMaxDepth || counters.nodes > kTextMetadataMaxNodes) return std::unexpected(kCompositionTransport);
    return {};
}

std::expected<void, std::string> count_metadata_bytes(std::size_t n, TextMetadataCounters& counters) {
    counters.bytes += n;
    if (counters.bytes > kTextMetadataMaxBytes) return std::unexpected(kCompositionBytes);
    return {};
}

}  // namespace

std::expected<void, std::string> check_text_composition_limits(const nlohmann::json& value, std::size_t depth,
                                                               TextMetadataCounters& counters,
                                                               const CancelFlag& cancel) {
    if (auto counted = count_metadata_node(depth, counters, cancel); !counted) return counted;
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return count_metadata_bytes(value.get_ref<const std::string&>().size(), counters);
        case nlohmann::json::value_t::array:
            for (const nlohmann::json& element : value) {
                if (auto walked = check_text_composition_limits(element, depth + 1, counters, cancel); !walked) {
                    return walked;
                }
            }
            return {};
        case nlohmann::json::value_t::object:
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (auto counted = count_metadata_bytes(key.size(), counters); !counted) return counted;
                if (auto walked = check_text_composition_limits(member, depth + 1, counters, cancel); !walked) {
                    return walked;
                }
            }
            return {};
        case nlohmann::json::value_t::binary:
            for (std::size_t i = 0; i < value.get_binary().size(); ++i) {
                if (auto counted = count_metadata_node(depth + 1, counters, cancel); !counted) return counted;
            }
            return {};
        default:
            return {};
    }
}

}  // namespace corv
