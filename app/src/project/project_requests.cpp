#include "project/project_requests.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOperationTag = "operation";

const RecordDecl<ColorReviewParams, 2> kColorParams{
    "Params",
    {field<&ColorReviewParams::mode, read_color_origin>("mode"), field<&ColorReviewParams::cap, read_u64>("cap")}};

std::expected<ColorReviewParams, std::string> read_color_params(const json& v, RepeatCursor at) {
    return kColorParams.read(v, at);
}

#define CORV_SESSION(T) field<&T::session, read_u64>("session"), field<&T::revision, read_u64>("revision")

const RecordDecl<ColorReviewBegin, 3> kColorBegin{
    "Request::Begin", {CORV_SESSION(ColorReviewBegin), field<&ColorReviewBegin::params, read_color_params>("params")}, 3,
    RecordForm::StructVariant};

const RecordDecl<GlyphBegin, 4> kGlyphBegin{
    "Request::Begin",
    {CORV_SESSION(GlyphBegin), field<&GlyphBegin::params, read_glyph_params>("params"),
     field<&GlyphBegin::id, read_optional_string>("id", false)},
    4,
    RecordForm::StructVariant};

const RecordDecl<ImageBegin, 4> kImageBegin{
    "Request::Begin",
    {CORV_SESSION(ImageBegin), field<&ImageBegin::target, read_stone_size_name>("target"),
     field<&ImageBegin::extra, read_u64>("extra")},
    4,
    RecordForm::StructVariant};

const RecordDecl<SizesBegin, 4> kSizesBegin{
    "Request::Begin",
    {CORV_SESSION(SizesBegin), field<&SizesBegin::selected, read_u64_sequence>("selected"),
     field<&SizesBegin::target, read_nullable<StoneSizeName, read_stone_size_name>>("target", false)},
    4,
    RecordForm::StructVariant};

const RecordDecl<StonesBegin, 3> kStonesBegin{
    "Request::Begin", {CORV_SESSION(StonesBegin), field<&StonesBegin::intent, read_any_json>("intent")}, 3,
    RecordForm::StructVariant};

const RecordDecl<PortraitBegin, 7> kPortraitBegin{
    "Request::Begin",
    {CORV_SESSION(PortraitBegin), field<&PortraitBegin::size, read_portrait_stone_size>("size"),
     field<&PortraitBegin::interpretation, read_string>("interpretation"),
     field<&PortraitBegin::subject_kind, read_string>("subject_kind"),
     field<&PortraitBegin::shadow_lift, read_u8>("shadow_lift", false),
     field<&PortraitBegin::framing, read_any_json>("framing", false)},
    7,
    RecordForm::StructVariant};

const RecordDecl<GenerationBegin, 4> kGenerationBegin{
    "Request::Begin",
    {CORV_SESSION(GenerationBegin), field<&GenerationBegin::color, read_string>("color"),
     field<&GenerationBegin::engine, read_optional_string>("engine", false)},
    4,
    RecordForm::StructVariant};

const RecordDecl<GenerationBeginConfigured, 3> kGenerationConfigured{
    "Request::BeginConfigured",
    {CORV_SESSION(GenerationBeginConfigured),
     field<&GenerationBeginConfigured::engine, read_optional_string>("engine", false)},
    3,
    RecordForm::StructVariant};

const RecordDecl<MoveBegin, 3> kMoveBegin{
    "MoveRequest::Begin", {CORV_SESSION(MoveBegin), field<&MoveBegin::selected, read_u64_sequence>("selected")}, 3,
    RecordForm::StructVariant};

#undef CORV_SESSION

}  // namespace

std::expected<SessionBegin, std::string> read_session_begin(const json& v, std::string_view variant_name,
                                                            RepeatCursor at) {
    const RecordDecl<SessionBegin, 2> decl{
        variant_name,
        {field<&SessionBegin::session, read_u64>("session"), field<&SessionBegin::revision, read_u64>("revision")},
        2,
        RecordForm::StructVariant};
    return decl.read_variant(v, kOperationTag, at);
}

std::expected<ColorReviewBegin, std::string> read_color_review_begin(const json& v, RepeatCursor at) {
    return kColorBegin.read_variant(v, kOperationTag, at);
}
std::expected<GlyphBegin, std::string> read_glyph_begin(const json& v, RepeatCursor at) {
    return kGlyphBegin.read_variant(v, kOperationTag, at);
}
std::expected<ImageBegin, std::string> read_image_begin(const json& v, RepeatCursor at) {
    return kImageBegin.read_variant(v, kOperationTag, at);
}
std::expected<SizesBegin, std::string> read_sizes_begin(const json& v, RepeatCursor at) {
    return kSizesBegin.read_variant(v, kOperationTag, at);
}
std::expected<StonesBegin, std::string> read_stones_begin(const json& v, RepeatCursor at) {
    return kStonesBegin.read_variant(v, kOperationTag, at);
}
std::expected<PortraitBegin, std::string> read_portrait_begin(const json& v, RepeatCursor at) {
    auto r = kPortraitBegin.read_variant(v, kOperationTag, at);
    if (r && !r->framing) r->framing = make_shared_json(json("original"));
    return r;
}
std::expected<GenerationBegin, std::string> read_generation_begin(const json& v, RepeatCursor at) {
    return kGenerationBegin.read_variant(v, kOperationTag, at);
}
std::expected<GenerationBeginConfigured, std::string> read_generation_begin_configured(const json& v,
                                                                                       RepeatCursor at) {
    return kGenerationConfigured.read_variant(v, kOperationTag, at);
}
std::expected<MoveBegin, std::string> read_move_begin(const json& v, RepeatCursor at) {
    return kMoveBegin.read_variant(v, kOperationTag, at);
}

}  // namespace corv
