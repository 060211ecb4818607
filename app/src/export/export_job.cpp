/*
 * Carries an export from the page's request to a file on disk. The start step takes a snapshot of
 * the document and ties one cancel flag to both the session and the job list; the run steps then
 * build the bytes from that snapshot without holding the sessions lock. Saving asks for a
 * destination, writes a temporary file, and takes the lock again only for the commit, which
 * compares the stamp carried by the file with the session as it is by then.
 */
#include "export/export_job.hpp"

#include <sys/stat.h>

#include <span>
#include <utility>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/session_history.hpp"
#include "export/svg_points.hpp"

namespace corv {

std::expected<StartedExport, std::string> start_export_job(DocumentSessionsState& sessions, FilledJobs& jobs,
                                                           std::string_view owner, std::uint64_t session,
                                                           std::uint64_t revision, std::uint64_t job_id) {
    // Zero and anything above the page's largest identifier are refused before the document is
    // read or a flag is made.
    if (job_id == 0 || job_id > kMaxPageIdentifier) return fail("Invalid native cutting job identity");
    StartedExport started;
    // The flag exists before the sessions are read because the callback below has to hand it to
    // the session; the same flag is listed with the job afterwards, so either side can stop the
    // work.
    started.cancel = make_cancel_flag();
    {
        // Reading the model and attaching the flag happen in one callback, so the session cannot
        // be closed between the two and leave an export that nobody cancels.
        auto model = read_document_sessions(sessions, [&](DocumentSessions& data) {
            auto read = read_document_owner_model(data, owner, session, revision);
            if (!read) return read;
            // Closing the project cancels the export: its file would be of a project that is gone.
            if (auto found = find_document_session(data, owner, session, revision))
                cancel_on_session_close(**found, started.cancel);
            return read;
        });
        if (!model) return std::unexpected(std::move(model.error()));
        started.input = std::move(*model);
    }
    // Listing comes last, so a model that could not be read leaves no entry behind that the caller
    // would have to unlist.
    switch (list_job_unless_full(jobs, job_id, started.cancel)) {
        case FilledJobListing::listed:
            break;
        case FilledJobListing::refused:
            return fail("Native cutting job limit reached");
        case FilledJobListing::unusable:
            return fail("Native jobs unavailable");
    }
    return started;
}

std::expected<StagedExport, std::string> stage_export_file(SaveDestination destination, const ExportFile& file) {
    // The path is used here before the destination is moved into the record below; keep that
    // order, or the temporary file would be written for an emptied path.
    auto temporary = save_file_atomically(destination.path, std::span<const char>(file.bytes.data(), file.bytes.size()),
                                          kMaxExportStagingBytes);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    StagedExport staged;
    staged.file = std::move(*temporary);
    staged.destination = std::move(destination);
    // The stamp travels with the staged file because the commit runs after the dialog, when the
    // document may already be at another revision.
    staged.owner = file.owner;
    staged.session = file.session;
    staged.revision = file.revision;
    return staged;
}

std::expected<nlohmann::json, std::string> commit_export_file(StagedExport staged, DocumentSessions& sessions,
                                                           const CancelFlag& cancel) {
    // Every early return drops `staged`, which removes the temporary file.
    if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    // With the lock held by the caller, the session cannot change between this lookup and the
    // replacement. An edit made while the dialog was open shows up here as a revision that no
    // longer matches.
    auto found = find_document_session(sessions, staged.owner, staged.session, staged.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const SaveDestination& destination = staged.destination;
    // A completed name is one the file must not replace, so the move is told to keep an existing
    // file; any other destination may be overwritten.
    const auto existing = destination.completed ? ExistingDestination::keep : ExistingDestination::replace;
    // The answer is made before the file is replaced, so that a replaced file always answers it.
    nlohmann::json answer = saved_path_answer(destination.path);
    auto replaced = replace_destination_file(std::move(staged.file), destination.path, existing);
    if (!replaced) {
        // A completed name that appeared while the dialog was open is never overwritten.
        struct stat info {};
        // This only picks the sentence, after the replacement has already failed. lstat does not
        // follow links, so a dangling link under that name also counts as existing.
        if (destination.completed && !destination.exists_text.empty() && ::lstat(destination.path.c_str(), &info) == 0)
            return std::unexpected(destination.exists_text);
        return std::unexpected(std::move(replaced.error()));
    }
    return answer;
}

std::expected<std::optional<nlohmann::json>, std::string> save_export_file(ExportFile file, std::string_view stem,
                                                                        const ChooseSaveDestination& choose,
                                                                        DocumentSessionsState& sessions,
                                                                        const CancelFlag& cancel) {
    // A cancel that came after the build (the project closed meanwhile, say) asks for no file.
    if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    // The extension comes from the built file, not from the request: stem "Corvenstead-native"
    // with format "svg" proposes "Corvenstead-native.svg".
    const std::string default_name = std::string(stem) + "." + file.format;
    auto chosen = choose(default_name, file.format);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // An empty choice means the dialog was closed. That is a success without an answer, to be told
    // apart from an error.
    if (!*chosen) return std::optional<nlohmann::json>{};
    auto staged = stage_export_file(std::move(**chosen), file);
    if (!staged) return std::unexpected(std::move(staged.error()));
    file.bytes = {};  // the staged copy is the one that matters from here on
    // The sessions are only read: the file is the export's own.
    auto committed = read_document_sessions(
        sessions, [&](DocumentSessions& data) { return commit_export_file(std::move(*staged), data, cancel); });
    if (!committed) return std::unexpected(std::move(committed.error()));
    return std::optional<nlohmann::json>(std::move(*committed));
}

std::expected<std::optional<nlohmann::json>, std::string> run_layout_export_job(ExportInput input, ExportFormat format,
                                                                             bool mirror, const CancelFlag& cancel,
                                                                             const ChooseSaveDestination& choose,
                                                                             DocumentSessionsState& sessions) {
    auto file = export_layout_g150(std::move(input), format, mirror, cancel);
    if (!file) return std::unexpected(std::move(file.error()));
    // The test is on the extension of the result, so whichever builder returned SVG gets the
    // conversion, while CSV, PNG and ZIP bytes go on untouched.
    if (file->format == "svg") {
        auto points = convert_cutting_svg_to_points(file->bytes, cancel);
        if (!points) return std::unexpected(std::move(points.error()));
        file->bytes = std::move(*points);
    }
    return save_export_file(std::move(*file), export_file_stem(format), choose, sessions, cancel);
}

std::expected<std::optional<nlohmann::json>, std::string> run_tile_export_job(ExportInput input, const Choices& choices,
                                                                           bool mirror, const CancelFlag& cancel,
                                                                           const ChooseSaveDestination& choose,
                                                                           DocumentSessionsState& sessions) {
    // No conversion to points follows here; the package goes to saving with the bytes its builder
    // produced.
    auto file = build_tile_package(std::move(input), choices, mirror, cancel);
    if (!file) return std::unexpected(std::move(file.error()));
    return save_export_file(std::move(*file), "Corvenstead-native", choose, sessions, cancel);
}

}  // namespace corv
