#pragma once
// The Smart Repair sessions: the page's layout kept by the host between commands, with its image
// upload and its prepared settings. A registry of at most two live sessions, each expiring 900 s
// after its begin; begin, release, statistics, the two upload transports and the prepare task.
// Lock order: the registry lock first, then at most one session lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/session_table.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"
#include "jobs/prepared_identity.hpp"
#include "repair/smart_repair_entry.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kSmartRepairSessionAlgorithm = "smart-repair70w-session-v1";
inline constexpr std::size_t kMaxSmartRepairSessions = 2;
inline constexpr std::size_t kMaxSmartRepairSessionLayers = 256;
inline constexpr std::size_t kMaxRepairIdentityText = 128;
inline constexpr std::uint64_t kMaxSmartRepairImagePixels = 4000000;
inline constexpr std::chrono::seconds kSmartRepairSessionAge{900};
inline constexpr std::size_t kMaxRepairChunkText = 87384;
inline constexpr std::size_t kMaxRepairChunkBytes = 65536;
inline constexpr std::size_t kMaxRepairRawChunkBytes = 1048576;
inline constexpr std::size_t kMaxRawRepairIdentityHeader = 2048;

inline constexpr std::string_view kStaleRepairSession = "Smart Repair session is stale, cancelled or expired. Analyze again.";

// The image while it is uploaded; both buffers reserved at begin for their exact totals.
struct SmartRepairUpload {
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool pixels_declared = false;
};

struct SmartRepairSession {
    // Set at begin, never changed.
    RepairIdentity identity;
    SharedJson stones;
    SharedJson layers;
    SharedJson options;
    SharedJson color_settings;
    MonotonicInstant created{};

    PoisonableMutex mutex;
    std::optional<SmartRepairUpload> upload;             // guarded by mutex
    std::shared_ptr<const SmartRepairSettings> prepared;  // guarded by mutex
    bool preparing = false;                               // guarded by mutex

    std::atomic<std::uint64_t> run_count{0};
    std::atomic<bool> calculation_active{false};
    CancelFlag cancel = make_cancel_flag();
};

// The registry's three counters after its map: uploaded bytes, begins, releases.
using SmartRepairRegistry = SessionTable<SmartRepairSession, 3>;
inline constexpr std::size_t kRepairUploadedBytes = 0;
inline constexpr std::size_t kRepairBegins = 1;
inline constexpr std::size_t kRepairCancelled = 2;

struct SmartRepairImage {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool pixels = false;
};

struct SmartRepairBegin {
    std::uint32_t schema = 0;
    std::string algorithm;
    RepairIdentity identity;
    SharedJson stones;
    SharedJson options;
    SharedJson layers;
    SharedJson color_settings;  // null when absent
    std::optional<SmartRepairImage> image;
};

// The begin request: eight keys, "colorSettings" and "image" optional, nothing else.
std::expected<SmartRepairBegin, std::string> read_smart_repair_begin(const nlohmann::json& v, RepeatCursor at = {});
// Null is no image; otherwise {width, height, pixels}, nothing else.
std::expected<std::optional<SmartRepairImage>, std::string> read_smart_repair_image(const nlohmann::json& v,
                                                                                    RepeatCursor at = {});

// {"handle", "schema": 1}, or the begin sentences.
std::expected<nlohmann::json, std::string> begin_smart_repair_session(SmartRepairRegistry& registry,
                                                                      const SmartRepairBegin& request,
                                                                      MonotonicInstant now);
// Nothing whether or not the handle was live; "Smart Repair cancellation identity mismatch".
std::expected<void, std::string> release_smart_repair_session(SmartRepairRegistry& registry, std::uint64_t handle,
                                                              const RepairIdentity& identity);
// The eight counts of the live sessions and the registry.
std::expected<nlohmann::json, std::string> smart_repair_stats(SmartRepairRegistry& registry, MonotonicInstant now);

