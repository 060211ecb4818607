#pragma once
// The managed states of the host: one value of each type for the life of the process, created at
// start-up (twenty) and by the setup step (twelve), looked up by type. Entry types of registries
// whose subsystems are not built yet are only declared here; each owner defines its own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/guarded_slot.hpp"
#include "common/job_registry.hpp"
#include "common/owned_job_kinds.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/state_registry.hpp"
#include "common/session_table.hpp"
#include "common/upload_registry.hpp"
#include "artwork/prepared_sources.hpp"
#include "collection/collection_cache.hpp"
#include "collection/collection_catalog.hpp"
#include "collection/collection_endpoint.hpp"
#include "artwork/source_edit_sessions.hpp"
#include "document/document_sessions.hpp"
#include "editing/drop_sessions.hpp"
#include "editing/edit_contexts.hpp"
#include "lettering/lettering_placement.hpp"
#include "portrait/portrait_jobs.hpp"
#include "library/library_storage.hpp"
#include "updates/update_state.hpp"

namespace corv {

// Entries owned by later subsystems.
struct SmartRepairSession;
struct FileGrant;
struct StudioPreviewEntry;

// A one-byte flag the owning feature sets while one of its operations runs.
struct BusyFlagState {
    std::atomic<bool> busy{false};
};

// ---- registered by start-up, in this order ----
struct TextPreservation : BusyFlagState {};
struct ColorPolicy : BusyFlagState {};
struct TextComposition : BusyFlagState {};
struct ManualColor : BusyFlagState {};
struct EditorActions : BusyFlagState {};

// The update commands' state: the build's channel, the running program's file, the release slots
// (Empty at start), the single-operation flag and the preference file's lock.
struct Updates41 : UpdateState {};
template <>
inline constexpr std::string_view managed_state_name<Updates41> = "Updates41";


struct SmartRepair : SessionTable<SmartRepairSession, 3> {};
// DropEditing: editing/drop_sessions.hpp.

struct Files {
    PoisonableMutex mutex;
    std::shared_ptr<FileGrant> grant;        // guarded by mutex; no grant at start
    std::uint64_t last_grant_number = 0;     // guarded by mutex
};

// FilledJobs and the six upload registries: common/job_registry.hpp, common/upload_registry.hpp.

// The sweep set of the six upload registries swept at every upload begin.
StaleUploadSweepSet stale_upload_sweep_set(const StateRegistry& states);

// The names a command reports a missing state by.
template <>
inline constexpr std::string_view managed_state_name<FilledJobs> = "FilledJobs";
template <>
inline constexpr std::string_view managed_state_name<SourceUploads> = "SourceUploads";
template <>
inline constexpr std::string_view managed_state_name<PreparedDesktop> = "PreparedDesktop";
template <>
inline constexpr std::string_view managed_state_name<BoundsUploads> = "BoundsUploads";
template <>
inline constexpr std::string_view managed_state_name<QualityUploads> = "QualityUploads";
template <>
inline constexpr std::string_view managed_state_name<PrecisionUploads> = "PrecisionUploads";
template <>
inline constexpr std::string_view managed_state_name<ColorUploads> = "ColorUploads";
template <>
inline constexpr std::string_view managed_state_name<LocalDetailUploads> = "LocalDetailUploads";
template <>
inline constexpr std::string_view managed_state_name<SmartRepair> = "SmartRepair";
template <>
inline constexpr std::string_view managed_state_name<DocumentSessionsState> = "DocumentSessions";
template <>
inline constexpr std::string_view managed_state_name<Editing> = "Editing";
template <>
inline constexpr std::string_view managed_state_name<DropEditing> = "DropEditing";
template <>
inline constexpr std::string_view managed_state_name<SourceEditing> = "SourceEditing";
template <>
inline constexpr std::string_view managed_state_name<Files> = "Files";
template <>
inline constexpr std::string_view managed_state_name<TextPreservation> = "TextPreservation";
template <>
inline constexpr std::string_view managed_state_name<ColorPolicy> = "ColorPolicy";
template <>
inline constexpr std::string_view managed_state_name<TextComposition> = "TextComposition";
template <>
inline constexpr std::string_view managed_state_name<ManualColor> = "ManualColor";
template <>
inline constexpr std::string_view managed_state_name<EditorActions> = "EditorActions";

// PortraitJobs: portrait/portrait_jobs.hpp.

// PreparedDesktop: artwork/prepared_sources.hpp.

// Registers the twenty states of start-up in their order.
void register_startup_states(StateRegistry& states);

// ---- registered by the setup step, in this order ----
// The sessions state ("sessions") is the project authority's own DocumentSessionsState
// (document/document_sessions.hpp): one lock over the open sessions, the id counter, the byte
// total and the resident move gestures.

// LibraryHandle (the library root and its in-process mutex): library/library_storage.hpp.

// One running collection download: its stop action raises the cancel flag (seen at the download's
// checkpoints and between body chunks), then the abort flag (seen by the transfer while it waits
// for the connection or the response head). An entry is told from a newer one under the same id
// by the identity of its flags.
struct CollectionDownloadJob {
    CancelFlag cancel;
    CancelFlag abort;
};

struct CollectionDownloads {
    PoisonableMutex mutex;
    IdMap<CollectionDownloadJob> running;  // guarded by mutex
};

struct DesignLibrary {
    std::shared_ptr<LibraryHandle> library;
    std::shared_ptr<CollectionDownloads> downloads = std::make_shared<CollectionDownloads>();
    // The collection cache's in-process writer locks (collection/collection_cache.hpp).
    std::shared_ptr<CollectionCacheLocks> cache_locks = std::make_shared<CollectionCacheLocks>();
    // Where the online collection lives: the program's build setting; tests supply their own.
    std::shared_ptr<const CollectionSettings> collection =
        std::make_shared<const CollectionSettings>(built_collection_settings());
    // The designs of the last online catalog the host accepted (collection/collection_catalog.hpp).
    std::shared_ptr<OfferedCollectionItems> offered = std::make_shared<OfferedCollectionItems>();
};
template <>
inline constexpr std::string_view managed_state_name<DesignLibrary> = "LibraryState";

// The library folder that files the user saves elsewhere must stay out of (common/library_folder.hpp);
// empty without a library, which leaves nothing to guard.
std::filesystem::path library_folder_of(const std::shared_ptr<DesignLibrary>& library);

// The studio's state: the one preview slot of the whole application and the lettering placement
// memo that every preview shares.
struct UnifiedStudio {
    std::shared_ptr<GuardedSlot<StudioPreviewEntry>> preview = std::make_shared<GuardedSlot<StudioPreviewEntry>>();
    std::shared_ptr<LetteringCache> lettering = std::make_shared<LetteringCache>();
};
template <>
inline constexpr std::string_view managed_state_name<UnifiedStudio> = "UnifiedStudio";

template <class Registry>
struct OwnedJobsState {
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

// A registry with the shared flag, created false, that lets one of the kind's begins run at a time.
template <class Registry>
struct OwnedJobsWithBeginFlag : OwnedJobsState<Registry> {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

struct ColorJobs : OwnedJobsWithBeginFlag<JobRegistry<ColorJob>> {};
struct GlyphJobs : OwnedJobsWithBeginFlag<JobRegistry<GlyphJob>> {};
struct Portraits : OwnedJobsState<JobRegistry<RetainedPortraitPreview>> {};
// Keyed by the image job's id minus kImageJobIdOffset; the second table has the same keys.
struct ImageGenerations : OwnedJobsState<JobRegistry<ImageGenerationJob, ImageGenerationSide>> {};
struct EnableEdits : OwnedJobsState<JobRegistry<EnableEditJob>> {};
struct SizeEdits : OwnedJobsState<JobRegistry<SizeEditJob>> {};
struct StoneEdits : OwnedJobsState<JobRegistry<StoneEditJob>> {};
struct Repairs : OwnedJobsState<JobRegistry<RepairJob>> {};
struct Generations : OwnedJobsState<JobRegistry<GenerationJob>> {};

// The names of the nine owned-job registries, in the setup step's order.
template <>
inline constexpr std::string_view managed_state_name<ColorJobs> = "ColorJobs";
template <>
inline constexpr std::string_view managed_state_name<GlyphJobs> = "GlyphJobs";
template <>
inline constexpr std::string_view managed_state_name<Portraits> = "Portraits";
template <>
inline constexpr std::string_view managed_state_name<ImageGenerations> = "ImageGenerations";
template <>
inline constexpr std::string_view managed_state_name<EnableEdits> = "EnableEdits";
template <>
inline constexpr std::string_view managed_state_name<SizeEdits> = "SizeEdits";
template <>
inline constexpr std::string_view managed_state_name<StoneEdits> = "StoneEdits";
template <>
inline constexpr std::string_view managed_state_name<Repairs> = "Repairs";
template <>
inline constexpr std::string_view managed_state_name<Generations> = "Generations";

// The sweep parameters of each owned-job registry (idle limit, cancellation table, id offset).
SweepOptions owned_job_sweep_options(std::string_view registry_name, std::shared_ptr<FilledJobs> filled_jobs);

// Setup step 6: for each of the nine owned-job registries in order, create it empty, register it,
// fetch it back and start its sweeper thread before the next one is created; then start the prepared
// registry's maintenance thread. `FilledJobs` and `PreparedDesktop` must be
// registered already. Fails with the system's text when a thread cannot be started.
std::expected<void, std::string> register_owned_job_states_and_sweepers(StateRegistry& states, MonotonicClock clock);

}  // namespace corv
