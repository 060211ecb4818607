#include "owned/owned_image_step.hpp"

#include <utility>

#include "color/image_color_policy.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "project/stone_edit_support.hpp"

namespace corv {

using nlohmann::json;

std::expected<json, std::string> run_image_color_policy_step(const CancelFlag& cancel, std::string_view operation,
                                                             json input) {
    ColorPolicyRequest request;
    request.schema = 1;
    request.algorithm = std::string(kColorPolicyAlgorithm);
    request.undefined_token = std::string(kImageColorPolicyToken);
    request.operation = std::string(operation);
    request.input = std::move(input);
    auto reply = apply_color_policy_g136(std::move(request), cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->is_object()) return json(nullptr);
    auto out = reply->find("out");
    return out != reply->end() ? std::move(*out) : json(nullptr);
}

std::vector<std::string> clone_order_path(std::span<const std::string_view> keys) {
    return std::vector<std::string>(keys.begin(), keys.end());
}

bool is_mixed_image_path(std::span<const std::string> path) {
    return path.size() == kMixedImagePath.size() && path[0] == kMixedImagePath[0] && path[1] == kMixedImagePath[1] &&
           path[2] == kMixedImagePath[2];
}

std::expected<std::uint64_t, std::string> largest_image_identity_counter(const json& stones) {
    return highest_stable_identity(stones, nullptr, "Unsafe image identity counter", kMaxImageIdentityCounter);
}

std::expected<json, std::string> stamp_image_stones(const json& stones, std::size_t palette_size,
                                                    std::uint64_t counter, std::string_view generation_id,
                                                    const CancelFlag& cancel, const ImageStampObserver& observer) {
    json stamped = json::array();
    if (!stones.is_array()) return stamped;
    auto& out = stamped.get_ref<json::array_t&>();
    out.reserve(stones.size());
    const std::string identity(generation_id);
    for (std::size_t position = 0; position < stones.size(); ++position) {
        if (observer) observer(position);
        if (is_cancelled(cancel)) return fail(kImageRegenerationCancelled);
        const json& stone = stones[position];
        const json* text = member(stone, "text65");
        const json* color = member(stone, "color");
        const auto index = color != nullptr && color->is_number_integer() ? unsigned_value(color) : std::nullopt;
        if ((text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) || !index ||
            *index >= palette_size)
            return fail("Invalid image generation ownership/color");
        json record = stone;
        record["id70a"] = std::string(kStableIdentityPrefix) + std::to_string(++counter);
        record["owner70a"] = "image";
        record["homeX"] = member_or_null(stone, "x");
        record["homeY"] = member_or_null(stone, "y");
        record["generationId"] = identity;
        record["anchorId"] = identity + ":" + std::to_string(position);
        out.push_back(std::move(record));
    }
    return stamped;
}

}  // namespace corv
