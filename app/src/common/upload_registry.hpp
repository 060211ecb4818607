#pragma once
// The chunked upload protocol: pending uploads, their registries, the append and finish steps,
// and the sweep of stale uploads that every upload begin runs.
//
// A pending upload's buffer is reserved whole when the upload is declared; appends never
// reallocate it. Every step takes the instant `now` from the caller (the command's clock), so
// expiry is decided without sleeping in tests.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.hpp"
#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxSourceUploadPixels = 4'000'000;
inline constexpr std::size_t kMaxBase64ChunkChars = 87'384;      // base64 length of 65,536 bytes
inline constexpr std::size_t kMaxBase64ChunkBytes = 65'536;
inline constexpr std::size_t kMaxRawChunkBytes = 1'048'576;
inline constexpr std::size_t kMaxPreviewChunkChars = 1'398'104;  // base64 length of 1 MiB
inline constexpr std::chrono::seconds kUploadIdleLimit{90};
// What a chunk or a finish after the idle limit is told, for every kind of upload.
inline constexpr std::string_view kUploadExpired = "Native upload expired; prepare again";

// What an upload kind reads of its bytes while they arrive: every piece once, in order, as it is
// received and while it is still in cache, so that a first pass over the bytes need not fetch them
// from memory again once the last chunk is in. The piece holds the same bytes as the buffer but may
// be the chunk's own memory, valid only during the call. A reader never fails and never changes the
// bytes.
struct UploadPieceReader {
    virtual ~UploadPieceReader() = default;
    virtual void read(std::span<const std::uint8_t> piece) noexcept = 0;
};

struct PendingUpload {
    // The declaration as the upload kind keeps it (for source uploads the source request, whose
    // pixel buffer is `bytes` once the upload is finished).
    std::any declaration;
    ByteBuffer bytes;  // received so far; capacity == declared_total from the start
    std::uint64_t declared_total = 0;
    MonotonicInstant last_activity{};
    CancelFlag cancel;
    std::shared_ptr<UploadPieceReader> reader;  // none for most kinds; sees `bytes` as they grow
};

// One lock over pending uploads by job id.
struct UploadRegistry {
    PoisonableMutex mutex;
    IdMap<PendingUpload> uploads;  // guarded by mutex
};

// The managed upload registries, each its own type so that it is looked up by type.
struct BoundsUploads : UploadRegistry {};
struct QualityUploads : UploadRegistry {};
struct LocalDetailUploads : UploadRegistry {};
struct SourceUploads : UploadRegistry {};
struct PrecisionUploads : UploadRegistry {};
struct ColorUploads : UploadRegistry {};

// More than 90 s since the last activity (exactly 90 s is still live).
bool upload_expired(const PendingUpload& upload, MonotonicInstant now) noexcept;

// The members of a source upload declaration that decide whether it may be uploaded.
struct SourceUploadContract {
    std::uint64_t schema = 0;
    std::string_view preparation;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::size_t rgba_size = 0;
    bool trace = false;
};

// "Upload dimension overflow" or "Unsupported source upload contract"; the one check of a source
// upload declaration.
std::expected<void, std::string> check_source_upload_contract(const SourceUploadContract& contract);

// Checks the contract and reserves width x height x 4 bytes. The declaration is kept whole.
std::expected<PendingUpload, std::string> begin_source_upload70y(const SourceUploadContract& contract,
                                                                 std::any declaration, MonotonicInstant now);

// A new upload of `declared_total` bytes with its own cancel flag. With `reserve_all` the whole
// length is reserved at once, so appends never reallocate; otherwise the buffer grows as chunks
// arrive and a declared length alone reserves nothing.
PendingUpload new_pending_upload(std::uint64_t declared_total, MonotonicInstant now, bool reserve_all);

// The sentences of one upload kind's chunk refusals.
struct UploadChunkTexts {
    std::string_view expired;
    std::string_view bad_chunk;  // too long, or not at the bytes received so far
    std::string_view exceeds;    // empty after decoding, too long, or past the declared length
};

// Decodes a base64 chunk onto the end of `bytes` and answers how many bytes it added; on failure
// its own sentence, `bytes` as before.
using UploadChunkDecoder = std::expected<std::size_t, std::string> (*)(ByteBuffer& bytes, std::string_view chunk);

// Decodes `chunk` straight into the reserved tail of the buffer when it fits; otherwise only checks
// it (the caller then refuses the length). On failure the buffer is as before.
std::expected<std::size_t, std::string> decode_into_reserve(ByteBuffer& bytes, std::string_view chunk);

// Decodes one base64 chunk onto the end of `bytes`, which holds the bytes so far of
// `declared_total`: the decoder's sentences, `exceeds` when the chunk decodes to no byte, to more
// than 65,536 bytes or past the declared total. On failure `bytes` is as before.
std::expected<void, std::string> append_declared_chunk(ByteBuffer& bytes, std::uint64_t declared_total,
                                                       std::string_view chunk, std::string_view exceeds,
                                                       UploadChunkDecoder decode = decode_into_reserve);

// Appends one base64 chunk at `offset`. A failure leaves the upload unchanged. An upload whose
// buffer is not reserved whole, or whose decoding answers in its own words, names its decoder.
std::expected<void, std::string> append_upload_chunk(PendingUpload& upload, std::uint64_t offset,
                                                     std::string_view chunk, MonotonicInstant now);
std::expected<void, std::string> append_upload_chunk(PendingUpload& upload, std::uint64_t offset,
                                                     std::string_view chunk, MonotonicInstant now,
                                                     const UploadChunkTexts& texts,
                                                     UploadChunkDecoder decode = decode_into_reserve);
