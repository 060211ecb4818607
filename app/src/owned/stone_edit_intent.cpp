/*
 * Turns a JSON value into an Intent, the variant holding one stone edit. Reading goes in two
 * steps: the "kind" member is resolved to a number, which picks one of the constant record
 * declarations, and that declaration then reads the members into its own struct. Failures come
 * back as sentences, and nothing is kept between calls.
 */
#include "owned/stone_edit_intent.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {
namespace {

namespace si = stone_intent;
constexpr RecordForm kKindVariant = RecordForm::StructVariant;

// The field list ties a JSON member name to a struct member and its reader, so a renamed struct
// member leaves the accepted JSON unchanged as long as the quoted name stays.
const RecordDecl<si::Move, 3> kMoveDecl{"Intent::Move",
                                        {field<&si::Move::selected, read_u64_sequence>("selected"),
                                         field<&si::Move::dx, read_f64>("dx"), field<&si::Move::dy, read_f64>("dy")},
                                        3,
                                        kKindVariant};
const RecordDecl<si::Position, 3> kPositionDecl{
    "Intent::Position",
    {field<&si::Position::selected, read_u64_sequence>("selected"), field<&si::Position::x, read_f64>("x"),
     field<&si::Position::y, read_f64>("y")},
    3,
    kKindVariant};
const RecordDecl<si::Add, 3> kAddDecl{"Intent::Add",
                                      {field<&si::Add::x, read_f64>("x"), field<&si::Add::y, read_f64>("y"),
                                       field<&si::Add::color, read_u64>("color")},
                                      3,
                                      kKindVariant};
const RecordDecl<si::Delete, 1> kDeleteDecl{
    "Intent::Delete", {field<&si::Delete::selected, read_u64_sequence>("selected")}, 1, kKindVariant};
const RecordDecl<si::Even, 1> kEvenDecl{
    "Intent::Even", {field<&si::Even::selected, read_u64_sequence>("selected")}, 1, kKindVariant};
const RecordDecl<si::Reset, 1> kResetDecl{
    "Intent::Reset", {field<&si::Reset::selected, read_u64_sequence>("selected")}, 1, kKindVariant};
// Carries nothing, so whatever else the object holds is left alone.
const RecordDecl<si::Original, 0> kOriginalDecl{"Intent::Original", {}, 0, kKindVariant, false};

// T comes from the declaration passed in, so the declaration alone decides which alternative the
// Intent holds.
template <class T, std::size_t N>
std::expected<Intent, std::string> read_kind(const RecordDecl<T, N>& decl, const nlohmann::json& v, RepeatCursor at) {
    // The tag name here must stay the one read_stone_intent resolves, since both look at the same
    // object.
    auto read = decl.read_variant(v, "kind", at);
    if (!read) return std::unexpected(std::move(read.error()));
    return Intent(std::move(*read));
}

}  // namespace

std::expected<Intent, std::string> read_stone_intent(const nlohmann::json& v, RepeatCursor at) {
    auto kind = read_variant_tag(v, "kind", "Intent", kIntentKinds, at);
    // A bad tag ends the read before any field is looked at, so its sentence wins over a field's.
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The numbers must match what read_variant_tag yields for kIntentKinds: a tag of 2, for
    // example, reads x, y and color into si::Add. Reordering the kinds without the cases would
    // read an edit as the wrong struct.
    switch (*kind) {
        case 0: return read_kind(kMoveDecl, v, at);
        case 1: return read_kind(kPositionDecl, v, at);
        case 2: return read_kind(kAddDecl, v, at);
        case 3: return read_kind(kDeleteDecl, v, at);
        case 4: return read_kind(kEvenDecl, v, at);
        case 5: return read_kind(kResetDecl, v, at);
        // Takes every number without a case above, so a newly added kind would be read as Original
        // until it gets its own case.
        default: return read_kind(kOriginalDecl, v, at);
    }
}

}  // namespace corv
