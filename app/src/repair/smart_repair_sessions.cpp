/*
 * Keeps the resident sessions of Smart Repair, from upload through preparation to calculation. A
 * session is begun under a new handle, receives its mask and optional pixels in consecutive
 * pieces, is prepared once into shared settings, and then serves calculations one at a time. The
 * registry lock guards the table and its counters, while each session's own mutex guards its
 * upload, its `preparing` flag and its prepared settings; where both are needed the registry lock
 * is taken first. Preparation and calculation run their long work without the session mutex, so a
 * cancellation can get in, and they check the session again before giving out a result. Cancelling
 * raises the session's flag, after which the session counts as stale and the next pruning removes
 * it.
 */
#include "repair/smart_repair_sessions.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "common/failure.hpp"
#include "common/base64.hpp"
#include "common/json_access.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stone_index.hpp"
#include "repair/smart_repair_source.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kSessionContract = "Unsupported Smart Repair session contract";

std::expected<SharedJson, std::string> read_color_settings(const json& v, RepeatCursor at) { return read_any_json(v, at); }

const RecordDecl<SmartRepairImage, 3> kSmartRepairImage{
    "Image",
    {field<&SmartRepairImage::width, read_u64>("width"), field<&SmartRepairImage::height, read_u64>("height"),
     field<&SmartRepairImage::pixels, read_bool>("pixels")}};

std::expected<std::optional<SmartRepairImage>, std::string> read_image_member(const json& v, RepeatCursor at) {
    return read_smart_repair_image(v, at);
}

const RecordDecl<SmartRepairBegin, 8> kSmartRepairBegin{
    "Begin",
    {field<&SmartRepairBegin::schema, read_u32>("schema"), field<&SmartRepairBegin::algorithm, read_string>("algorithm"),
     field<&SmartRepairBegin::identity, read_repair_identity>("identity"),
     field<&SmartRepairBegin::stones, read_any_sequence>("stones"),
     field<&SmartRepairBegin::options, read_any_json>("options"),
     field<&SmartRepairBegin::layers, read_any_sequence>("layers"),
     field<&SmartRepairBegin::color_settings, read_color_settings>("colorSettings", false),
     field<&SmartRepairBegin::image, read_image_member>("image", false)},
    6};

// Both bounds count: an empty text is refused as well as one longer than the limit, which is
// measured in bytes and not in characters.
bool text_within_limit(const std::string& text) { return !text.empty() && text.size() <= kMaxRepairIdentityText; }

// Counts the bytes received so far, not the room reserved for them at the start.
std::uint64_t uploading_bytes(const SmartRepairUpload& upload) { return upload.mask.size() + upload.pixels.size(); }

// Steps after the lookup that both transports share: the session lock, the channel and the offset.
std::expected<void, std::string> append_piece(SmartRepairRegistry& registry, SmartRepairSession& session,
                                              std::string_view channel, std::uint64_t offset,
                                              std::span<const std::uint8_t> piece) {
    auto guard = session.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // There is no upload when the session began without an image, and none after a preparation has
    // taken it or a cancellation has dropped it.
    if (!session.upload) return fail("Smart Repair upload is not active");
    SmartRepairUpload& upload = *session.upload;
    std::vector<std::uint8_t>* target = nullptr;
    std::uint64_t total = 0;
    if (channel == "mask") {
        target = &upload.mask;
        // One bit per pixel, rounded up to whole bytes: a 5 by 3 image has 15 pixels and needs (15
        // + 7) / 8 = 2 bytes. The products here cannot overflow, since the size was checked when
        // the session began.
        total = (upload.width * upload.height + 7) / 8;
    } else if (channel == "pixels" && upload.pixels_declared) {
        target = &upload.pixels;
        // Four bytes per pixel, so the same 5 by 3 image takes 60 bytes. The channel is refused
        // unless the session declared pixels at its start.
        total = 4 * upload.width * upload.height;
    } else {
        return fail("Unsupported Smart Repair upload channel");
    }
    // The offset is compared first, so `total - offset` cannot wrap: the size held never exceeds
    // the total. With a total of 2 and 1 byte held, the next piece must have offset 1 and a length
    // of at most 1; sending an accepted piece again fails.
    if (offset != target->size() || piece.size() > total - offset) {
        return fail("Smart Repair upload offset/length mismatch");
    }
    target->insert(target->end(), piece.begin(), piece.end());
    // The session mutex is given back before the counter is touched, as the counter belongs to the
    // registry and is covered by the caller's lock.
    guard->unlock();
    registry.further[kRepairUploadedBytes] += piece.size();
    return {};
}