// Appends one raw body at `offset`. A failure leaves the upload unchanged.
std::expected<void, std::string> append_bounded_binary_chunk(PendingUpload& upload, std::uint64_t offset,
                                                             std::span<const std::uint8_t> bytes,
                                                             MonotonicInstant now);
// Appends one large base64 chunk at `offset`. A failure leaves the upload unchanged.
std::expected<void, std::string> append_bounded_preview_chunk(PendingUpload& upload, std::uint64_t offset,
                                                              std::string_view chunk, MonotonicInstant now);

struct FinishedUpload {
    std::any declaration;
    ByteBuffer bytes;  // exactly the declared total
    std::shared_ptr<UploadPieceReader> reader;  // the upload's, having read every byte
};

// Consumes an upload already taken out of its registry.
std::expected<FinishedUpload, std::string> finish_native_upload(PendingUpload&& upload, MonotonicInstant now);

std::string unknown_source_upload_error();

// The registries swept at every upload begin, in their sweep order.
struct StaleUploadSweepSet {
    UploadRegistry* bounds = nullptr;
    UploadRegistry* quality = nullptr;
    UploadRegistry* source = nullptr;
    UploadRegistry* color = nullptr;
    UploadRegistry* precision = nullptr;
    UploadRegistry* local_detail = nullptr;
};

// Called with the cancellation table's lock held (`filled_jobs` is its map). Removes every upload
// idle for more than 90 s, raising its flag and unlisting it while the table holds that very flag.
// A poisoned registry lock stops the sweep there with kPoisonedLockText; earlier registries stay
// swept. Missing registries are skipped. The failure is the constant sentence itself, not a copy:
// the caller makes its text after giving its own lock back, so that a lack of memory for it cannot
// poison that lock.
std::expected<void, std::string_view> sweep_stale_uploads(IdMap<CancelFlag>& filled_jobs,
                                                          const StaleUploadSweepSet& set, MonotonicInstant now);

// ---------------------------------------------------------------------------------------------
// Uploads listed as jobs: every pending upload of the page's upload kinds is also a job in
// FilledJobs under the same id, with the upload's own cancel flag. FilledJobs is always locked
// first.

// Sweeps stale uploads, then lists the job and inserts the upload under `job_id`, unless
// `max_jobs` jobs are listed already or the id is in use in either registry (`refusal`).
std::expected<void, std::string> list_pending_upload(FilledJobs& jobs, UploadRegistry& uploads,
                                                     const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                     PendingUpload upload, MonotonicInstant now, std::size_t max_jobs,
                                                     std::string_view refusal);

// The texts of one upload kind for a job that is not listed (or has no upload) and a job whose
// flag is raised.
struct ListedUploadTexts {
    std::string_view unknown;
    std::string_view cancelled;
};

// Under FilledJobs and then the upload registry: the pending upload of a listed, uncancelled job,
// handed to `step` (PendingUpload&) -> std::expected<R, std::string> with both locks held.
template <class Step>
auto with_listed_upload(FilledJobs& jobs, UploadRegistry& uploads, std::uint64_t job_id, ListedUploadTexts texts,
                        Step&& step) -> decltype(step(std::declval<PendingUpload&>())) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    auto listed = jobs.jobs.find(job_id);
    if (listed == jobs.jobs.end()) return std::unexpected(std::string(texts.unknown));
    if (is_cancelled(listed->second)) return std::unexpected(std::string(texts.cancelled));
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto pending = uploads.uploads.find(job_id);
    if (pending == uploads.uploads.end()) return std::unexpected(std::string(texts.unknown));
    return step(pending->second);
}

// A kind of base64 upload listed as a job, whose begin declares only a length: its length limit,
// the jobs listed at most when it begins, whether its whole length is reserved at once, its decoder
// and its sentences.
struct ListedUploadKind {
    std::uint64_t max_bytes = 0;
    std::string_view unsupported_length;  // a length of 0 or above max_bytes
    std::size_t max_jobs = 0;
    std::string_view refused;  // max_jobs listed, or the id in use
    bool reserve_all = false;
    ListedUploadTexts listed;
    UploadChunkTexts chunk;
    UploadChunkDecoder decode = decode_into_reserve;
};

// Checks the declared length, then sweeps and lists the new upload as list_pending_upload does.
std::expected<void, std::string> begin_listed_upload(FilledJobs& jobs, UploadRegistry& uploads,
                                                     const StaleUploadSweepSet& sweep, const ListedUploadKind& kind,
                                                     std::uint64_t job_id, std::uint64_t bytes, MonotonicInstant now);

// Appends one base64 chunk at `offset` to the upload of a listed, uncancelled job. A refused chunk
// leaves the upload as it was, so the page may send the same offset again.
std::expected<void, std::string> append_listed_upload_chunk(FilledJobs& jobs, UploadRegistry& uploads,
                                                            const ListedUploadKind& kind, std::uint64_t job_id,
                                                            std::uint64_t offset, std::string_view chunk,
                                                            MonotonicInstant now);

// An upload taken out of its registry, with the flag listed for its job in FilledJobs.
struct TakenUpload {
    PendingUpload upload;
    CancelFlag cancel;
};

// Under FilledJobs and then the upload registry: the job's listed flag and its upload, which leaves
// the registry; `unknown` when the job is not listed or has no upload. The listing stays.
std::expected<TakenUpload, std::string> take_listed_upload(FilledJobs& jobs, UploadRegistry& uploads,
                                                           std::uint64_t job_id, std::string_view unknown);

// Raises the flag listed under the id and drops the pending upload, unlisting its job only while
// the listing holds the upload's own flag (a newer job that reused the id keeps its listing). True
// when a pending upload was removed.
std::expected<bool, std::string> abort_listed_upload(FilledJobs& jobs, UploadRegistry& uploads, std::uint64_t job_id);

}  // namespace corv
