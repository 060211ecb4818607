#include "updates/update_operations.hpp"

#include <type_traits>
#include <utility>

#include "common/https_client.hpp"
#include "common/ordered_json_writer.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_signature.hpp"

namespace corv {
namespace {

constexpr std::string_view kDownloadingMessage = "Downloading the approved Corvenstead installer.";
constexpr std::string_view kVerifyingMessage = "Verifying the update signature and signed version.";
constexpr std::string_view kSignatureFailedMessage = "Signature verification failed; installation blocked.";
constexpr std::string_view kRestartNeededMessage =
    "Signed update prepared. Save your project, then choose Reopen Corvenstead to run the Passive installer.";
constexpr std::string_view kInstallingMessage =
    "Starting the verified Passive installer; Corvenstead will close only after launch succeeds.";
constexpr std::string_view kInstallerRejectedMessage = "Signed installer rejected; the download was discarded.";
constexpr std::string_view kRetryAvailableMessage =
    "Installation failed. Check the installed version before retrying; the signed download is retained in memory.";
constexpr std::chrono::milliseconds kDownloadConnectTimeout{10'000};

void emit_update_progress(HostEventSink* events, std::string_view status, std::uint64_t received,
                          std::optional<std::uint64_t> total, std::string_view message) {
    if (events == nullptr) return;
    try {
        events->emit(kUpdateProgressEvent, update_progress_json(status, received, total, message));
    } catch (...) {
        // A failed send changes nothing.
    }
}

// The manifest's answer: the newer release, or nothing; any failure is the updater's.
std::expected<std::optional<UpdateRecord>, UpdaterFailure> fetch_manifest(const UpdateChannel& channel,
                                                                          std::string_view installed_version) {
    if (auto key = read_update_key_text(channel.public_key_text); !key) return std::unexpected(key.error());
    HttpsClientSettings settings;
    settings.connect_timeout = channel.manifest_timeout;
    settings.total_timeout = channel.manifest_timeout;
    auto client = HttpsClient::build(settings, channel.net);
    if (!client) return std::unexpected(updater_other_failure(client.error().detail));
    HttpsBodyRules rules;
    rules.limit = kManifestBodyLimit;
    rules.wants_body = [](const HttpsResponseHead& head) { return head.status == 200; };
    auto response = client->get(channel.manifest_endpoint, rules);
    if (!response) return std::unexpected(updater_other_failure("manifest request failed: " + response.error().detail));
    return read_update_manifest(response->head.status, response->body, channel.platform_key, installed_version);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

std::string update_status_json(std::string_view installed_version, const std::optional<UpdateRecord>& record) {
    std::string out = "{\"configured\":true,\"currentVersion\":";
    append_json_string(out, installed_version);
    out += ",\"available\":";
    out += record ? "true" : "false";
    out += ",\"latestVersion\":";
    append_optional_text(out, record ? std::optional(record->version) : std::nullopt);
    out += ",\"notes\":";
    append_optional_text(out, record ? record->notes : std::nullopt);
    out += ",\"publishedAt\":";
    append_optional_text(out, record && record->published_at ? std::optional(format_published_at(*record->published_at))
                                                             : std::nullopt);
    out += '}';
    return out;
}

enum class DownloadRefusal { none, bad_head, too_large };

// Every slot is filled and emptied by moves under the slots lock, which need no memory: none of them
// can leave the lock poisoned for the update commands after it.
static_assert(std::is_nothrow_move_constructible_v<UpdateRecord> && std::is_nothrow_move_assignable_v<UpdateRecord>);
static_assert(std::is_nothrow_move_constructible_v<PreparedUpdate> &&
              std::is_nothrow_move_assignable_v<PreparedUpdate>);

}  // namespace

void UpdateOperation::release() noexcept {
    if (state_ != nullptr) std::exchange(state_, nullptr)->operation_running.store(false, std::memory_order_release);
}

std::expected<UpdateOperation, UpdateFailure> begin_update_operation(UpdateState& state) {
    if (state.operation_running.exchange(true, std::memory_order_acq_rel)) return std::unexpected(update_busy());
    return UpdateOperation(state);
}

std::string update_progress_json(std::string_view status, std::uint64_t received,
                                 std::optional<std::uint64_t> total, std::string_view message) {
    std::string out = "{\"status\":";
    append_json_string(out, status);
    out += ",\"receivedBytes\":" + std::to_string(received);
    out += ",\"totalBytes\":" + (total ? std::to_string(*total) : std::string("null"));
    out += ",\"message\":";
    append_json_string(out, message);
    out += '}';
    return out;
}

std::expected<std::string, UpdateFailure> check_for_update(UpdateState& state, std::string_view installed_version) {
    {
        auto slots = state.slots_lock.lock();
        if (!slots) return std::unexpected(update_unavailable());
        state.selected_update.reset();
        state.prepared_update.reset();  // an earlier prepared installer is released here
        state.install_retry_available = false;
    }
    const UpdateChannel& channel = state.channel;
    if (!update_channel_configured(channel)) return std::unexpected(channel_unconfigured());
    auto found = fetch_manifest(channel, installed_version);
    if (!found) return std::unexpected(map_updater_failure(found.error()));
    if (*found && (*found)->version.size() > kMaxReleaseVersionLength) return std::unexpected(update_unavailable());
    if (*found && !is_approved_installer_url(channel, (*found)->url)) return std::unexpected(unapproved_artifact());
    std::string reply = update_status_json(installed_version, *found);
    auto slots = state.slots_lock.lock();
    if (!slots) return std::unexpected(update_unavailable());
    state.selected_update = std::move(*found);
    return reply;
}

std::expected<void, UpdateFailure> prepare_update(UpdateState& state, std::string_view expected_version,
                                                  HostEventSink* events, const ProcessControl& process) {
    std::optional<UpdateRecord> record;
    {
        auto slots = state.slots_lock.lock();
        if (!slots) return std::unexpected(update_unavailable());
        record = std::exchange(state.selected_update, std::nullopt);
    }
    if (!record) return std::unexpected(check_required());
    if (expected_version.empty() || expected_version.size() > kMaxReleaseVersionLength || expected_version != record->version) {
        return std::unexpected(stale_selection());
    }
    const UpdateChannel& channel = state.channel;
    if (!is_approved_installer_url(channel, record->url)) return std::unexpected(stale_selection());
    // A program this user may not replace is refused before anything is downloaded. It comes after
    // the selection is taken, so that "check-required" and "stale-selection" keep their meaning and
    // the refused selection is used up like any other failed preparation.
    if (!check_install_target(state.installed_program, process)) return std::unexpected(install_target_refused());
    // A staged program that an install of an ended process left is of no use to anyone; gone before
    // the download, it takes no room from the next one.
    remove_leftover_staged_programs(state.installed_program);

    HttpsClientSettings settings;
    settings.connect_timeout = kDownloadConnectTimeout;
    // A slow link takes as long as the installer needs; a link that stopped delivering ends the
    // download, a trickle meets the far ceiling, and the user can stop it any time
    // (cancel_update_download).
    settings.total_timeout = whole_transfer_ceiling(kInstallerSizeLimit);
    settings.stall_timeout = channel.download_stall_timeout;
    auto client = HttpsClient::build(settings, channel.net);
    if (!client) return std::unexpected(update_unavailable());

    DownloadRefusal refusal = DownloadRefusal::none;
    std::uint64_t last_event = 0;
    HttpsBodyRules rules;
    rules.limit = kInstallerSizeLimit;
    const CancelFlag abort = make_cancel_flag();
    rules.abort = abort;
    rules.wants_body = [&](const HttpsResponseHead& head) {
        if (head.status != 200 || head.header("Content-Range") || !head.body_unencoded()) {
            refusal = DownloadRefusal::bad_head;
            return false;
        }
        if (head.content_length && *head.content_length > kInstallerSizeLimit) {
            refusal = DownloadRefusal::too_large;
            return false;
        }
        emit_update_progress(events, "downloading", 0, head.content_length, kDownloadingMessage);
        return true;
    };
    rules.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        if (received - last_event < kProgressEventStep) return;
        last_event = received;
        emit_update_progress(events, "downloading", received, announced, kDownloadingMessage);
    };
    // The digest follows the body as it arrives, so verifying needs no second pass over 128 MiB.
    rules.digest_body = true;
    std::optional<std::expected<HttpsResponse, HttpsFailure>> fetched;
    {
        RecordedCancelFlag recorded(state.slots_lock, state.download_abort, abort);
        if (!recorded.recorded()) return std::unexpected(update_unavailable());
        fetched = client->get(record->url, rules);
        // Withdrawn before the last look, so a cancel answered as made is one that stops the
        // preparation; one that came while the transfer ended still counts: nothing is prepared yet.
        recorded.withdraw();
        if (is_cancelled(abort)) {
            auto slots = state.slots_lock.lock();
            if (!slots) return std::unexpected(update_unavailable());
            // The release was checked and approved; the user only stopped its download, so it stays
            // selected and "Install update" needs no new check.
            state.selected_update = std::move(*record);
            return std::unexpected(download_cancelled());
        }
    }
    auto& response = *fetched;
    if (!response) {
        switch (response.error().kind) {
            case HttpsFailureKind::client_unavailable:
                return std::unexpected(update_unavailable());
            case HttpsFailureKind::announced_too_large:
            case HttpsFailureKind::exceeded:
                return std::unexpected(package_too_large());
            default:
                return std::unexpected(download_failed());
        }
    }
    if (refusal == DownloadRefusal::too_large) return std::unexpected(package_too_large());
    std::string bytes = std::move(response->body);
    if (refusal != DownloadRefusal::none || !response->body_read || bytes.empty() ||
        (response->head.content_length && *response->head.content_length != bytes.size())) {
        return std::unexpected(download_failed());
    }
    // Without an announced length the body ends where the connection did: fewer bytes than the
    // release was signed for is a download that broke off, not a release that fails verification.
    if (!response->head.content_length) {
        const auto signed_length = signed_installer_length(record->signature);
        if (signed_length && bytes.size() < *signed_length) return std::unexpected(download_failed());
    }
    // The end of the body always reports its count.
    if (last_event != bytes.size()) {
        emit_update_progress(events, "downloading", bytes.size(), response->head.content_length, kDownloadingMessage);
    }
    emit_update_progress(events, "verifying", bytes.size(), bytes.size(), kVerifyingMessage);
    const InstallerExpectation expectation{channel.public_key_text, channel.platform_key, record->version,
                                           record->signature};
    if (!response->body_sha256 || !verify_installer_digest(expectation, *response->body_sha256, bytes.size())) {
        emit_update_progress(events, "signature-invalid", 0, std::nullopt, kSignatureFailedMessage);
        return std::unexpected(signature_invalid());
    }
    {
        auto slots = state.slots_lock.lock();
        if (!slots) return std::unexpected(update_unavailable());
        state.prepared_update = PreparedUpdate{std::move(*record), std::move(bytes)};
        state.install_retry_available = false;
    }
    emit_update_progress(events, "restart-needed", 0, std::nullopt, kRestartNeededMessage);
    return {};
}

std::expected<bool, UpdateFailure> cancel_update_download(UpdateState& state) {
    auto raised = raise_recorded_flag(state.slots_lock, state.download_abort);
    if (!raised) return std::unexpected(update_unavailable());
    return *raised;
}

std::expected<void, UpdateFailure> restart_into_update(UpdateState& state, std::string_view installed_version,
                                                       HostEventSink* events,
                                                       ProcessControl& process) {
    struct PinnedIdentity {
        std::string version;
        std::string url;
        std::string signature;
    };
    // Under the slots lock a restart only reads, copies and moves, and every refusal is worded once the
    // lock is given back: a copy or a sentence that finds no memory must not refuse every later update
    // command.
    std::optional<PinnedIdentity> pinned;
    bool retry = false;
    {
        auto slots = state.slots_lock.lock();
        if (!slots) return std::unexpected(update_unavailable());
        retry = state.install_retry_available;
        if (retry && state.prepared_update) {
            release_on_throw(*slots, [&] {
                const UpdateRecord& kept = state.prepared_update->record;
                pinned = PinnedIdentity{kept.version, kept.url, kept.signature};
            });
        }
    }
    if (retry && !pinned) return std::unexpected(verified_update_required());
    if (pinned) {
        // A retry installs the kept bytes only while the channel still announces that release.
        const UpdateChannel& channel = state.channel;
        if (!update_channel_configured(channel)) return std::unexpected(retry_check_unavailable());
        auto found = fetch_manifest(channel, installed_version);
        if (!found) return std::unexpected(retry_check_unavailable());
        const bool same = *found && (*found)->version == pinned->version && (*found)->url == pinned->url &&
                          (*found)->signature == pinned->signature && is_approved_installer_url(channel, (*found)->url);
        if (!same) {
            {
                auto slots = state.slots_lock.lock();
                if (!slots) return std::unexpected(update_unavailable());
                state.prepared_update.reset();
                state.install_retry_available = false;
            }
            return std::unexpected(stale_retained_update());
        }
    }
    std::optional<PreparedUpdate> prepared;
    {
        auto slots = state.slots_lock.lock();
        if (!slots) return std::unexpected(update_unavailable());
        prepared = std::exchange(state.prepared_update, std::nullopt);
        state.install_retry_available = false;
    }
    if (!prepared) return std::unexpected(verified_update_required());
    emit_update_progress(events, "installing", 0, std::nullopt, kInstallingMessage);
    std::expected<void, UpdaterFailure> installed;
    try {
        installed = install_verified_bytes(state.channel, prepared->record, prepared->bytes, state.installed_program,
                                           process);
    } catch (...) {
        return std::unexpected(installer_failure());  // the bytes are lost; the slots stay Empty
    }
    if (installed) return {};
    const UpdateFailure failure = map_install_failure(installed.error());
    if (failure.code == update_codes::kSignatureInvalid) {
        emit_update_progress(events, "signature-invalid", 0, std::nullopt, kInstallerRejectedMessage);
        return std::unexpected(failure);
    }
    {
        auto slots = state.slots_lock.lock();
        if (!slots) return std::unexpected(installer_failure());
        state.prepared_update = std::move(prepared);
        state.install_retry_available = true;
    }
    emit_update_progress(events, "install-retry-available", 0, std::nullopt, kRetryAvailableMessage);
    return std::unexpected(failure);
}

}  // namespace corv
