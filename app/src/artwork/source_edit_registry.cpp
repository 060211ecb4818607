/*
 * Reads begin requests, keeps unpacked ink masks in a locked session table and checks proposed
 * stones against them. A begin travels from JSON through the declared records into
 * `SourceEditBegin`, then through validation and bit expansion into a session stored under a fresh
 * handle. Lookup and release must present that handle together with the same identity. A warning
 * works on a session pointer without holding the lock, so release reaches it through the cancel
 * flag. Once they hold the lock, the calls that take the registry prune before anything else, so
 * even reading the counters can remove sessions.
 */
#include "artwork/source_edit_registry.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "artwork/source_warning.hpp"
#include "common/base64.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr int kArtworkSubsystem = 5;

std::string text(std::string_view s) { return std::string(s); }

// Declared ahead because `kBegin` names it as a template argument before its definition.
std::expected<std::optional<SourceEditBits>, std::string> read_optional_bits(const json& v, RepeatCursor at);

const RecordDecl<SourceEditBits, 3> kBits{
    "Bits",
    {field<&SourceEditBits::width, read_u64>("width"), field<&SourceEditBits::height, read_u64>("height"),
     field<&SourceEditBits::mask_bits, read_string>("maskBits")}};

std::expected<SourceEditIdentity, std::string> read_identity_field(const json& v, RepeatCursor at) {
    return read_source_edit_identity(v, at);
}

// The false on `mask` lets the key be absent; a null that is present becomes an empty optional in
// `read_optional_bits`.
const RecordDecl<SourceEditBegin, 4> kBegin{
    "Begin",
    {field<&SourceEditBegin::identity, read_identity_field>("identity"),
     field<&SourceEditBegin::width, read_f64>("width"), field<&SourceEditBegin::height, read_f64>("height"),
     field<&SourceEditBegin::mask, read_optional_bits>("mask", false)}};

std::expected<std::optional<SourceEditBits>, std::string> read_optional_bits(const json& v, RepeatCursor at) {
    if (v.is_null()) return std::optional<SourceEditBits>{};
    auto bits = kBits.read(v, at);
    if (!bits) return std::unexpected(std::move(bits.error()));
    return std::optional<SourceEditBits>(std::move(*bits));
}

// The upper bound is inclusive: 600 passes, while 0, negatives, NaN and infinity fail.
bool edit_frame_side_ok(double v) { return std::isfinite(v) && v > 0.0 && v <= kMaxSourceEditFrame; }

// An epoch of 0 and an empty project id are refused, but an empty settings key passes. Both length
// limits count bytes, not characters.
bool identity_and_frame_ok(const SourceEditBegin& r) {
    const SourceEditIdentity& id = r.identity;
    return id.schema == 1 && id.source_epoch != 0 && !id.project_id.empty() &&
           id.project_id.size() <= kMaxSourceEditProjectIdBytes &&
           id.settings_key.size() <= kMaxSourceEditSettingsKeyBytes && edit_frame_side_ok(r.width) &&
           edit_frame_side_ok(r.height);
}

struct UnpackedMask {
    SourceEditMask mask;
    std::uint64_t packed_bytes = 0;
};

// Cheap checks on the declared size and text length come before decoding, so an oversized request
// costs no large allocation. The limits match each other: 4,000,000 pixels pack into 500,000
// bytes, which padded base64 writes as 666,668 characters.
std::expected<UnpackedMask, std::string> unpack_mask(const SourceEditBits& bits) {
    std::uint64_t pixels = 0;
    // A wrapped product could look like a small pixel count and pass the limit below.
    if (__builtin_mul_overflow(bits.width, bits.height, &pixels)) {
        return std::unexpected(text("Source mask size overflow"));
    }
    // A width or height of 0 gives a product of 0 and ends here, so from this point on there is at
    // least one pixel.
    if (pixels < 1 || pixels > kMaxSourceEditMaskPixels || bits.mask_bits.size() > kMaxSourceEditMaskChars) {
        return std::unexpected(text("Unsupported editing source mask"));
    }
    auto packed = decode_base64_strict(bits.mask_bits);
    if (!packed) return std::unexpected(std::move(packed.error()));
    // Rounds up to whole bytes: a 10 by 3 mask has 30 pixels and needs (30 + 7) / 8 = 4 bytes.
    // `expand_mask_bits` does no bounds check, so this match is what keeps its reads inside the
    // buffer.
    if (packed->size() != (pixels + 7) / 8) return std::unexpected(text("Editing mask bit length mismatch"));
    // Pixels fill a byte from its low end, so the unused bits are the high ones. With 30 pixels,
    // `used` is 6 and the top two bits of the fourth byte must be zero. `back()` has a byte to
    // read because the size just checked is at least 1.
    if (const std::uint64_t used = pixels % 8; used != 0 && (packed->back() >> used) != 0) {
        return std::unexpected(text("Nonzero editing mask padding bits"));
    }
    UnpackedMask out;
    out.packed_bytes = packed->size();
    out.mask.bytes = expand_mask_bits(*packed, 0, pixels);
    out.mask.width = bits.width;
    out.mask.height = bits.height;
    return out;
}

}  // namespace

