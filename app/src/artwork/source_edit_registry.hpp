#pragma once
// The source edit sessions of the stone editor, on their registry: open a session that keeps the artwork's ink mask
// on the host, ask whether a proposed edit puts stones onto blank artwork, release the session,
// and report the registry's counters. Begin, release and stats do their whole work under the
// `SourceEditing` lock; the warning looks the session and the edit context up under their locks,
// one after the other, and compares on the blocking pool without either.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "artwork/source_edit_sessions.hpp"
#include "editing/edit_contexts.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::size_t kMaxLiveSourceEditSessions = 2;
inline constexpr std::size_t kMaxSourceEditProjectIdBytes = 128;
inline constexpr std::size_t kMaxSourceEditSettingsKeyBytes = 16'384;
inline constexpr double kMaxSourceEditFrame = 600.0;
inline constexpr std::uint64_t kMaxSourceEditMaskPixels = 4'000'000;
inline constexpr std::size_t kMaxSourceEditMaskChars = 666'668;
inline constexpr std::size_t kMaxSourceFootprints = 128;
inline constexpr std::size_t kSourceWarningChunk = 128;

// The packed mask: bit k (row-major pixel k) of byte k / 8, least significant bit first.
struct SourceEditBits {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string mask_bits;  // standard base64
};

// The `request` of native_edit_source_begin; `mask` absent or null means no mask.
struct SourceEditBegin {
    SourceEditIdentity identity;
    double width = 0;   // design frame, mm
    double height = 0;  // mm
    std::optional<SourceEditBits> mask;
};

// "struct Begin with 4 elements", with "struct Bits with 3 elements" inside.
std::expected<SourceEditBegin, std::string> read_source_edit_begin(const nlohmann::json& v, RepeatCursor at = {});

struct SourceEditOpened {
    std::uint64_t handle = 0;
    std::uint64_t uploaded_bytes = 0;  // packed mask bytes of this begin
    std::uint64_t preparations = 0;    // sessions ever opened, this one included
};

// Takes the registry lock. A refused begin changes nothing but the prune of expired sessions.
std::expected<SourceEditOpened, std::string> begin_source_edit_session(SourceEditing& registry,
                                                                       const SourceEditBegin& request,
                                                                       MonotonicInstant now);

// Takes the registry lock; cancels and removes the session.
std::expected<void, std::string> release_source_edit_session(SourceEditing& registry, std::uint64_t handle,
                                                             const SourceEditIdentity& identity, MonotonicInstant now);

struct SourceEditStats {
    std::uint64_t live_masks = 0;
    std::uint64_t resident_pixels = 0;
    std::uint64_t preparations = 0;
    std::uint64_t uploaded_bytes = 0;
};
std::expected<SourceEditStats, std::string> source_edit_stats(SourceEditing& registry, MonotonicInstant now);

// The blocking work of a warning, on references the lookups handed out: nothing (no warning), the
// warning sentence, or a failure sentence. The session and the context are checked again at the
// end, so one that went stale meanwhile fails instead of answering.
std::expected<std::optional<std::string>, std::string> run_source_edit_warning(
    const SourceEditSession& session, const SourceEditIdentity& identity, const EditContext& context,
    const EditIdentity& edit_identity, std::span<const EditChange> changes, const MonotonicClock& clock);

// find_source_edit_session under the registry's lock.
std::expected<std::shared_ptr<SourceEditSession>, std::string> lookup_source_edit_session(
    SourceEditing& registry, std::uint64_t handle, const SourceEditIdentity& identity, MonotonicInstant now);

// The replies: {"schema":1,"handle":…,"uploadedBytes":…,"preparations":…} and
// {"liveMasks":…,"residentPixels":…,"preparations":…,"uploadedBytes":…}.
std::string write_source_edit_opened(const SourceEditOpened& opened);
std::string write_source_edit_stats(const SourceEditStats& stats);

}  // namespace corv
