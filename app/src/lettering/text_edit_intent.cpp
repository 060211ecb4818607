/*
 * Reads the tag of a text intent first and then the members that belong to that tag, giving a
 * variant that holds either the recolour or the removal.
 */
#include "lettering/text_edit_intent.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {
namespace {

constexpr RecordForm kTextIntentVariant = RecordForm::StructVariant;

const RecordDecl<text_intent::Recolor, 2> kTextRecolorDecl{
    "Intent::Recolor",
    {field<&text_intent::Recolor::id, read_string>("id"), field<&text_intent::Recolor::hex, read_string>("hex")},
    2,
    kTextIntentVariant};
const RecordDecl<text_intent::Remove, 1> kTextRemoveDecl{
    "Intent::Remove", {field<&text_intent::Remove::id, read_string>("id")}, 1, kTextIntentVariant};

}  // namespace

std::expected<TextEditIntent, std::string> read_text_edit_intent(const nlohmann::json& v, RepeatCursor at) {
    // The tag comes back as a position in kTextIntentOperations: 0 is "recolor", and the other
    // accepted value, 1, falls through to "remove". The order of that array and the branch below
    // must change together.
    auto tag = read_variant_tag(v, "operation", "Intent", kTextIntentOperations, at, NameIndex::names_or_index);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) {
        auto recolor = kTextRecolorDecl.read_variant(v, "operation", at);
        if (!recolor) return std::unexpected(std::move(recolor.error()));
        return TextEditIntent(std::move(*recolor));
    }
    auto remove = kTextRemoveDecl.read_variant(v, "operation", at);
    if (!remove) return std::unexpected(std::move(remove.error()));
    return TextEditIntent(std::move(*remove));
}

}  // namespace corv