// Cancels and removes the sessions 900 s old or cancelled. The caller holds the registry lock.
void prune_smart_repair_sessions(SmartRepairRegistry& registry, MonotonicInstant now);
// Prune, look up ("Unknown Smart Repair session"), check. The caller holds the registry lock.
std::expected<std::shared_ptr<SmartRepairSession>, std::string> find_smart_repair_session(
    SmartRepairRegistry& registry, std::uint64_t handle, const RepairIdentity& identity, MonotonicInstant now);
// Same identity, not cancelled, at most 900 s old; else kStaleRepairSession. Takes no lock.
std::expected<void, std::string> check_smart_repair_session(const SmartRepairSession& session,
                                                            const RepairIdentity& identity, MonotonicInstant now);
// Sets the flag, then drops the upload and the prepared settings (only the flag when the session
// lock is poisoned).
void cancel_smart_repair_session(SmartRepairSession& session);
// Cancels and removes every session: the page that knew their nonces is gone. No counter changes.
void drop_all_smart_repair_sessions(SmartRepairRegistry& registry);

inline constexpr std::string_view kRepairCalculationActive =
    "Smart Repair calculation is already active; no queue was created.";

// A base64 piece of the "mask" or "pixels" channel.
std::expected<void, std::string> append_smart_repair_chunk(SmartRepairRegistry& registry, std::uint64_t handle,
                                                           const RepairIdentity& identity, std::string_view channel,
                                                           std::uint64_t offset, std::string_view chunk,
                                                           MonotonicInstant now);
// A raw piece, its headers already read.
std::expected<void, std::string> append_raw_repair_chunk(SmartRepairRegistry& registry, std::uint64_t handle,
                                                         const RepairIdentity& identity, std::string_view channel,
                                                         std::uint64_t offset, std::span<const std::uint8_t> piece,
                                                         MonotonicInstant now);

// Builds the protected source model of a session from its taken upload (null: no image).
using RepairSourceBuilder = std::function<std::expected<SmartRepairSource, std::string>(
    const SmartRepairSession& session, const SmartRepairUpload* upload)>;
// prepare_smart_repair_source over the unpacked mask, or the model without an image.
std::expected<SmartRepairSource, std::string> build_session_source(const SmartRepairSession& session,
                                                                   const SmartRepairUpload* upload);

// The prepare task on a session found by the command: builds the protected source model and the
// prepared settings once; {"labelBytes", "paths", "ready": true}. A builder that throws cancels
// the session and answers "Smart Repair task ended abnormally: " with its message.
std::expected<nlohmann::json, std::string> run_smart_repair_prepare(SmartRepairSession& session,
                                                                    const RepairIdentity& identity,
                                                                    const MonotonicClock& clock,
                                                                    const RepairSourceBuilder& builder = build_session_source);

// What one run asks of a prepared session: the operation, the page's repair settings, and the
// proposal and identity texts of a validation.
struct SmartRepairRunRequest {
    std::string operation;
    SharedJson settings;
    SharedJson proposal;  // null: none
    std::optional<IdentityProof> identities;
};

// The calculation a run performs; build_smart_repair_proposal, or a stand-in that tests supply.
using RepairCalculation = std::function<std::expected<nlohmann::json, std::string>(
    std::span<const nlohmann::json> stones, const SmartRepairSettings& settings, const nlohmann::json& run_settings,
    std::string_view operation, const nlohmann::json* proposal, const IdentityProof* proofs)>;

// The run task on a session found by the command: one calculation at a time per session, on the
// prepared settings with the session's cancel flag, answered only while the session is still
// current. A calculation that throws answers "Smart Repair task ended abnormally: " with its
// message; the session stays usable either way.
std::expected<nlohmann::json, std::string> run_smart_repair_calculation(
    SmartRepairSession& session, const RepairIdentity& identity, const MonotonicClock& clock,
    const SmartRepairRunRequest& request, const RepairCalculation& calculation = build_smart_repair_proposal);

}  // namespace corv
