#pragma once
// The three update operations over the shared state: the check of the approved manifest, the
// preparation of the selected release (download, verification) and the restart into the prepared
// one. At most one runs at a time (begin_update_operation); each blocks its thread on the network
// or the install step, so they run on the blocking pool. Progress goes to the page as the host
// event "corvenstead-update-progress41".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/host_events.hpp"
#include "updates/update_failure.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"

namespace corv {

inline constexpr std::string_view kUpdateProgressEvent = "corvenstead-update-progress41";
// A "downloading" event goes out when at least this much arrived since the last one.
inline constexpr std::uint64_t kProgressEventStep = 256 * 1024;

// The right to run one update operation; the flag is cleared when it is released or destroyed.
class UpdateOperation {
public:
    explicit UpdateOperation(UpdateState& state) : state_(&state) {}
    UpdateOperation(UpdateOperation&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    UpdateOperation& operator=(UpdateOperation&&) = delete;
    ~UpdateOperation() { release(); }
    void release() noexcept;

private:
    UpdateState* state_;
};

// The operation's right, or "busy" when another check, preparation or restart runs.
std::expected<UpdateOperation, UpdateFailure> begin_update_operation(UpdateState& state);

// {"status", "receivedBytes", "totalBytes", "message"}.
std::string update_progress_json(std::string_view status, std::uint64_t received,
                                 std::optional<std::uint64_t> total, std::string_view message);

// The check: clears the slots, asks the manifest and selects a newer approved release. Replies
// the UpdateStatus JSON text.
std::expected<std::string, UpdateFailure> check_for_update(UpdateState& state, std::string_view installed_version);

// The preparation of the selected release whose version the page names.
std::expected<void, UpdateFailure> prepare_update(UpdateState& state, std::string_view expected_version,
                                                  HostEventSink* events, const ProcessControl& process);

// Stops the running preparation's download: true when one was waiting for the installer's bytes
// (its preparation then fails with "download-cancelled", nothing prepared and the release still
// selected), false when there was none to stop. Takes no part in the single-operation rule.
std::expected<bool, UpdateFailure> cancel_update_download(UpdateState& state);

// The restart: installs the prepared release (re-checking the manifest first on a retry). On
// success the new program has started and this process is asked to end: the page gets no reply
// while `process` is ending, and null when it keeps running after all.
std::expected<void, UpdateFailure> restart_into_update(UpdateState& state, std::string_view installed_version,
                                                       HostEventSink* events,
                                                       ProcessControl& process);

}  // namespace corv