// The lookup prunes the table, so the registry lock must be held by the caller. The shared pointer
// returned keeps the session alive even if it later leaves the table.
std::expected<std::shared_ptr<SmartRepairSession>, std::string> find_for_upload(SmartRepairRegistry& registry,
                                                                                std::uint64_t handle,
                                                                                const RepairIdentity& identity,
                                                                                MonotonicInstant now) {
    auto session = find_smart_repair_session(registry, handle, identity, now);
    if (!session) return session;
    if (auto fresh = check_smart_repair_session(**session, identity, now); !fresh) return fail(fresh.error());
    return session;
}

// Clears `preparing` on every way out of the prepare task, exceptions included.
class PreparingReset {
public:
    explicit PreparingReset(SmartRepairSession& session) : session_(session) {}
    PreparingReset(const PreparingReset&) = delete;
    PreparingReset& operator=(const PreparingReset&) = delete;
    // Takes the session mutex itself, so it must not run while the same thread still holds it. If
    // the lock fails, the flag stays set and later preparations are refused.
    ~PreparingReset() {
        if (!armed_) return;
        if (auto guard = session_.mutex.lock()) session_.preparing = false;
    }
    // Called once the flag has been cleared under the mutex on the ordinary path, so that the
    // destructor does not lock again.
    void disarm() { armed_ = false; }

private:
    SmartRepairSession& session_;
    bool armed_ = true;
};

}  // namespace

// A JSON null means a session without an image and is not an error; any other value has to pass
// the record's reader.
std::expected<std::optional<SmartRepairImage>, std::string> read_smart_repair_image(const json& v, RepeatCursor at) {
    if (v.is_null()) return std::nullopt;
    auto image = kSmartRepairImage.read(v, at);
    if (!image) return std::unexpected(std::move(image.error()));
    return std::optional<SmartRepairImage>(*image);
}

std::expected<SmartRepairBegin, std::string> read_smart_repair_begin(const json& v, RepeatCursor at) {
    auto begin = kSmartRepairBegin.read(v, at);
    // Absent colour settings become a JSON null, so that later code can dereference the pointer
    // without a test.
    if (begin && begin->color_settings == nullptr) begin->color_settings = make_shared_json(json());
    return begin;
}

// The flag goes up before the mutex is requested, so running work can notice it at once and a
// preparation about to store its result cannot miss it. If the mutex cannot be had, the session is
// still cancelled but keeps its buffers.
void cancel_smart_repair_session(SmartRepairSession& session) {
    raise_cancel_flag(session.cancel);
    auto guard = session.mutex.lock();
    if (!guard) return;
    session.upload.reset();
    session.prepared.reset();
}

