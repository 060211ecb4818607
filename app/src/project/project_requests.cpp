/*
 * Reads the opening variants of requests tagged with "operation" into plain records. The fields of
 * a variant stand in one declaration, and each reader passes the tagged value and its cursor to
 * that declaration's read_variant, so a change to a request's fields belongs in the declaration.
 */
#include "project/project_requests.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOperationTag = "operation";

// Expands to two fields, so it counts as two in the declared size: GlyphBegin's 4 is these two
// plus params and id.
#define CORV_SESSION(T) field<&T::session, read_u64>("session"), field<&T::revision, read_u64>("revision")

const RecordDecl<GlyphBegin, 4> kGlyphBegin{
    "Request::Begin",
    {CORV_SESSION(GlyphBegin), field<&GlyphBegin::params, read_glyph_params>("params"),
     field<&GlyphBegin::id, read_optional_string>("id", false)},
    4,
    RecordForm::StructVariant};

const RecordDecl<SizesBegin, 4> kSizesBegin{
    "Request::Begin",
    {CORV_SESSION(SizesBegin), field<&SizesBegin::selected, read_u64_sequence>("selected"),
     field<&SizesBegin::target, read_nullable<StoneSizeName, read_stone_size_name>>("target", false)},
    4,
    RecordForm::StructVariant};

const RecordDecl<MoveBegin, 3> kMoveBegin{
    "MoveRequest::Begin", {CORV_SESSION(MoveBegin), field<&MoveBegin::selected, read_u64_sequence>("selected")}, 3,
    RecordForm::StructVariant};

#undef CORV_SESSION

}  // namespace

std::expected<SessionBegin, std::string> read_session_begin(const json& v, std::string_view variant_name,
                                                            RepeatCursor at) {
    // Built on each call because the variant name comes from the caller; the three declarations
    // above have fixed names and are made once.
    const RecordDecl<SessionBegin, 2> decl{
        variant_name,
        {field<&SessionBegin::session, read_u64>("session"), field<&SessionBegin::revision, read_u64>("revision")},
        2,
        RecordForm::StructVariant};
    return decl.read_variant(v, kOperationTag, at);
}

std::expected<GlyphBegin, std::string> read_glyph_begin(const json& v, RepeatCursor at) {
    return kGlyphBegin.read_variant(v, kOperationTag, at);
}
std::expected<SizesBegin, std::string> read_sizes_begin(const json& v, RepeatCursor at) {
    return kSizesBegin.read_variant(v, kOperationTag, at);
}
std::expected<MoveBegin, std::string> read_move_begin(const json& v, RepeatCursor at) {
    return kMoveBegin.read_variant(v, kOperationTag, at);
}

}  // namespace corv
