#include "project/project_save.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <utility>

#include "common/json.hpp"

#include "common/file_save.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

// The document's text with the cutting machine as a root member; its members follow in ascending
// byte order (the page's own key order is not kept). Sessions lock held by the caller.
std::expected<std::string, std::string> text_with_cutter(const DocumentSession& held, const nlohmann::json& cutter) {
    if (!acceptable_cutting_machine(cutter)) return std::unexpected(std::string(kInvalidSavedCutter));
    if (!held.document || !held.document->is_object()) return std::unexpected(std::string(kInvalidSavedCutter));
    // Written with the machine as though the document held it: a copy of a large project's whole
    // tree would be made under the sessions lock for one member.
    ProjectOrderTree order = held.order;
    order.put(std::string(kProjectMachineMember), OrderNode::shared_leaf());
    return encode_ordered_project_json_with_member(*held.document, &order, kProjectMachineMember, cutter);
}

}  // namespace

std::expected<std::optional<nlohmann::json>, std::string> saved_file_check(DocumentSessionsState& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session,
                                                                         std::uint64_t expected_revision) {
    auto held = read_document_sessions(
        sessions, [&](DocumentSessions& data) -> std::expected<std::optional<SavedFileStamp>, std::string> {
            auto found = find_document_session(data, owner, session, expected_revision);
            if (!found) return std::unexpected(std::move(found.error()));
            return (*found)->saved_file;
        });
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return std::optional<nlohmann::json>{};
    // Looked at outside the lock: a slow or absent disk holds up no other session command.
    const SavedFileStamp& saved = **held;
    nlohmann::json answer = nlohmann::json::object();
    answer["path"] = saved_path_answer(saved.path);
    answer["changed"] = saved_file_changed(saved);
    return std::optional<nlohmann::json>(std::move(answer));
}

std::expected<std::optional<nlohmann::json>, std::string> save_native_project(DocumentSessionsState& sessions,
                                                                           std::string_view owner,
                                                                           std::uint64_t session,
                                                                           std::uint64_t expected_revision,
                                                                           const ChooseSaveDestination& choose,
                                                                           const nlohmann::json* cutter) {
    SaveTicket ticket;
    {
        // The save text is written from the session without changing it.
        using Written = std::expected<void, std::string>;
        auto written = read_document_sessions(sessions, [&](DocumentSessions& data) -> Written {
            // With a machine only the file's own text is made, and checked as the file it is.
            auto validated = cutter == nullptr
                                 ? session_save_text_g139(data, owner, session, expected_revision)
                                 : session_save_ticket(data, owner, session, expected_revision,
                                                       [&](const DocumentSession& held) {
                                                           return text_with_cutter(held, *cutter);
                                                       });
            if (!validated) return std::unexpected(std::move(validated.error()));
            ticket = std::move(*validated);
            return {};
        });
        if (!written) return std::unexpected(std::move(written.error()));
    }

    const std::string default_name = std::string(kProjectSaveNamePrefix) + ticket.format;
    auto chosen = choose(default_name, ticket.format);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!*chosen) return std::optional<nlohmann::json>{};
    const SaveDestination& destination = **chosen;

    auto temporary = save_file_atomically(destination.path, std::span<const char>(ticket.text.data(), ticket.text.size()),
                                          kProjectSaveLimit);
    if (!temporary) return std::unexpected(std::move(temporary.error()));

    // Dropping `temporary` on any failure below removes it. The answer is made before the file
    // is replaced, so that a replaced file (and a session marked saved) always answers it, and so is
    // the digest of what the file will hold: not under the lock, which a large project would hold
    // for as long as it takes.
    nlohmann::json answer = saved_path_answer(destination.path);
    const std::optional<Sha256Digest> written_content = saved_content_digest(ticket.text);
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The one write here comes last, once the file is replaced: a step before it that fails by an
    // exception (no memory for a sentence or for the file's replacement) has changed no session, so
    // the lock is given back instead of being poisoned.
    bool session_found = false;
    auto replaced = release_on_throw(*guard, [&]() -> std::expected<void, std::string> {
        auto found = find_document_session(sessions.data, owner, session, expected_revision);
        if (!found) return std::unexpected(std::move(found.error()));
        session_found = true;
        const auto existing = destination.completed ? ExistingDestination::keep : ExistingDestination::replace;
        auto written = replace_destination_file(std::move(*temporary), destination.path, existing);
        // The file now holds exactly this revision: closing the window need not ask about it, and
        // the window can learn later whether the file still holds it.
        if (written) {
            (*found)->saved_revision = expected_revision;
            (*found)->saved_file = file_stamp_of(destination.path);
            if ((*found)->saved_file) (*found)->saved_file->content = written_content;
        }
        return written;
    });
    guard->unlock();
    if (!session_found) return std::unexpected(std::move(replaced.error()));
    if (!replaced) {
        struct stat info {};
        if (destination.completed && !destination.exists_text.empty() && ::lstat(destination.path.c_str(), &info) == 0)
            return std::unexpected(destination.exists_text);
        return std::unexpected(std::move(replaced.error()));
    }
    return std::optional<nlohmann::json>(std::move(answer));
}

}  // namespace corv
