#pragma once
// The recovery copies the integrity check moved into the quarantine: listing their records, and
// bringing an intact copy back into the library, either as the stored content of the catalog entry
// that still names it or as a new item in the folder "Recovered". The quarantine is never emptied:
// a restored copy and its record stay where they are.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "library/blob_store.hpp"
#include "library/library_save.hpp"
#include "library/library_storage.hpp"

namespace corv {

inline constexpr std::string_view kQuarantineListFailedText = "Recovery inventory task failed";
inline constexpr std::string_view kQuarantineRestoreFailedText = "Recovery restore task failed";
inline constexpr std::string_view kRecoveryContentMismatchText = "Quarantined content does not match its original hash";
inline constexpr std::string_view kRecoveryIdentityDisagreesText = "Recovery identity disagrees with the catalog";
inline constexpr std::string_view kRecoveredFolderName = "Recovered";

// Under both locks (no catalog load): the records of `quarantine` whose file is the one their two
// digests name and whose content file is a plain file, by expected and then actual digest. An
// unreadable, unparsable or misplaced record is skipped. Failures: the locks' sentences, "Invalid
// quarantine directory", "Cannot inspect quarantine", "Cannot read quarantine entry".
std::expected<std::vector<QuarantinedBlob>, std::string> library_quarantine_list_task(LibraryHandle& library);

// Whether the page's recovery identity may start a restore: `hash` 64 lower-case hexadecimal
// digits and `kind` exactly "project" or "artwork".
bool is_recovery_identity(std::string_view hash, std::string_view kind) noexcept;

// The intact copy of `hash` (read and verified without the locks, at most 60,000,000 bytes) back in
// the library: when a live item or else a trash entry has that digest, its kind and length must
// agree and the content is stored again (the catalog unchanged, `duplicate` true); otherwise it is
// saved as a project or imported as an artwork into the folder "Recovered". Failures:
// quarantine_paths's, the bounded read's, kRecoveryContentMismatchText, the locks' and the load's,
// kRecoveryIdentityDisagreesText, store_blob's, save_project_to_library's and
// import_artwork_into_library's.
std::expected<LibrarySaveReply, std::string> library_quarantine_restore_task(LibraryHandle& library,
                                                                             std::string_view hash,
                                                                             std::string_view kind);

// The listing's reply: an array of compact records. Failure: "Cannot encode library reply".
std::expected<std::string, std::string> quarantine_list_json(const std::vector<QuarantinedBlob>& records);

}  // namespace corv
