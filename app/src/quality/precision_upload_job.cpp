/*
 * Carries a large JSON request from chunks to a result. Begin, append, abort and take work on the
 * shared job list and upload registry through the listed-upload helpers, with the limits and
 * refusal texts of kPrecisionUpload. Take hands out a TakenUpload, which run_precision_job_task
 * then owns: it checks the bytes, reads them as a document and dispatches on the operation name.
 * Failures come back as text, and the first one ends the work.
 */
#include "quality/precision_upload_job.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_reader.hpp"
#include "common/typed_reader.hpp"
#include "outline/precision_contract.hpp"
#include "quality/validation_packet.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Used both in the upload kind's texts and by take_precision_upload, so the two refusals stay word
// for word the same.
constexpr std::string_view kUnknown = "Unknown native precision upload";

// The whole declared length is reserved at begin, so the chunks decode straight into it.
const ListedUploadKind kPrecisionUpload{
    .max_bytes = kMaxPrecisionUploadBytes,
    .unsupported_length = "Unsupported precision upload length",
    .max_jobs = kMaxJobsForPrecisionUpload,
    .refused = "Native precision job limit or duplicate ID",
    .reserve_all = true,
    .listed = {kUnknown, "Native finalization cancelled"},
    .chunk = {kUploadExpired, "Invalid precision upload offset/chunk", "Precision upload exceeds declared length"},
};

const RecordDecl<PrecisionUploadDocument, 3> kDocument{
    "PrecisionUpload",
    {field<&PrecisionUploadDocument::operation, read_string>("operation"),
     field<&PrecisionUploadDocument::request, read_outline_request>("request"),
     field<&PrecisionUploadDocument::mirror, read_bool>("mirror", false)},
    2};

// A refusal of the record (rather than of the JSON text) is reported at the last byte of the value,
// where a reader that walks the text finds the object complete.
std::string refused_at_end(std::string_view text, std::string message) {
    // Trailing JSON whitespace is skipped so the position falls on the value itself: a 7-byte
    // object followed by a space and a newline has size 9, and end becomes 7. The end > 0 test
    // stops text made of whitespace alone from reading before its start.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return locate_json_failure(text.substr(0, end), std::move(message), end, true).text();
}

}  // namespace

std::expected<void, std::string> begin_precision_upload(FilledJobs& jobs, PrecisionUploads& uploads,
                                                        const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                        std::uint64_t bytes, MonotonicInstant now) {
    return begin_listed_upload(jobs, uploads, sweep, kPrecisionUpload, job_id, bytes, now);
}

std::expected<void, std::string> append_precision_upload_chunk(FilledJobs& jobs, PrecisionUploads& uploads,
                                                               std::uint64_t job_id, std::uint64_t offset,
                                                               std::string_view chunk, MonotonicInstant now) {
    return append_listed_upload_chunk(jobs, uploads, kPrecisionUpload, job_id, offset, chunk, now);
}

std::expected<bool, std::string> abort_precision_upload(FilledJobs& jobs, PrecisionUploads& uploads,
                                                        std::uint64_t job_id) {
    return abort_listed_upload(jobs, uploads, job_id);
}

std::expected<TakenUpload, std::string> take_precision_upload(FilledJobs& jobs, PrecisionUploads& uploads,
                                                              std::uint64_t job_id) {
    return take_listed_upload(jobs, uploads, job_id, kUnknown);
}

std::expected<PrecisionUploadDocument, std::string> read_precision_upload_document(std::string_view text) {
    // The strict reader's own refusals already carry their position.
    auto parsed = parse_record_text(text);
    // Passed on untouched, since refused_at_end would add a second position.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto read = kDocument.read(parsed_value(**parsed), parsed_cursor(**parsed));
    if (!read) return std::unexpected(refused_at_end(text, std::move(read.error())));
    return read;
}

std::expected<json, std::string> run_precision_job_task(TakenUpload taken, MonotonicInstant now) {
    PendingUpload& upload = taken.upload;
    // Expiry is tested before completeness, so an upload that is both late and short reports
    // kUploadExpired.
    if (upload_expired(upload, now)) return fail(kUploadExpired);
    // Appending may stop early, so the length is compared here: 10 bytes received of 12 declared
    // is refused before parsing.
    if (upload.bytes.size() != upload.declared_total) return fail("Incomplete precision upload");
    // The view borrows upload.bytes, so the buffer can be released only after this call returns.
    // The result is checked after the release, so a refused document frees the buffer too.
    auto document = read_precision_upload_document(
        std::string_view(reinterpret_cast<const char*>(upload.bytes.data()), upload.bytes.size()));
    // The text is no longer needed; a 32 MB buffer should not live through the operation.
    ByteBuffer().swap(upload.bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    // Still valid after the request is moved out below, because only that member of the document
    // is moved.
    const std::string& operation = document->operation;
    // This operation takes the request and the cancel flag; "mirror" is read but not passed on.
    if (operation == "validationPacket") return build_layout_diagnostics70w(std::move(document->request), taken.cancel);
    constexpr std::string_view kContractOperations[] = {"inspect", "finalize", "serialize", "canPlaceAt",
                                                        "individualBounds"};
    // The name is checked after the whole document has been read, so a malformed request is
    // reported ahead of an unknown operation.
    if (std::find(std::begin(kContractOperations), std::end(kContractOperations), operation) ==
        std::end(kContractOperations))
        return fail("Unsupported precision operation");
    return run_precision_operation(std::move(document->request), operation, document->mirror, taken.cancel);
}

}  // namespace corv
