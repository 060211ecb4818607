#pragma once
// Source edit sessions: the artwork's ink mask kept for up to 120 s for the source warnings of
// stone edits, bound to the identity of the project, source and layout it was built from. The
// registry is the managed state `SourceEditing`; the functions here that take the session map
// expect the caller to hold that registry's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/shared_arg_records.hpp"

#include "common/session_table.hpp"

namespace corv {

inline constexpr std::chrono::seconds kSourceEditLifetime{120};
inline constexpr std::string_view kUnknownSourceMaskText = "Unknown editing source mask";
inline constexpr std::string_view kStaleSourceMaskText = "Editing source mask is stale, cancelled or expired";

// A mask unpacked to one byte per pixel: 255 for ink, 0 for blank.
struct SourceEditMask {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Shared between the registry and running warning tasks; only the cancel flag changes.
struct SourceEditSession {
    SourceEditIdentity identity;
    double frame_width = 0;   // mm
    double frame_height = 0;  // mm
    std::optional<SourceEditMask> mask;
    MonotonicInstant opened_at{};
    CancelFlag cancel = make_cancel_flag();
};

using SourceEditSessionMap = IdMap<std::shared_ptr<SourceEditSession>>;

// The managed registry of source edit sessions; its further numbers are the sessions ever opened and
// the packed mask bytes ever uploaded.
struct SourceEditing : SessionTable<SourceEditSession, 2> {};

// Removes every session that is 120 s old or cancelled, raising its flag first.
void prune_source_edit_sessions(SourceEditSessionMap& sessions, MonotonicInstant now);

// The session must carry exactly `identity`, be younger than 120 s and not be cancelled.
std::expected<void, std::string> check_source_edit_identity(const SourceEditSession& session,
                                                            const SourceEditIdentity& identity, MonotonicInstant now);

// Prunes, then the live session under `handle` that passes check_source_edit_identity.
std::expected<std::shared_ptr<SourceEditSession>, std::string> find_source_edit_session(
    SourceEditSessionMap& sessions, std::uint64_t handle, const SourceEditIdentity& identity, MonotonicInstant now);

// end - start bytes: 255 where bit start + i of the least-significant-bit-first packing is set, else
// 0. The caller guarantees that bits [start, end) lie inside `bits`.
std::vector<std::uint8_t> expand_mask_bits(std::span<const std::uint8_t> bits, std::uint64_t start, std::uint64_t end);

}  // namespace corv
