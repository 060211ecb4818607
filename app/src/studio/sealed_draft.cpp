#include "studio/sealed_draft.hpp"

#include <array>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"

namespace corv {

using nlohmann::json;

std::expected<void, std::string> check_sealed_draft(const json& sealed) {
    constexpr std::array<std::string_view, 5> kMembers = {"schema", "kind", "artworkSha256", "composition", "settings"};
    const auto refuse = [] { return std::unexpected(std::string(kInvalidSealedDraft)); };
    if (!sealed.is_object() || sealed.size() != kMembers.size()) return refuse();
    for (std::string_view key : kMembers) {
        if (member(sealed, key) == nullptr) return refuse();
    }
    const std::string* digest = string_member(sealed, "artworkSha256");
    if (!integer_equals(member(sealed, "schema"), 1) || !text_equals(member(sealed, "kind"), kStudioDraftKind) ||
        digest == nullptr || !is_sha256_hex(*digest) || object_member(sealed, "composition") == nullptr ||
        object_member(sealed, "settings") == nullptr) {
        return refuse();
    }
    auto fits = ordered_project_json_fits(sealed, kMaxSealedDraftBytes);
    if (!fits || !*fits) return refuse();
    // The draft is written into the project's source, which a switch to owned editing moves under
    // its body and copies into its backup of the plain project; a project the reader cannot take
    // back could be neither saved nor opened again, so the draft must read back from the deepest
    // of those places. No draft holds a list of small integers, which the arguments keep as bytes.
    if (!reads_back_alike(sealed, JsonReadOptions{}.max_depth - kSealedDraftDocumentDepth)) return refuse();
    return {};
}

bool sealed_draft_matches(const json* sealed, std::string_view artwork_data) {
    const std::string* recorded = sealed != nullptr ? string_member(*sealed, "artworkSha256") : nullptr;
    return recorded != nullptr && *recorded == sha256_hex(artwork_data);
}

}  // namespace corv
