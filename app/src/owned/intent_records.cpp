#include "owned/intent_records.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {
namespace {

constexpr RecordForm kIntentVariant = RecordForm::StructVariant;

const RecordDecl<text_intent::Recolor, 2> kRecolorDecl{
    "Intent::Recolor",
    {field<&text_intent::Recolor::id, read_string>("id"), field<&text_intent::Recolor::hex, read_string>("hex")},
    2,
    kIntentVariant};
const RecordDecl<text_intent::Remove, 1> kRemoveDecl{
    "Intent::Remove", {field<&text_intent::Remove::id, read_string>("id")}, 1, kIntentVariant};

const RecordDecl<AlignEdit, 2> kAlignDecl{
    "Edit::Align",
    {field<&AlignEdit::selected, read_u64_sequence>("selected"), field<&AlignEdit::mode, read_string>("mode")},
    2,
    kIntentVariant};

}  // namespace

std::expected<TextEditIntent, std::string> read_text_edit_intent(const nlohmann::json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "operation", "Intent", kTextIntentOperations, at, NameIndex::names_or_index);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) {
        auto recolor = kRecolorDecl.read_variant(v, "operation", at);
        if (!recolor) return std::unexpected(std::move(recolor.error()));
        return TextEditIntent(std::move(*recolor));
    }
    auto remove = kRemoveDecl.read_variant(v, "operation", at);
    if (!remove) return std::unexpected(std::move(remove.error()));
    return TextEditIntent(std::move(*remove));
}

std::expected<AlignEdit, std::string> read_align_edit(const nlohmann::json& v, RepeatCursor at) {
    return kAlignDecl.read_variant(v, "action", at);
}

}  // namespace corv
