#include "common/upload_registry.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "common/base64.hpp"
#include "common/failure.hpp"
#include "common/field_storage.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"

namespace corv {

namespace {

constexpr std::string_view kBadOffsetOrLength = "Invalid upload offset/chunk length";
constexpr std::string_view kExceedsDeclared = "Upload exceeds declared dimensions";
constexpr std::string_view kBadBinaryChunk = "Invalid bounded binary source chunk";
constexpr std::string_view kBadPreviewChunk = "Invalid bounded preview source chunk";
// A raw body's piece copied and read at once: half the first-level data cache.
constexpr std::size_t kReadPieceBytes = 16 * 1024;
// Buffers reserved whole whose block is kept when they end: from a megabyte (smaller ones the heap
// keeps mapped itself) up to a whole source upload.
constexpr std::uint64_t kMinKeptUploadBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxKeptUploadBytes = kMaxSourceUploadPixels * 4;
// Groups of four characters a worker decodes at least (64 KiB of text): a shorter chunk stays on
// the calling thread, where a worker's wake would cost about what it saves.
constexpr std::size_t kGroupsPerWorker = 16 * 1024;
// Groups of a block the decoders take one after another (16 KiB of text, a few microseconds).
constexpr std::size_t kGroupsPerBlock = 4 * 1024;

// decode_into_reserve, with a long chunk decoded by workers and the calling thread, each taking
// the next block of whole groups nobody has taken and decoding it into its own bytes: the calling
// thread starts at once, and a worker that wakes late finds less left. Only the last block may end
// in padding: a block before it that decodes to fewer than three bytes a group ended in "=", which
// the whole chunk refuses. So when every block decodes fully the chunk is valid and its bytes are
// the ones one pass writes; on any failure one pass decodes the chunk again and answers with its
// own sentence.
std::expected<std::size_t, std::string> decode_into_reserve_in_ranges(ByteBuffer& bytes, std::string_view chunk) {
    const std::size_t most = base64_decoded_length(chunk);
    const std::size_t groups = chunk.size() / 4;
    if (most > bytes.capacity() - bytes.size() || chunk.size() % 4 != 0 ||
        item_workers(groups, kGroupsPerWorker) <= 1) {
        return decode_into_reserve(bytes, chunk);
    }
    const std::size_t before = bytes.size();
    std::uint8_t* const out = bytes.grow_unwritten(most);
    std::atomic<bool> refused{false};
    std::size_t decoded = 0;  // the chunk's length, known to the last range
    FreeBlocks blocks(groups, kGroupsPerBlock);
    try {
        run_on_workers_and_here(item_workers(groups, kGroupsPerWorker), [&] {
            for (ItemRange range; !refused.load(std::memory_order_relaxed) && blocks.take(range);) {
                const std::size_t range_groups = range.end - range.begin;
                auto written =
                    decode_base64_strict_into(chunk.substr(range.begin * 4, range_groups * 4), out + range.begin * 3);
                if (!written || (range.end < groups && *written != range_groups * 3)) {
                    refused.store(true, std::memory_order_relaxed);
                } else if (range.end == groups) {
                    decoded = range.begin * 3 + *written;
                }
            }
        });
    } catch (...) {
        // A worker that could not start must not leave the registries' locks poisoned and the bytes
        // half written: every started block has ended by now, so one pass decodes the chunk again.
        refused.store(true, std::memory_order_relaxed);
    }
    if (!refused.load(std::memory_order_relaxed)) {
        bytes.resize(before + decoded);
        return decoded;
    }
    auto written = decode_base64_strict_into(chunk, out);
    bytes.resize(written ? before + *written : before);
    return written;
}

}  // namespace

bool upload_expired(const PendingUpload& upload, MonotonicInstant now) noexcept {
    return elapsed_since(upload.last_activity, now) > kUploadIdleLimit;
}

std::expected<void, std::string> check_source_upload_contract(const SourceUploadContract& contract) {
    if (contract.width != 0 && contract.height > std::numeric_limits<std::uint64_t>::max() / contract.width) {
        return fail("Upload dimension overflow");
    }
    const std::uint64_t pixels = contract.width * contract.height;
    if (contract.schema != 1 || contract.preparation != kSourcePreparation || pixels < 1 ||
        pixels > kMaxSourceUploadPixels || contract.rgba_size != 0 || contract.trace) {
        return fail("Unsupported source upload contract");
    }
    return {};
}

std::expected<PendingUpload, std::string> begin_source_upload70y(const SourceUploadContract& contract,
                                                                 std::any declaration, MonotonicInstant now) {
    if (auto checked = check_source_upload_contract(contract); !checked) return std::unexpected(checked.error());
    const std::uint64_t pixels = contract.width * contract.height;
    PendingUpload upload = new_pending_upload(pixels * 4, now, true);
    upload.declaration = std::move(declaration);
    return upload;
}

PendingUpload new_pending_upload(std::uint64_t declared_total, MonotonicInstant now, bool reserve_all) {
    PendingUpload upload;
    upload.declared_total = declared_total;
    if (reserve_all && declared_total >= kMinKeptUploadBytes && declared_total <= kMaxKeptUploadBytes) {
        // The block of the last such buffer to end, when it had this length: its pages are mapped.
        const auto bytes = static_cast<std::size_t>(declared_total);
        upload.bytes = ByteBuffer::on_block(take_kept_upload_block(bytes), bytes, keep_upload_block);
    } else if (reserve_all) {
        upload.bytes.reserve(static_cast<std::size_t>(declared_total));
        // The chunks write every page of the buffer once, and a fresh page's first write is a fault:
        // in huge pages a 16 MB source takes eight faults instead of four thousand.
        advise_huge_pages(upload.bytes.data(), upload.bytes.capacity());
    }
    upload.last_activity = now;
    upload.cancel = make_cancel_flag();
    return upload;
}

std::expected<void, std::string> append_declared_chunk(ByteBuffer& bytes, std::uint64_t declared_total,
                                                       std::string_view chunk, std::string_view exceeds,
                                                       UploadChunkDecoder decode) {
    const std::size_t before = bytes.size();
    auto decoded = decode(bytes, chunk);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const std::uint64_t length = *decoded;
    if (length == 0 || length > kMaxBase64ChunkBytes || length > declared_total - before) {
        bytes.resize(before);
        return fail(exceeds);
    }
    return {};
}

std::expected<void, std::string> append_upload_chunk(PendingUpload& upload, std::uint64_t offset,
                                                     std::string_view chunk, MonotonicInstant now) {
    return append_upload_chunk(upload, offset, chunk, now, {kUploadExpired, kBadOffsetOrLength, kExceedsDeclared});
}

std::expected<void, std::string> append_upload_chunk(PendingUpload& upload, std::uint64_t offset,
                                                     std::string_view chunk, MonotonicInstant now,
                                                     const UploadChunkTexts& texts, UploadChunkDecoder decode) {
    if (upload_expired(upload, now)) return fail(texts.expired);
    if (chunk.size() > kMaxBase64ChunkChars || offset != upload.bytes.size()) return fail(texts.bad_chunk);
    const std::size_t before = upload.bytes.size();
    if (auto appended = append_declared_chunk(upload.bytes, upload.declared_total, chunk, texts.exceeds, decode);
        !appended) {
        return appended;
    }
    if (upload.reader) upload.reader->read(std::span(upload.bytes).subspan(before));
    upload.last_activity = now;
    return {};
}

std::expected<void, std::string> append_bounded_binary_chunk(PendingUpload& upload, std::uint64_t offset,
                                                             std::span<const std::uint8_t> bytes,
                                                             MonotonicInstant now) {
    if (upload_expired(upload, now)) return fail(kUploadExpired);
    const std::uint64_t length = bytes.size();
    if (length < 1 || length > kMaxRawChunkBytes || offset != upload.bytes.size() ||
        length > upload.declared_total - offset) {
        return fail(kBadBinaryChunk);
    }
    // The bodies are written once into pages nobody has read, and read next by the finish, after the
    // last body: streamed past the caches, their lines are not fetched before they are written.
    if (!upload.reader) {
        upload.bytes.append_streamed(bytes);
    } else {
        // A piece at a time, each read from the body while the copy has it in the first-level cache.
        for (std::size_t at = 0; at < bytes.size(); at += kReadPieceBytes) {
            const auto piece = bytes.subspan(at, std::min(kReadPieceBytes, bytes.size() - at));
            upload.bytes.append_streamed(piece);
            upload.reader->read(piece);
        }
    }
    upload.last_activity = now;
    return {};
}

std::expected<void, std::string> append_bounded_preview_chunk(PendingUpload& upload, std::uint64_t offset,
                                                              std::string_view chunk, MonotonicInstant now) {
    if (upload_expired(upload, now)) return fail(kUploadExpired);
    if (chunk.empty() || chunk.size() > kMaxPreviewChunkChars || offset != upload.bytes.size()) {
        return fail(kBadPreviewChunk);
    }
    const std::size_t before = upload.bytes.size();
    auto decoded = decode_into_reserve_in_ranges(upload.bytes, chunk);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const std::uint64_t length = *decoded;
    if (length < 1 || length > kMaxRawChunkBytes || length > upload.declared_total - offset) {
        upload.bytes.resize(before);
        return fail(kBadBinaryChunk);
    }
    if (upload.reader) upload.reader->read(std::span(upload.bytes).subspan(before));
    upload.last_activity = now;
    return {};
}

std::expected<FinishedUpload, std::string> finish_native_upload(PendingUpload&& upload, MonotonicInstant now) {
    PendingUpload taken = std::move(upload);
    if (upload_expired(taken, now)) return fail(kUploadExpired);
    if (taken.bytes.size() != taken.declared_total) return fail("Incomplete native upload");
    FinishedUpload finished;
    finished.declaration = std::move(taken.declaration);
    finished.bytes = std::move(taken.bytes);
    finished.reader = std::move(taken.reader);
    return finished;
}

std::string unknown_source_upload_error() { return "Unknown native source upload"; }

std::expected<void, std::string_view> sweep_stale_uploads(IdMap<CancelFlag>& filled_jobs,
                                                          const StaleUploadSweepSet& set, MonotonicInstant now) {
    for (UploadRegistry* registry : {set.bounds, set.quality, set.source, set.color, set.precision, set.local_detail}) {
        if (registry == nullptr) continue;
        auto guard = registry->mutex.lock_unless_poisoned();
        if (!guard) return std::unexpected(kPoisonedLockText);
        for (auto it = registry->uploads.begin(); it != registry->uploads.end();) {
            if (!upload_expired(it->second, now)) {
                ++it;
                continue;
            }
            raise_cancel_flag(it->second.cancel);
            remove_job_if_current_locked(filled_jobs, it->first, it->second.cancel);
            it = registry->uploads.erase(it);
        }
    }
    return {};
}

// Decodes `chunk` straight into the reserved tail of the buffer when it fits; otherwise only
// checks it (the caller then refuses the length). On failure the buffer is as before.
std::expected<std::size_t, std::string> decode_into_reserve(ByteBuffer& bytes, std::string_view chunk) {
    const std::size_t most = base64_decoded_length(chunk);
    if (most > bytes.capacity() - bytes.size()) return check_base64_strict(chunk);
    const std::size_t before = bytes.size();
    auto written = decode_base64_strict_into(chunk, bytes.grow_unwritten(most));
    bytes.resize(written ? before + *written : before);
    return written;
}


std::expected<void, std::string> list_pending_upload(FilledJobs& jobs, UploadRegistry& uploads,
                                                     const StaleUploadSweepSet& sweep, std::uint64_t job_id,
                                                     PendingUpload upload, MonotonicInstant now, std::size_t max_jobs,
                                                     std::string_view refusal) {
    // Decided under the locks, worded after them: a refusal's sentence (or a poisoned lock's text)
    // needs memory too, and one that finds none must not poison a lock this start holds.
    std::string_view refused;
    {
        auto jobs_guard = jobs.mutex.lock();
        if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
        if (auto swept = sweep_stale_uploads(jobs.jobs, sweep, now); !swept) {
            refused = swept.error();
        } else if (auto uploads_guard = uploads.mutex.lock_unless_poisoned(); !uploads_guard) {
            refused = kPoisonedLockText;
        } else if (jobs.jobs.size() >= max_jobs || jobs.jobs.contains(job_id) || uploads.uploads.contains(job_id)) {
            refused = refusal;
        } else {
            upload.last_activity = now;
            try {
                jobs.jobs.emplace(job_id, upload.cancel);
                try {
                    uploads.uploads.emplace(job_id, std::move(upload));
                } catch (...) {
                    jobs.jobs.erase(job_id);
                    throw;
                }
            } catch (...) {
                // No room for an entry: both tables are as they were, so they are given back by
                // hand instead of being poisoned.
                uploads_guard.unlock();
                jobs_guard->unlock();
                throw;
            }
        }
    }
    if (!refused.empty()) return std::unexpected(std::string(refused));
    return {};
}

std::expected<void, std::string> begin_listed_upload(FilledJobs& jobs, UploadRegistry& uploads,
                                                     const StaleUploadSweepSet& sweep, const ListedUploadKind& kind,
                                                     std::uint64_t job_id, std::uint64_t bytes, MonotonicInstant now) {
    if (bytes == 0 || bytes > kind.max_bytes) return std::unexpected(std::string(kind.unsupported_length));
    return list_pending_upload(jobs, uploads, sweep, job_id, new_pending_upload(bytes, now, kind.reserve_all), now,
                               kind.max_jobs, kind.refused);
}

std::expected<void, std::string> append_listed_upload_chunk(FilledJobs& jobs, UploadRegistry& uploads,
                                                            const ListedUploadKind& kind, std::uint64_t job_id,
                                                            std::uint64_t offset, std::string_view chunk,
                                                            MonotonicInstant now) {
    return with_listed_upload(jobs, uploads, job_id, kind.listed, [&](PendingUpload& upload) {
        return append_upload_chunk(upload, offset, chunk, now, kind.chunk, kind.decode);
    });
}

std::expected<TakenUpload, std::string> take_listed_upload(FilledJobs& jobs, UploadRegistry& uploads,
                                                           std::uint64_t job_id, std::string_view unknown) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    auto listed = jobs.jobs.find(job_id);
    if (listed == jobs.jobs.end()) return std::unexpected(std::string(unknown));
    CancelFlag cancel = listed->second;
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    auto pending = uploads.uploads.find(job_id);
    if (pending == uploads.uploads.end()) return std::unexpected(std::string(unknown));
    TakenUpload taken{std::move(pending->second), std::move(cancel)};
    uploads.uploads.erase(pending);
    return taken;
}

std::expected<bool, std::string> abort_listed_upload(FilledJobs& jobs, UploadRegistry& uploads, std::uint64_t job_id) {
    auto jobs_guard = jobs.mutex.lock();
    if (!jobs_guard) return std::unexpected(std::move(jobs_guard.error()));
    auto uploads_guard = uploads.mutex.lock();
    if (!uploads_guard) return std::unexpected(std::move(uploads_guard.error()));
    if (auto listed = jobs.jobs.find(job_id); listed != jobs.jobs.end()) raise_cancel_flag(listed->second);
    auto pending = uploads.uploads.find(job_id);
    if (pending == uploads.uploads.end()) return false;
    remove_job_if_current_locked(jobs.jobs, job_id, pending->second.cancel);
    uploads.uploads.erase(pending);
    return true;
}

}  // namespace corv
