#pragma once
// The job frame of the export commands: the committed layout of a session read at the revision
// the page names, a cancellable job listed in FilledJobs under the page's id, and on the blocking
// worker the whole file built in memory, the save dialog, the bytes staged beside the destination
// and the destination replaced only while the job is not cancelled and the session still holds the
// same owner and revision. A failed, cancelled or stale export leaves no file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_save.hpp"
#include "common/job_registry.hpp"
#include "document/document_sessions.hpp"
#include "export/export_file.hpp"
#include "export/layout_export.hpp"
#include "export/tile_package.hpp"

namespace corv {

inline constexpr std::uint64_t kMaxExportStagingBytes = 55'000'000;

// The export input and the listed job's flag; the caller unlists the job when the work ends.
struct StartedExport {
    ExportInput input;
    CancelFlag cancel;
};

// The command's steps before the work: the job id (1 .. 2^53 - 1, else "Invalid native cutting job
// identity"), the owner model read under the sessions lock ("Native project lock unavailable" and
// the model's sentences), then the job listed ("Native jobs unavailable", "Native cutting job limit
// reached" with four jobs of any kind listed or this id already listed).
std::expected<StartedExport, std::string> start_export_job(DocumentSessionsState& sessions, FilledJobs& jobs,
                                                           std::string_view owner, std::uint64_t session,
                                                           std::uint64_t revision, std::uint64_t job_id);

// A file written beside its destination and not yet moved there.
struct StagedExport {
    TemporaryFile file;  // removed when dropped without a commit
    SaveDestination destination;
    std::string owner;
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

std::expected<StagedExport, std::string> stage_export_file(SaveDestination destination, const ExportFile& file);

// With the sessions lock held: "Native cutting export cancelled", the session lookup's sentences,
// the replace's failure; else the answer, the destination path (saved_path_answer).
std::expected<nlohmann::json, std::string> commit_export_file(StagedExport staged, DocumentSessions& sessions,
                                                           const CancelFlag& cancel);

// The file's dialog, staging and commit: the answer made before the file took its place, nothing
// when the user closed the dialog.
std::expected<std::optional<nlohmann::json>, std::string> save_export_file(ExportFile file, std::string_view stem,
                                                                        const ChooseSaveDestination& choose,
                                                                        DocumentSessionsState& sessions,
                                                                        const CancelFlag& cancel);

// export_layout_g150, SVG bytes converted to points, then save_export_file under the format's stem.
std::expected<std::optional<nlohmann::json>, std::string> run_layout_export_job(ExportInput input, ExportFormat format,
                                                                             bool mirror, const CancelFlag& cancel,
                                                                             const ChooseSaveDestination& choose,
                                                                             DocumentSessionsState& sessions);

// build_tile_package, then save_export_file under "Corvenstead-native" (a "zip").
std::expected<std::optional<nlohmann::json>, std::string> run_tile_export_job(ExportInput input, const Choices& choices,
                                                                           bool mirror, const CancelFlag& cancel,
                                                                           const ChooseSaveDestination& choose,
                                                                           DocumentSessionsState& sessions);

}  // namespace corv