std::expected<SourceEditBegin, std::string> read_source_edit_begin(const json& v, RepeatCursor at) {
    return kBegin.read(v, at);
}

namespace {

// Under the registry lock. Nothing changes the registry but the pruning, which is whole, before the
// session is stored as the last step that may fail.
std::expected<SourceEditOpened, std::string> begin_source_edit_locked(SourceEditing& registry,
                                                                  const SourceEditBegin& request, MonotonicInstant now) {
    // Runs first so that an expired or cancelled session neither takes up a place nor blocks its
    // identity. It also drops null entries, which the loop below would otherwise dereference.
    prune_source_edit_sessions(registry.sessions, now);
    if (!identity_and_frame_ok(request)) return std::unexpected(text("Unsupported editing source identity/frame"));

    bool identity_live = false;
    for (const auto& [handle, session] : registry.sessions) {
        identity_live = identity_live || session->identity == request.identity;
    }
    // Two conditions share one message: both places are taken, or a live session already has this
    // identity. A client that wants to reopen the same identity has to release the earlier session
    // or let it expire.
    if (registry.sessions.size() >= kMaxLiveSourceEditSessions || identity_live) {
        return std::unexpected(text("Editing source resident/identity limit exceeded"));
    }

    std::optional<UnpackedMask> mask;
    if (request.mask) {
        auto unpacked = unpack_mask(*request.mask);
        if (!unpacked) return std::unexpected(std::move(unpacked.error()));
        mask = std::move(*unpacked);
    }
    // Storing a session under the largest value would make the increment below wrap to 0 and start
    // handing out old handles again. The highest handle ever issued is therefore UINT64_MAX - 1.
    if (registry.next_session == UINT64_MAX) return std::unexpected(text("Editing source handle exhausted"));

    auto session = std::make_shared<SourceEditSession>();
    session->identity = request.identity;
    session->frame_width = request.width;
    session->frame_height = request.height;
    session->opened_at = now;
    const std::uint64_t uploaded = mask ? mask->packed_bytes : 0;
    if (mask) session->mask = std::move(mask->mask);

    // The counter moves only after the insertion. If `emplace` throws, the number has not been
    // used up and the next begin takes it.
    const std::uint64_t handle = registry.next_session;
    registry.sessions.emplace(handle, std::move(session));
    registry.next_session = handle + 1;
    // Bound by reference so the additions reach the registry. The order, preparations then bytes,
    // must agree with `further[0]` and `further[1]` in `source_edit_stats`.
    auto& [preparations, uploaded_bytes] = registry.further;
    ++preparations;
    uploaded_bytes += uploaded;
    return SourceEditOpened{handle, uploaded, preparations};
}

}  // namespace

std::expected<SourceEditOpened, std::string> begin_source_edit_session(SourceEditing& registry,
                                                                       const SourceEditBegin& request,
                                                                       MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // A begin that fails by an exception (no memory for the mask, the session, the table's node) has
    // left the registry as it was: the lock is given back instead of being poisoned for every later
    // session.
    return release_on_throw(*guard, [&] { return begin_source_edit_locked(registry, request, now); });
}

std::expected<void, std::string> release_source_edit_session(SourceEditing& registry, std::uint64_t handle,
                                                             const SourceEditIdentity& identity, MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // A wrong identity fails here and leaves the live session in place; knowing the handle is not
    // enough to release it.
    auto session = find_source_edit_session(registry.sessions, handle, identity, now);
    if (!session) return std::unexpected(std::move(session.error()));
    // Erasing only drops the table's pointer, while a running warning may still hold its own. The
    // raised flag is what makes that warning fail at its closing check.
    raise_cancel_flag((*session)->cancel);
    registry.sessions.erase(handle);
    return {};
}

std::expected<SourceEditStats, std::string> source_edit_stats(SourceEditing& registry, MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    prune_source_edit_sessions(registry.sessions, now);
    SourceEditStats stats;
    // Counts sessions with and without a mask, whereas `resident_pixels` adds up only those that
    // have one.
    stats.live_masks = registry.sessions.size();
    for (const auto& [handle, session] : registry.sessions) {
        if (session->mask) stats.resident_pixels += session->mask->width * session->mask->height;
    }
    stats.preparations = registry.further[0];
    stats.uploaded_bytes = registry.further[1];
    return stats;
}

