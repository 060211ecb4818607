#include "library/library_save.hpp"

#include <utility>

#include "common/sha256.hpp"
#include "document/format_check.hpp"
#include "document/save_validation.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/catalog_store.hpp"
#include "library/library_names.hpp"
#include "library/project_summary.hpp"
#include "library/thumbnail_store.hpp"

namespace corv {
namespace {

constexpr std::string_view kProjectMime = "application/json";

std::optional<std::string> cleaned_nonempty(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    std::string cleaned = clean_display_text(*text, limit);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::expected<LibrarySaveReply, std::string> commit_changed(LibraryHandle& library, CatalogEnvelope& envelope,
                                                            LibrarySaveReply reply) {
    if (auto committed = commit_next_revision(library, envelope); !committed) return std::unexpected(std::move(committed.error()));
    return reply;
}

}  // namespace

const LibraryItem* find_personal_item(const CatalogData& data, std::string_view kind, std::string_view digest) {
    for (const LibraryItem& item : data.items) {
        if (item.kind == kind && item.origin == "personal" && item.sha256 == digest) return &item;
    }
    return nullptr;
}

std::expected<void, std::string> check_library_save_mode(std::string_view mode) {
    if (mode == "copy" || mode == "update") return {};
    return std::unexpected(std::string(kSaveModeText));
}

std::expected<LibrarySaveReply, std::string> save_project_to_library(LibraryHandle& library, std::string bytes,
                                                                     const ProjectSaveRequest& request) {
    // The project opened from the entry takes the entry's name: one it could not take is refused
    // before anything is stored, whoever asks.
    if (auto name = cleaned_nonempty(request.name, kLibraryItemNameChars)) {
        if (auto refusal = project_entry_name_refusal(*name)) return std::unexpected(std::move(*refusal));
    }
    auto summary = summarize_project_for_library(bytes);
    if (!summary) return std::unexpected(std::move(summary.error()));
    // Only a project the editor can open again is stored: an item that answers every open with a
    // refusal is of no use to the user. Asked here rather than in the summary, which also redraws
    // the thumbnails of items a library holds already.
    if (auto opens = check_document_format(*summary->document); !opens) return std::unexpected(std::move(opens.error()));
    const std::string digest = sha256_hex(bytes);

    auto locked = lock_and_load_catalog(library);
    if (!locked) return std::unexpected(std::move(locked.error()));
    CatalogEnvelope& envelope = locked->loaded.envelope;
    if (auto stored = store_blob(library.root, digest, bytes, kLibraryBlobLimit, envelope.catalog_revision); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    (void)write_thumbnail(library, digest, summary->thumbnail_png);  // rebuilt on demand when missing

    if (request.mode == "import") {
        if (const LibraryItem* same = find_personal_item(envelope.data, "project", digest)) {
            return LibrarySaveReply{*same, true, false, std::move(summary->document)};
        }
    } else if (request.mode == "update") {
        if (!request.target_item_id || !is_valid_library_item_id(*request.target_item_id)) {
            return std::unexpected(std::string(kChooseUpdateTargetText));
        }
        LibraryItem* target = nullptr;
        for (LibraryItem& item : envelope.data.items) {
            if (item.id == *request.target_item_id && item.kind == "project") {
                target = &item;
                break;
            }
        }
        if (target == nullptr) return std::unexpected(std::string(kUpdateTargetGoneText));
        if (auto name = cleaned_nonempty(request.name, kLibraryItemNameChars)) target->name = std::move(*name);
        if (request.folder) target->folder = clean_display_text(*request.folder, kLibraryFolderNameChars);
        target->filename = library_file_name(target->name, summary->meta.extension);
        target->sha256 = digest;
        target->bytes = bytes.size();
        target->modified_at = library_now_ms();
        target->item_revision = next_catalog_revision(target->item_revision);
        target->project_meta = summary->meta;
        return commit_changed(library, envelope,
                              LibrarySaveReply{*target, false, true, std::move(summary->document)});
    }

    LibraryItem item;
    item.id = new_library_id("prj");
    item.kind = "project";
    item.origin = "personal";
    if (auto name = cleaned_nonempty(request.name, kLibraryItemNameChars)) {
        item.name = std::move(*name);
    } else if (summary->name && !summary->name->empty()) {
        // The name inside the file: a project file is never refused for it, and the project
        // opened from the entry must be able to take it.
        item.name = fitted_project_entry_name(*summary->name);
    } else {
        item.name = std::string(kUntitledProjectName);
    }
    item.filename = library_file_name(request.file_name_base ? *request.file_name_base : item.name,
                                      summary->meta.extension);
    item.folder = request.folder ? clean_display_text(*request.folder, kLibraryFolderNameChars) : std::string();
    item.created_at = library_now_ms();
    item.modified_at = item.created_at;
    item.item_revision = 1;
    item.sha256 = digest;
    item.bytes = bytes.size();
    item.mime = std::string(kProjectMime);
    item.project_meta = std::move(summary->meta);
    envelope.data.items.push_back(item);
    return commit_changed(library, envelope,
                          LibrarySaveReply{std::move(item), false, false, std::move(summary->document)});
}

std::expected<LibrarySaveReply, std::string> save_session_to_library_task(
    DocumentSessionsState& sessions, LibraryHandle& library, std::string_view owner, std::uint64_t session,
    std::uint64_t expected_revision, ProjectSaveRequest request) {
    std::string text;
    {
        // Written from the session without changing it.
        auto ticket = read_document_sessions(sessions, [&](DocumentSessions& data) {
            return session_save_text_g139(data, owner, session, expected_revision);
        });
        if (!ticket) return std::unexpected(std::move(ticket.error()));
        text = std::move(ticket->text);
    }
    {
        // Another command may have changed the session since the read: then nothing is stored.
        auto found = read_document_sessions(sessions, [&](DocumentSessions& data) {
            return find_document_session(data, owner, session, expected_revision);
        });
        if (!found) return std::unexpected(std::move(found.error()));
    }
    request.file_name_base.reset();
    auto saved = save_project_to_library(library, std::move(text), request);
    if (!saved) return saved;
    // The library now holds the project at this revision, as a file it was saved to would: the
    // window may close over it without asking. A session that moved on or went meanwhile is left as
    // it is, and so is one behind a broken lock: either way it still counts unsaved, which asks.
    (void)read_document_sessions(sessions, [&](DocumentSessions& data) -> std::expected<void, std::string> {
        auto found = find_document_session(data, owner, session, expected_revision);
        if (!found) return std::unexpected(std::move(found.error()));
        (*found)->saved_revision = expected_revision;
        return {};
    });
    return saved;
}

std::expected<LibrarySaveReply, std::string> save_ordinary_to_library_task(LibraryHandle& library,
                                                                           std::string_view owner, std::string bytes,
                                                                           ProjectSaveRequest request) {
    if (auto valid = validate_project_save_g139(bytes); !valid) return std::unexpected(std::move(valid.error()));
    if (auto parsed = parse_native_document(owner, bytes); !parsed) return std::unexpected(std::move(parsed.error()));
    request.file_name_base.reset();
    return save_project_to_library(library, std::move(bytes), request);
}

std::expected<std::string, std::string> library_save_reply_json(const LibrarySaveReply& reply) {
    std::string out;
    CatalogJsonWriter writer(out, false);
    writer.begin_object();
    writer.key("item");
    if (!write_library_item(writer, reply.item)) return std::unexpected(std::string(kLibraryReplyEncodingText));
    writer.key("duplicate");
    writer.boolean(reply.duplicate);
    writer.key("updatedExisting");
    writer.boolean(reply.updated_existing);
    writer.end_object();
    return out;
}

}  // namespace corv
