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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxSourceUploadPixels = 4'000'000;
inline constexpr std::size_t kMaxBase64ChunkChars = 87'384;      // base64 length of 65,536 bytes
inline constexpr std::size_t kMaxBase64ChunkBytes = 65'536;
inline constexpr std::size_t kMaxRawChunkBytes = 1'048'576;
inline constexpr std::size_t kMaxPreviewChunkChars = 1'398'104;  // base64 length of 1 MiB
inline constexpr std::chrono::seconds kUploadIdleLimit{90};

struct PendingUpload {
    // The declaration as the upload kind keeps it (for source uploads the source request, whose
    // pixel buffer is `bytes` once the upload is finished).
    std::any declaration;
    std::vector<std::uint8_t> bytes;  // received so far; capacity == declared_total from the start
    std::uint64_t declared_total = 0;
    MonotonicInstant last_activity{};
    CancelFlag cancel;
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

// Appends one base64 chunk at `offset`. A failure leaves the upload unchanged.
std::expected<void, std::string> append_upload_chunk(PendingUpload& upload, std::uint64_t offset,
                                                     std::string_view chunk, MonotonicInstant now);
// Appends one raw body at `offset`. A failure leaves the upload unchanged.
std::expected<void, std::string> append_bounded_binary_chunk(PendingUpload& upload, std::uint64_t offset,
                                                             std::span<const std::uint8_t> bytes,
                                                             MonotonicInstant now);
// Appends one large base64 chunk at `offset`. A failure leaves the upload unchanged.
std::expected<void, std::string> append_bounded_preview_chunk(PendingUpload& upload, std::uint64_t offset,
                                                              std::string_view chunk, MonotonicInstant now);

struct FinishedUpload {
    std::any declaration;
    std::vector<std::uint8_t> bytes;  // exactly the declared total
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
};

// Called with the cancellation table's lock held (`filled_jobs` is its map). Removes every upload
// idle for more than 90 s, raising its flag and unlisting it while the table holds that very flag.
// A poisoned registry lock stops the sweep there with the poison text; earlier registries stay
// swept. Missing registries are skipped.
std::expected<void, std::string> sweep_stale_uploads(IdMap<CancelFlag>& filled_jobs, const StaleUploadSweepSet& set,
                                                     MonotonicInstant now);

}  // namespace corv
