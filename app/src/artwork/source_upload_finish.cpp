/*
 * Starts a source upload and turns a finished one into its JSON reply. Beginning attaches a
 * threshold reader and the request itself to the pending upload; both finishes get them back
 * through finished_source_request, prepare the image with that reader and the job's cancel flag,
 * and write the result as text. An error from any of these steps ends the work and is passed on as
 * it is. The record tables describe the preview policy, which the preview finish checks before it
 * touches the upload.
 */
#include "artwork/source_upload_finish.hpp"

#include <memory>
#include <utility>

#include "common/json.hpp"

#include "artwork/source_masks.hpp"
#include "artwork/source_replies.hpp"
#include "common/failure.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Every source upload is declared with a source request; anything else was never one.
constexpr std::string_view kUndeclaredUpload = "Unknown native upload";

std::expected<std::optional<std::string>, std::string> read_foreground_text(const json& v, RepeatCursor at) {
    return read_optional_string(v, at);
}

const RecordDecl<PreviewConfig, 1> kPreviewConfig{
    "PreviewConfig", {field<&PreviewConfig::foreground70d, read_foreground_text>("foreground70d", false)}};

std::expected<std::optional<PreviewConfig>, std::string> read_preview_config(const json& v, RepeatCursor at) {
    // A null gives an empty optional here, without reaching the record reader.
    if (v.is_null()) return std::optional<PreviewConfig>{};
    auto config = kPreviewConfig.read(v, at);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::optional<PreviewConfig>(std::move(*config));
}

const RecordDecl<PreviewPolicy, 4> kPreviewPolicy{
    "PreviewPolicy",
    {field<&PreviewPolicy::colors, read_f64>("colors"),
     field<&PreviewPolicy::foreground70d, read_foreground_text>("foreground70d", false),
     field<&PreviewPolicy::independent_foreground, read_bool>("independentForeground"),
     field<&PreviewPolicy::config, read_preview_config>("config", false)}};

}  // namespace

std::expected<PendingUpload, std::string> begin_source_upload(SourcePreparationRequest request, MonotonicInstant now) {
    auto upload = begin_source_upload70y(source_upload_contract(request), {}, now);
    // Each alternative returned on its own: clang cannot decide whether the whole expected converts
    // (its payload's std::any takes anything), so `return upload;` builds with g++ alone.
    if (!upload) return std::unexpected(std::move(upload.error()));
    // Built before the move below, while request still holds its values.
    upload->reader = make_received_threshold_reader(request);
    upload->declaration = std::move(request);  // only now: the contract views the request's texts
    return std::move(*upload);
}

std::expected<std::string, std::string> finish_source_upload(TakenSourceUpload taken, MonotonicInstant now) {
    std::shared_ptr<UploadPieceReader> reader;
    // Only the upload is moved out of taken, so taken.cancel stays usable for the preparation.
    auto request = finished_source_request(std::move(taken.upload), now, kUndeclaredUpload, &reader);
    if (!request) return std::unexpected(std::move(request.error()));
    // The local shared pointer keeps the reader alive while the preparation works with the raw
    // one.
    auto prepared = prepare_source70y(*request, taken.cancel, reader.get());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return write_source_upload_reply(*prepared);
}

std::expected<std::string, std::string> finish_source_preview(TakenSourceUpload taken, const PreviewPolicy& policy,
                                                              MonotonicInstant now) {
    // A refused policy is reported even when the upload is also stale or incomplete, because the
    // upload has not been looked at yet.
    auto artwork = check_preview_foreground_policy(policy);
    if (!artwork) return std::unexpected(std::move(artwork.error()));
    std::shared_ptr<UploadPieceReader> reader;
    auto request = finished_source_request(std::move(taken.upload), now, kUndeclaredUpload, &reader);
    if (!request) return std::unexpected(std::move(request.error()));
    // Works from the result of the policy check rather than from the policy itself, so the choice
    // is made in one place.
    auto preview = prepare_source_preview70y(*request, *artwork, taken.cancel, reader.get());
    if (!preview) return std::unexpected(std::move(preview.error()));
    return write_source_preview_reply(*preview);
}

std::expected<PreviewPolicy, std::string> read_preview_policy(const json& v, RepeatCursor at) {
    return kPreviewPolicy.read(v, at);
}

}  // namespace corv