// Validates, gathers the footprints before and after the edit, then compares them chunk by chunk
// until one yields a warning. An empty optional means no warning; the error side carries refusals
// and failures.
std::expected<std::optional<std::string>, std::string> run_source_edit_warning(
    const SourceEditSession& session, const SourceEditIdentity& identity, const EditContext& context,
    const EditIdentity& edit_identity, std::span<const EditChange> changes, const MonotonicClock& clock) {
    // An empty clock falls back to the steady clock. Each call reads the time anew, so the closing
    // check sees the time the comparison took.
    auto now = [&clock] { return clock ? clock() : std::chrono::steady_clock::now(); };
    auto still_valid = [&]() -> std::expected<void, std::string> {
        if (auto ok = check_source_edit_identity(session, identity, now()); !ok) return ok;
        return check_edit_changes(context, edit_identity, changes, now());
    };
    if (auto ok = still_valid(); !ok) return std::unexpected(std::move(ok.error()));

    // Frames are compared as exact doubles, so both sides must have been given the very same
    // numbers.
    if (identity.project_id != edit_identity.project_id || identity.source_revision != edit_identity.source_revision ||
        session.frame_width != context.frame_width || session.frame_height != context.frame_height) {
        return std::unexpected(text("Source mask and editing context identity/frame mismatch"));
    }

    // The count is checked before any lookup, so an oversized change list is refused as such even
    // when the context holds no originals for it.
    std::vector<std::int64_t> indices;
    indices.reserve(changes.size());
    std::size_t existing = 0;
    for (const EditChange& change : changes) {
        indices.push_back(change.i);
        // A negative index refers to no original, so it does not count towards the limit. Repeats
        // do: indices -1, 4, 4 give 2 here, although `originals` ends up with at most one entry
        // for 4.
        if (change.i >= 0) ++existing;
    }
    if (existing > kMaxSourceFootprints) return std::unexpected(text("Unsupported source footprint count"));
    std::unordered_map<std::uint64_t, SourceFootprint> originals;
    for (std::int64_t i : indices) {
        // The cast below would turn -1 into the largest unsigned key.
        if (i < 0) continue;
        auto it = context.selected_originals.find(static_cast<std::uint64_t>(i));
        if (it != context.selected_originals.end()) {
            originals.emplace(it->first, SourceFootprint{it->second.x, it->second.y, it->second.radius});
        }
    }
    // An original absent from the context was merely left out of the map above; `indices` still
    // lists it, and any error from this call ends the warning.
    auto pre_edit = collect_pre_edit_footprints(indices, originals);
    if (!pre_edit) return std::unexpected(std::move(pre_edit.error()));

    std::vector<SourceFootprint> proposed;
    proposed.reserve(changes.size());
    for (const EditChange& change : changes) proposed.push_back({change.stone.x, change.stone.y, change.stone.radius});

    std::optional<InkMaskView> mask;
    if (session.mask) mask = InkMaskView{session.mask->bytes, session.mask->width, session.mask->height};

    std::optional<std::string> answer;
    // With 300 proposed stones the chunks hold 128, 128 and 44, each compared against the full
    // pre-edit set. The loop stops at the first warning, and an empty change list runs no check
    // and gives no warning.
    for (std::size_t start = 0; start < proposed.size() && !answer; start += kSourceWarningChunk) {
        const std::size_t count = std::min(kSourceWarningChunk, proposed.size() - start);
        auto chunk = check_source_warning70z(session.frame_width, session.frame_height, mask, *pre_edit,
                                             std::span<const SourceFootprint>(proposed).subspan(start, count),
                                             session.cancel);
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        answer = std::move(*chunk);
    }

    // Drops even a warning already found if the session was released or expired, or the edit
    // context stopped matching, while the chunks ran.
    if (auto ok = still_valid(); !ok) return std::unexpected(std::move(ok.error()));
    return answer;
}

// The shared pointer keeps the session's memory alive after the lock is given back, even if a
// release erases the entry meanwhile.
std::expected<std::shared_ptr<SourceEditSession>, std::string> lookup_source_edit_session(
    SourceEditing& registry, std::uint64_t handle, const SourceEditIdentity& identity, MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return find_source_edit_session(registry.sessions, handle, identity, now);
}

// Every value is an unsigned integer, so the text can be joined without JSON escaping.
std::string write_source_edit_opened(const SourceEditOpened& opened) {
    return "{\"schema\":1,\"handle\":" + std::to_string(opened.handle) +
           ",\"uploadedBytes\":" + std::to_string(opened.uploaded_bytes) +
           ",\"preparations\":" + std::to_string(opened.preparations) + "}";
}

std::string write_source_edit_stats(const SourceEditStats& stats) {
    return "{\"liveMasks\":" + std::to_string(stats.live_masks) +
           ",\"residentPixels\":" + std::to_string(stats.resident_pixels) +
           ",\"preparations\":" + std::to_string(stats.preparations) +
           ",\"uploadedBytes\":" + std::to_string(stats.uploaded_bytes) + "}";
}

}  // namespace corv