// Needs the registry lock, since it erases from the table. It also takes the mutex of each session
// it drops, so it must not be called with a session mutex held.
void prune_smart_repair_sessions(SmartRepairRegistry& registry, MonotonicInstant now) {
    for (auto it = registry.sessions.begin(); it != registry.sessions.end();) {
        SmartRepairSession& session = *it->second;
        if (elapsed_since(session.created, now) >= kSmartRepairSessionAge || is_cancelled(session.cancel)) {
            cancel_smart_repair_session(session);
            // Erasing returns the next position, which is why the loop header does not advance the
            // iterator. Work that holds its own shared pointer keeps the erased session alive,
            // with its cancel flag raised.
            it = registry.sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// Identity, cancellation and age all fail with the same text, so a caller learns that the session
// is stale but not why. It takes no lock, which lets the preparation call it while holding the
// session mutex.
std::expected<void, std::string> check_smart_repair_session(const SmartRepairSession& session,
                                                            const RepairIdentity& identity, MonotonicInstant now) {
    if (!(session.identity == identity) || is_cancelled(session.cancel) ||
        elapsed_since(session.created, now) > std::chrono::nanoseconds(kSmartRepairSessionAge)) {
        return fail(std::string(kStaleRepairSession));
    }
    return {};
}

// The caller must hold the registry lock. Pruning comes first, so a handle that has expired or
// been cancelled is reported as unknown and not as stale.
std::expected<std::shared_ptr<SmartRepairSession>, std::string> find_smart_repair_session(
    SmartRepairRegistry& registry, std::uint64_t handle, const RepairIdentity& identity, MonotonicInstant now) {
    prune_smart_repair_sessions(registry, now);
    const auto found = registry.sessions.find(handle);
    if (found == registry.sessions.end()) return fail("Unknown Smart Repair session");
    if (auto fresh = check_smart_repair_session(*found->second, identity, now); !fresh) {
        return fail(fresh.error());
    }
    return found->second;
}

namespace {

// Under the registry lock. Nothing changes the registry but the pruning, which is whole, before the
// session is stored as the last step that may fail.
std::expected<json, std::string> begin_repair_session_locked(SmartRepairRegistry& registry,
                                                             const SmartRepairBegin& request, MonotonicInstant now) {
    // Pruning before the limit is tested lets expired and cancelled sessions give up their places
    // to the new one.
    prune_smart_repair_sessions(registry, now);
    const json& stones = *request.stones;
    const json& layers = *request.layers;
    if (request.schema != 1 || request.algorithm != kSmartRepairSessionAlgorithm ||
        !text_within_limit(request.identity.project_id) || !text_within_limit(request.identity.nonce) ||
        stones.size() > kMaxRepairStones || layers.size() > kMaxSmartRepairSessionLayers) {
        return fail(kSessionContract);
    }
    if (registry.sessions.size() >= kMaxSmartRepairSessions) {
        return fail("Smart Repair resident session limit exceeded");
    }
    // No session exists yet to be cancelled, so the check gets a fresh flag of its own.
    if (auto settings = check_repair_settings(*request.options, make_cancel_flag()); !settings) {
        return std::unexpected(std::move(settings.error()));
    }
    // One stone with an unreadable point or hole radius refuses the whole session here, before any
    // image data is sent.
    for (const json& stone : stones) {
        if (auto point = read_repair_point(stone); !point) return fail(point.error());
        if (auto radius = repair_hole_radius(stone, *request.options); !radius) return fail(radius.error());
    }
    std::optional<SmartRepairUpload> upload;
    if (request.image) {
        std::uint64_t count = 0;
        // The overflow has to be caught before the range test, because a wrapped product can look
        // small: 2 by 2^63 + 1 would come out as 2 pixels.
        if (__builtin_mul_overflow(request.image->width, request.image->height, &count)) {
            return fail("Smart Repair image dimensions overflow");
        }
        if (count == 0 || count > kMaxSmartRepairImagePixels) {
            return fail("Unsupported Smart Repair image dimensions");
        }
        upload.emplace();
        upload->width = request.image->width;
        upload->height = request.image->height;
        upload->pixels_declared = request.image->pixels;
        // The full size is reserved now, so a lack of memory shows at the start, and the pieces,
        // which cannot exceed this total, are appended without moving the buffer.
        upload->mask.reserve((count + 7) / 8);
        if (request.image->pixels) upload->pixels.reserve(4 * count);
    }
    // The largest value is never handed out, so the increment below cannot wrap round and reuse an
    // earlier handle.
    if (registry.next_session == std::numeric_limits<std::uint64_t>::max()) {
        return fail("Smart Repair session handle exhausted");
    }
    auto session = std::make_shared<SmartRepairSession>();
    session->identity = request.identity;
    session->stones = request.stones;
    session->layers = request.layers;
    session->options = request.options;
    session->color_settings = request.color_settings != nullptr ? request.color_settings : make_shared_json(json());
    session->created = now;
    session->upload = std::move(upload);
    const std::uint64_t handle = registry.next_session;
    // The reply is built before the session is stored: should building it throw, the table and the
    // next handle are still unchanged.
    json reply = {{"handle", handle}, {"schema", 1}};
    registry.sessions.emplace(handle, std::move(session));
    ++registry.next_session;
    ++registry.further[kRepairBegins];
    return reply;
}

}  // namespace

std::expected<json, std::string> begin_smart_repair_session(SmartRepairRegistry& registry,
                                                            const SmartRepairBegin& request, MonotonicInstant now) {
    auto lock = registry.mutex.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    // A begin that fails by an exception (no memory for the image's room, a copy, the table's node)
    // has left the registry as it was: the lock is given back instead of being poisoned for every
    // later session.
    return release_on_throw(*lock, [&] { return begin_repair_session_locked(registry, request, now); });
}

// An unknown handle counts as success, so a release may be repeated or come after the session was
// pruned. A known handle with another identity fails and leaves the session in place.
std::expected<void, std::string> release_smart_repair_session(SmartRepairRegistry& registry, std::uint64_t handle,
                                                              const RepairIdentity& identity) {
    auto lock = registry.mutex.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    const auto found = registry.sessions.find(handle);
    if (found == registry.sessions.end()) return {};
    if (!(found->second->identity == identity)) return fail("Smart Repair cancellation identity mismatch");
    // This copy keeps the session alive past the erase, as the table may hold the last other
    // reference and the cancellation below still uses the session's mutex.
    const std::shared_ptr<SmartRepairSession> session = found->second;
    registry.sessions.erase(found);
    ++registry.further[kRepairCancelled];
    cancel_smart_repair_session(*session);
    return {};
}

// Uploading and label bytes describe the sessions present now, whereas uploaded bytes, begins and
// cancellations are running totals that outlast their sessions. Asking for the figures also
// prunes, and one session mutex that cannot be locked fails the whole request.
std::expected<json, std::string> smart_repair_stats(SmartRepairRegistry& registry, MonotonicInstant now) {
    auto lock = registry.mutex.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    prune_smart_repair_sessions(registry, now);
    std::uint64_t label_bytes = 0, uploading = 0, active = 0, queries = 0;
    for (const auto& [handle, session] : registry.sessions) {
        if (session->calculation_active.load()) ++active;
        queries += session->run_count.load();
        auto guard = session->mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        if (session->prepared != nullptr && session->prepared->source.label_plane != nullptr) {
            label_bytes += session->prepared->source.label_plane->size();
        }
        if (session->upload) uploading += uploading_bytes(*session->upload);
    }
    return json{{"sessions", static_cast<std::uint64_t>(registry.sessions.size())},
                {"labelBytes", label_bytes},
                {"uploadingBytes", uploading},
                {"uploadedBytes", registry.further[kRepairUploadedBytes]},
                {"begins", registry.further[kRepairBegins]},
                {"cancelled", registry.further[kRepairCancelled]},
                {"activeJobs", active},
                {"residentQueries", queries}};
}

// Sessions are cancelled before the table is cleared, so work still running on one of them sees
// its flag. These do not enter the cancelled count, which grows on an explicit release.
void drop_all_smart_repair_sessions(SmartRepairRegistry& registry) {
    auto lock = registry.mutex.lock();
    if (!lock) return;
    for (auto& [handle, session] : registry.sessions) cancel_smart_repair_session(*session);
    registry.sessions.clear();
}

std::expected<void, std::string> append_smart_repair_chunk(SmartRepairRegistry& registry, std::uint64_t handle,
                                                           const RepairIdentity& identity, std::string_view channel,
                                                           std::uint64_t offset, std::string_view chunk,
                                                           MonotonicInstant now) {
    auto lock = registry.mutex.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto session = find_for_upload(registry, handle, identity, now);
    if (!session) return std::unexpected(std::move(session.error()));
    // The text length is limited before decoding, so an oversized chunk costs no decoding; the
    // decoded bytes then have a limit of their own.
    if (chunk.size() > kMaxRepairChunkText) return fail("Smart Repair chunk exceeds limit");
    auto bytes = decode_base64_strict(chunk);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->empty() || bytes->size() > kMaxRepairChunkBytes) {
        return fail("Unsupported Smart Repair chunk size");
    }
    return append_piece(registry, **session, channel, offset, *bytes);
}

// Follows the same path as the base64 chunks, but the bytes arrive as they are and have a separate
// size limit. An empty piece is refused in both.
std::expected<void, std::string> append_raw_repair_chunk(SmartRepairRegistry& registry, std::uint64_t handle,
                                                         const RepairIdentity& identity, std::string_view channel,
                                                         std::uint64_t offset, std::span<const std::uint8_t> piece,
                                                         MonotonicInstant now) {
    auto lock = registry.mutex.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto session = find_for_upload(registry, handle, identity, now);
    if (!session) return std::unexpected(std::move(session.error()));
    if (piece.empty() || piece.size() > kMaxRepairRawChunkBytes) {
        return fail("Unsupported Smart Repair raw chunk size");
    }
    return append_piece(registry, **session, channel, offset, piece);
}

// Expects a complete upload: the mask is indexed up to the last pixel without a size test, which
// the preparation makes beforehand. A null upload gives the empty source.
std::expected<SmartRepairSource, std::string> build_session_source(const SmartRepairSession& session,
                                                                   const SmartRepairUpload* upload) {
    if (upload == nullptr) return empty_smart_repair_source();
    const std::uint64_t count = upload->width * upload->height;
    std::vector<std::uint8_t> mask(count);
    // Unpacks to one byte of 0 or 1 per pixel, lowest bit first: pixel 10 is bit 2 of byte 1.
    for (std::uint64_t i = 0; i < count; ++i) mask[i] = (upload->mask[i / 8] >> (i % 8)) & 1;
    std::optional<std::span<const std::uint8_t>> pixels;
    if (upload->pixels_declared) pixels = std::span<const std::uint8_t>(upload->pixels);
    const json& layers = *session.layers;
    std::span<const json> layer_list;
    if (layers.is_array()) layer_list = layers.get_ref<const json::array_t&>();
    return prepare_smart_repair_source(upload->width, upload->height, mask, pixels, *session.options, layer_list,
                                       *session.color_settings, session.cancel);
}

// Takes the upload under the mutex, builds without it, then locks again to store the result. The
// session is held by reference, so the caller must keep it alive throughout. A failed build
// cancels the session, so preparation cannot be tried again on it.
std::expected<json, std::string> run_smart_repair_prepare(SmartRepairSession& session, const RepairIdentity& identity,
                                                          const MonotonicClock& clock, const RepairSourceBuilder& builder) {
    // An empty clock falls back to the steady clock; the time is read afresh at each check, so the
    // time spent building counts towards the session's age.
    const auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
    if (auto fresh = check_smart_repair_session(session, identity, now()); !fresh) return fail(fresh.error());
    std::optional<SmartRepairUpload> upload;
    {
        auto guard = session.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        // Testing both under one lock lets a single preparation through, whether another is still
        // running or has already finished.
        if (session.preparing || session.prepared != nullptr) {
            return fail("Smart Repair source preparation is already complete or active");
        }
        if (session.upload) {
            const SmartRepairUpload& u = *session.upload;
            const std::uint64_t count = u.width * u.height;
            if (u.mask.size() != (count + 7) / 8 || (u.pixels_declared && u.pixels.size() != 4 * count)) {
                return fail("Incomplete Smart Repair source upload");
            }
            // Unused high bits of the last mask byte must be zero. With 15 pixels the shift is 15
            // % 8 = 7, so bit 7 is tested; when the count is a multiple of 8 there is no padding.
            if (count % 8 != 0 && (u.mask.back() >> (count % 8)) != 0) {
                return fail("Nonzero Smart Repair mask padding");
            }
        }
        session.preparing = true;
        upload = std::move(session.upload);
        // Moving from an optional leaves it engaged, so it needs this reset for later chunks to
        // find no active upload.
        session.upload.reset();
    }
    PreparingReset reset(session);
    std::expected<std::shared_ptr<const SmartRepairSettings>, std::string> built = fail("");
    try {
        auto source = builder(session, upload ? &*upload : nullptr);
        // Frees the mask and pixel buffers before the settings are read, so that both are not held
        // in memory together.
        upload.reset();
        if (!source) {
            built = std::unexpected(std::move(source.error()));
        } else if (auto settings = read_smart_repair_settings(*session.options, *source, session.cancel)) {
            built = std::make_shared<const SmartRepairSettings>(std::move(*settings));
        } else {
            built = std::unexpected(std::move(settings.error()));
        }
    } catch (const std::exception& e) {
        built = fail(std::string("Smart Repair task ended abnormally: ") + e.what());
    } catch (...) {
        built = fail("Smart Repair task ended abnormally: unknown failure");
    }
    auto guard = session.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    session.preparing = false;
    reset.disarm();
    if (!built) {
        // The upload is already used up, so the session could not be prepared again. The raised
        // flag makes it stale, and the next pruning removes it.
        raise_cancel_flag(session.cancel);
        return std::unexpected(std::move(built.error()));
    }
    // This check and the store below share one hold of the mutex. A cancellation either raised its
    // flag in time to be seen here, or waits for the mutex and then drops the settings just
    // stored.
    if (auto fresh = check_smart_repair_session(session, identity, now()); !fresh) return fail(fresh.error());
    const SmartRepairSettings& settings = **built;
    const json* paths = member(*settings.source.model, "paths");
    const std::uint64_t path_count = paths != nullptr && paths->is_array() ? paths->size() : 0;
    const std::uint64_t label_bytes = settings.source.label_plane != nullptr ? settings.source.label_plane->size() : 0;
    session.prepared = std::move(*built);
    return json{{"labelBytes", label_bytes}, {"paths", path_count}, {"ready", true}};
}

namespace {

// Gives the session's calculation slot back on every way out of a run that took it.
class CalculationSlot {
public:
    explicit CalculationSlot(SmartRepairSession& session) : session_(session) {}
    CalculationSlot(const CalculationSlot&) = delete;
    CalculationSlot& operator=(const CalculationSlot&) = delete;
    // The slot must be built after the exchange has succeeded: built earlier, a refused run would
    // give back the slot of the run still in progress.
    ~CalculationSlot() { session_.calculation_active.store(false, std::memory_order_release); }

private:
    SmartRepairSession& session_;
};

}  // namespace

// Runs one calculation on the prepared settings and returns its result if the session is still
// valid at the end. Like the preparation, it holds the session by reference and leaves its
// lifetime to the caller.
std::expected<json, std::string> run_smart_repair_calculation(SmartRepairSession& session, const RepairIdentity& identity,
                                                              const MonotonicClock& clock,
                                                              const SmartRepairRunRequest& request,
                                                              const RepairCalculation& calculation) {
    const auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
    if (auto fresh = check_smart_repair_session(session, identity, now()); !fresh) {
        return fail(std::string(kStaleRepairSession));
    }
    // The exchange tests and takes the slot in one step, so of two simultaneous runs one gets it
    // and the other is refused at once instead of waiting.
    if (session.calculation_active.exchange(true)) return fail(std::string(kRepairCalculationActive));
    const CalculationSlot slot(session);
    std::shared_ptr<const SmartRepairSettings> prepared;
    {
        auto guard = session.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        if (session.prepared == nullptr) return fail("Smart Repair source is not prepared");
        // Holding a reference of its own lets the run go on after the mutex is released, even if a
        // cancellation resets the session's pointer meanwhile.
        prepared = session.prepared;
    }
    const SmartRepairSettings settings = clone_json_record(*prepared, session.cancel);
    // Counts runs that reached the calculation, including those that then fail or whose result is
    // discarded.
    session.run_count.fetch_add(1);
    const json& stones = *session.stones;
    const std::span<const json> list = stones.is_array() ? std::span<const json>(stones.get_ref<const json::array_t&>())
                                                         : std::span<const json>();
    std::expected<json, std::string> result = fail("");
    try {
        result = calculation(list, settings, request.settings ? *request.settings : null_json(), request.operation, request.proposal.get(),
                             request.identities ? &*request.identities : nullptr);
    } catch (const std::exception& e) {
        return fail(std::string("Smart Repair task ended abnormally: ") + e.what());
    } catch (...) {
        return fail("Smart Repair task ended abnormally: unknown failure");
    }
    if (!result) return result;
    // A result that arrives after the session was cancelled or grew too old is dropped and
    // reported as stale. A calculation's own error has already been returned unchanged above.
    if (auto fresh = check_smart_repair_session(session, identity, now()); !fresh) {
        return fail(std::string(kStaleRepairSession));
    }
    return result;
}

}  // namespace corv
