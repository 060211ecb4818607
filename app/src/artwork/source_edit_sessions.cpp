/*
 * Decides when a source edit session is still usable, removes those that are not, and unpacks mask
 * bits into bytes.
 */
#include "artwork/source_edit_sessions.hpp"

#include <utility>

namespace corv {

namespace {

// Age counts from opening and use does not extend it; at exactly 120 s a session is expired.
bool edit_session_expired(const SourceEditSession& session, MonotonicInstant now) {
    return elapsed_since(session.opened_at, now) >= kSourceEditLifetime;
}

}  // namespace

void prune_source_edit_sessions(SourceEditSessionMap& sessions, MonotonicInstant now) {
    std::erase_if(sessions, [now](const auto& entry) {
        const auto& session = entry.second;
        if (!session) return true;
        if (!edit_session_expired(*session, now) && !is_cancelled(session->cancel)) return false;
        // Signals warnings that still hold the session after it leaves the map.
        raise_cancel_flag(session->cancel);
        return true;
    });
}

std::expected<void, std::string> check_source_edit_identity(const SourceEditSession& session,
                                                            const SourceEditIdentity& identity, MonotonicInstant now) {
    if (!(session.identity == identity) || edit_session_expired(session, now) || is_cancelled(session.cancel)) {
        return std::unexpected(std::string(kStaleSourceMaskText));
    }
    return {};
}

std::expected<std::shared_ptr<SourceEditSession>, std::string> find_source_edit_session(
    SourceEditSessionMap& sessions, std::uint64_t handle, const SourceEditIdentity& identity, MonotonicInstant now) {
    prune_source_edit_sessions(sessions, now);
    auto it = sessions.find(handle);
    if (it == sessions.end()) return std::unexpected(std::string(kUnknownSourceMaskText));
    // Expired sessions were pruned above and report as unknown, so the stale text here mostly
    // means a different identity. Pruning also removed null pointers, which makes the dereference
    // valid.
    if (auto ok = check_source_edit_identity(*it->second, identity, now); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return it->second;
}

// An end at or before `start` gives an empty result. With start 3, output 7 is bit 10: byte 1, bit
// 2.
std::vector<std::uint8_t> expand_mask_bits(std::span<const std::uint8_t> bits, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint8_t> out(end > start ? static_cast<std::size_t>(end - start) : 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t k = start + i;
        const bool set = (bits[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1u;
        out[i] = set ? 255 : 0;
    }
    return out;
}

}  // namespace corv
