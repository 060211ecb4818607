#include "owned/owned_job_frame.hpp"

namespace corv {

std::expected<std::uint64_t, std::string> next_owned_identity(std::uint64_t& counter, const OwnedIdentityRule& rule,
                                                              std::string_view exhausted) {
    switch (rule.exhaustion) {
        case OwnedExhaustion::safe_integer: {
            if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string(exhausted));
            const std::uint64_t drawn = counter++;
            std::uint64_t id = 0;
            // The page checks identities with Number.isSafeInteger; the drawn value stays spent.
            if (__builtin_add_overflow(rule.base, drawn, &id) || id >= rule.limit) {
                return std::unexpected(std::string(exhausted));
            }
            return id;
        }
        case OwnedExhaustion::counter_cap: {
            if (counter >= rule.cap) return std::unexpected(std::string(exhausted));
            const std::uint64_t drawn = counter++;
            return rule.base + drawn;
        }
    }
    return std::unexpected(std::string(exhausted));
}

std::expected<void, std::string> recheck_owned_session(DocumentSessionsState& sessions, std::string_view owner,
                                                       std::uint64_t session, std::uint64_t revision,
                                                       std::string_view lock_text) {
    auto guard = sessions.mutex.lock();
    if (!guard) return std::unexpected(std::string(lock_text));
    // A read: a refusal that finds no memory for its sentence has changed no session, so the lock is
    // given back by hand instead of being poisoned for every project command.
    return release_on_throw(*guard, [&]() -> std::expected<void, std::string> {
        auto found = find_document_session(sessions.data, owner, session, revision);
        if (!found) return std::unexpected(std::move(found.error()));
        return {};
    });
}

}  // namespace corv
