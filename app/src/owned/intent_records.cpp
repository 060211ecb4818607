/*
 * Describes the members of an align edit in one constant table of names, target fields and
 * readers, which the shared variant reader applies with "action" as the tag.
 */
#include "owned/intent_records.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {
namespace {

constexpr RecordForm kIntentVariant = RecordForm::StructVariant;

const RecordDecl<AlignEdit, 2> kAlignDecl{
    "Edit::Align",
    {field<&AlignEdit::selected, read_u64_sequence>("selected"), field<&AlignEdit::mode, read_string>("mode")},
    2,
    kIntentVariant};

}  // namespace

std::expected<AlignEdit, std::string> read_align_edit(const nlohmann::json& v, RepeatCursor at) {
    return kAlignDecl.read_variant(v, "action", at);
}

}  // namespace corv
