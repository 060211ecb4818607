#include "project/project_save.hpp"

#include <sys/stat.h>

#include <span>
#include <utility>

#include "common/file_save.hpp"
#include "common/utf8_text.hpp"

namespace corv {

std::expected<std::optional<std::string>, std::string> save_native_project(DocumentSessionsState& sessions,
                                                                           std::string_view owner,
                                                                           std::uint64_t session,
                                                                           std::uint64_t expected_revision,
                                                                           const ChooseSaveDestination& choose) {
    SaveTicket ticket;
    {
        auto guard = lock_document_sessions(sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto validated = session_save_text_g139(sessions.data, owner, session, expected_revision);
        if (!validated) return std::unexpected(std::move(validated.error()));
        ticket = std::move(*validated);
    }

    const std::string default_name = std::string(kProjectSaveNamePrefix) + ticket.format;
    auto chosen = choose(default_name, ticket.format);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!*chosen) return std::optional<std::string>{};
    const SaveDestination& destination = **chosen;

    auto temporary = save_file_atomically(destination.path, std::span<const char>(ticket.text.data(), ticket.text.size()),
                                          kProjectSaveLimit);
    if (!temporary) return std::unexpected(std::move(temporary.error()));

    // Dropping `temporary` on any failure below removes it.
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto found = find_document_session(sessions.data, owner, session, expected_revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto existing = destination.completed ? ExistingDestination::keep : ExistingDestination::replace;
    auto replaced = replace_destination_file(std::move(*temporary), destination.path, existing);
    // The file now holds exactly this revision: closing the window need not ask about it.
    if (replaced) (*found)->saved_revision = expected_revision;
    guard->unlock();
    if (!replaced) {
        struct stat info {};
        if (destination.completed && !destination.exists_text.empty() && ::lstat(destination.path.c_str(), &info) == 0)
            return std::unexpected(destination.exists_text);
        return std::unexpected(std::move(replaced.error()));
    }
    return std::optional<std::string>(utf8_lossy(destination.path.native()));
}

}  // namespace corv
