#include "owned/owned_job_requests.hpp"

#include "common/json.hpp"

namespace corv::owned_request {
namespace {

const RecordDecl<Preview, 1> kPreview{
    "Request::Preview", {field<&Preview::job, read_u64>("job")}, 1, RecordForm::StructVariant};
const RecordDecl<Generate, 1> kGenerate{
    "Request::Generate", {field<&Generate::job, read_u64>("job")}, 1, RecordForm::StructVariant};
const RecordDecl<Apply, 1> kApply{"Request::Apply", {field<&Apply::job, read_u64>("job")}, 1, RecordForm::StructVariant};
const RecordDecl<Cancel, 1> kCancel{
    "Request::Cancel", {field<&Cancel::job, read_u64>("job")}, 1, RecordForm::StructVariant};

}  // namespace

std::expected<Preview, std::string> read_preview(const nlohmann::json& v, RepeatCursor at) {
    return kPreview.read_variant(v, "operation", at);
}
std::expected<Generate, std::string> read_generate(const nlohmann::json& v, RepeatCursor at) {
    return kGenerate.read_variant(v, "operation", at);
}
std::expected<Apply, std::string> read_apply(const nlohmann::json& v, RepeatCursor at) {
    return kApply.read_variant(v, "operation", at);
}
std::expected<Cancel, std::string> read_cancel(const nlohmann::json& v, RepeatCursor at) {
    return kCancel.read_variant(v, "operation", at);
}

}  // namespace corv::owned_request
