#pragma once
// Projects into the library: one locked, committed unit that stores a project document by its
// digest as a new copy, as the next revision of an existing project item, or (importing) finds the
// identical project already there; and the two tasks that feed it, the open session's document and
// the bytes the page serialised itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/document_sessions.hpp"
#include "library/catalog_file.hpp"
#include "library/library_item.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kSaveModeText = "Save mode must be 'update' or 'copy'";
inline constexpr std::string_view kChooseUpdateTargetText =
    "Choose an existing library project to update, or save as a new copy.";
inline constexpr std::string_view kUpdateTargetGoneText =
    "Target library project no longer exists. Save as a new copy instead.";
inline constexpr std::string_view kLibraryReplyEncodingText = "Cannot encode library reply";

struct LibrarySaveReply {
    LibraryItem item;
    bool duplicate = false;         // an identical item already there; nothing was committed
    bool updated_existing = false;  // an existing project item took the new content
    // The project document the summary read, for the caller to release once it has answered.
    std::shared_ptr<const nlohmann::json> document;
};

// What the caller names; every text optional.
struct ProjectSaveRequest {
    std::optional<std::string> name;
    std::optional<std::string> folder;
    std::optional<std::string> target_item_id;
    std::string mode;  // "update", "import"; anything else saves a new copy
    std::optional<std::string> file_name_base;
};

// Summarises and hashes the bytes without a lock, then under both library locks loads the catalog,
// stores the content (at most 60,000,000 bytes) and its thumbnail (a thumbnail failure is
// ignored), and adds, updates or finds the item; a change commits the next catalog revision. The
// reply keeps the document read from the bytes (see LibrarySaveReply::document). A new item given
// no name takes the name inside the document, cut by fitted_project_entry_name.
// Failures: project_entry_name_refusal's sentence for a given name, the summary's sentences, those
// of check_document_format (the check every opened document passes), the locks', the load's, the
// blob store's and the commit's, kChooseUpdateTargetText, kUpdateTargetGoneText. A failure leaves
// the catalog as it was.
std::expected<LibrarySaveReply, std::string> save_project_to_library(LibraryHandle& library, std::string bytes,
                                                                     const ProjectSaveRequest& request);

// The first live item of `kind` and origin "personal" whose content has `digest`, or none.
const LibraryItem* find_personal_item(const CatalogData& data, std::string_view kind, std::string_view digest);

// The save commands take exactly "copy" and "update"; anything else is kSaveModeText.
std::expected<void, std::string> check_library_save_mode(std::string_view mode);

// The open session's document: validated for saving and read under the sessions lock, the session
// checked once more under a second hold of the lock (it must not have moved on), then saved with
// no lock of the sessions held; once stored, the session still at that revision counts saved there.
// Failures: "Native project lock unavailable", the session lookup's and the save validation's
// sentences, and save_project_to_library's.
std::expected<LibrarySaveReply, std::string> save_session_to_library_task(
    DocumentSessionsState& sessions, LibraryHandle& library, std::string_view owner, std::uint64_t session,
    std::uint64_t expected_revision, ProjectSaveRequest request);

// Bytes the page serialised: validated for saving, checked to open as a document of `owner` (no
// session is kept), then saved.
std::expected<LibrarySaveReply, std::string> save_ordinary_to_library_task(LibraryHandle& library,
                                                                           std::string_view owner, std::string bytes,
                                                                           ProjectSaveRequest request);

// {"item":..., "duplicate":..., "updatedExisting":...} without white space. Failure: "Cannot
// encode library reply" (a text that is not UTF-8).
std::expected<std::string, std::string> library_save_reply_json(const LibrarySaveReply& reply);

}  // namespace corv
