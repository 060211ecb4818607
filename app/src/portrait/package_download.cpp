#include "portrait/package_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "common/failure.hpp"
#include "common/file_access.hpp"
#include "common/https_client.hpp"
#include "common/secure_network.hpp"
#include "common/sha256.hpp"
#include "common/update_host.hpp"
#include "portrait/package_commit.hpp"
#include "portrait/package_folder.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// The transfer file of one download; closed and removed when it goes, whatever happened.
class TransferFile {
public:
    TransferFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    ~TransferFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    TransferFile(const TransferFile&) = delete;
    TransferFile& operator=(const TransferFile&) = delete;

    const fs::path& path() const noexcept { return path_; }
    bool write_all(std::string_view bytes) const { return write_fully(fd_, bytes) == 0; }

private:
    int fd_;
    fs::path path_;
};

// The package root with its missing parents, then a fresh transfer file in it.
std::unique_ptr<TransferFile> create_transfer_file(const fs::path& root) {
    std::error_code error;
    fs::create_directories(root, error);
    if (error || !check_plain_entry(root, PlainEntryKind::folder)) return nullptr;
    std::string name = (root / "portrait-transfer-XXXXXX.kvmp").string();
    const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<TransferFile>(fd, fs::path(name));
}

bool is_decimal_of(std::string_view text, std::uint64_t value) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (parsed > (UINT64_MAX - digit) / 10) return false;
        parsed = parsed * 10 + digit;
    }
    return parsed == value;
}

std::string download_origin(const PortraitPackageSettings& settings) {
    if (!settings.download_origin.empty()) return settings.download_origin;
    const std::string_view host = built_update_host();
    return host.empty() ? std::string() : "https://" + std::string(host);
}

// Steps of the transfer: the client, the request, the head's checks, the body streamed into the
// transfer file, its count and digest. Every failure is the download sentence (a cancel its own),
// and the transfer file is gone by then.
std::expected<std::unique_ptr<TransferFile>, std::string> fetch_package_file(PortraitJobs& jobs,
                                                                             const PortraitPackageSettings& settings,
                                                                             const fs::path& root,
                                                                             const PortraitPins& pins,
                                                                             HostEventSink* events) {
    const std::string origin = download_origin(settings);
    // A build without an update host has no client to build.
    if (origin.empty()) return fail(kPackageDownloadFailedText);
    HttpsClientSettings client_settings;
    client_settings.scheme = settings.download_scheme;
    client_settings.connect_timeout = kPackageDownloadConnectTimeout;
    // Up to 260 MB: a whole-transfer limit of minutes would fail every link below a few MB/s, so a
    // transfer that stopped delivering ends by itself, and only a trickle meets the far ceiling.
    client_settings.total_timeout = whole_transfer_ceiling(pins.package_bytes);
    client_settings.stall_timeout = kPackageDownloadStallTimeout;
    // A plain header, so that nothing decodes the body behind the digest's back.
    client_settings.headers = {"Accept-Encoding: identity"};
    auto client = HttpsClient::build(client_settings, settings.net);
    if (!client) return fail(kPackageDownloadFailedText);

    std::unique_ptr<TransferFile> file;
    Sha256Hasher hasher;
    std::uint64_t received = 0;
    HttpsBodyRules rules;
    rules.limit = pins.package_bytes;
    const CancelFlag abort = make_cancel_flag();
    rules.abort = abort;
    rules.wants_body = [&](const HttpsResponseHead& head) {
        if (head.status != 200) return false;
        if (!head.body_unencoded()) return false;
        file = create_transfer_file(root);
        if (!file) return false;
        if (auto length = head.header("Content-Length"); length && !is_decimal_of(*length, pins.package_bytes)) {
            return false;
        }
        return true;
    };
    rules.on_chunk = [&](std::string_view chunk) {
        if (!file->write_all(chunk)) return false;
        hasher.update(chunk);
        return true;
    };
    rules.on_progress = [&](std::uint64_t count, std::optional<std::uint64_t>) {
        received = count;
        if (events == nullptr) return;
        // An event that cannot be built or sent changes nothing for the download.
        std::string payload;
        try {
            payload = write_download_progress(count, pins.package_bytes);
        } catch (...) {
            return;
        }
        emit_event(events, kPortraitDownloadProgressEvent, std::move(payload));
    };
    std::optional<std::expected<HttpsResponse, HttpsFailure>> fetched;
    {
        RecordedCancelFlag recorded(jobs.mutex, jobs.package_transfer_abort, abort);
        if (!recorded.recorded()) return fail(kPortraitOperationUnavailableText);
        fetched = client->get(origin + package_download_path(pins), rules);
    }
    // A cancel that came as the transfer ended still counts: nothing has been installed yet.
    if (is_cancelled(abort)) return fail(kPackageDownloadCancelledText);
    auto& response = *fetched;
    if (!response || !response->body_read || !file || received != pins.package_bytes) {
        return fail(kPackageDownloadFailedText);
    }
    auto digest = hasher.finish_hex();
    if (!digest || *digest != pins.package_sha256) return fail(kPackageDownloadFailedText);
    return file;
}

}  // namespace

std::string package_download_path(const PortraitPins& pins) {
    return "/generator/optional-resources/" + std::string(kCurrentPackageId) + "/divererara-" +
           pins.package_sha256.substr(0, 8) + ".kvmp";
}

std::string write_download_progress(std::uint64_t received, std::uint64_t total) {
    return "{\"receivedBytes\":" + std::to_string(received) + ",\"totalBytes\":" + std::to_string(total) + "}";
}

std::expected<std::string, std::string> download_portrait_package(PortraitJobs& jobs, HostEventSink* events,
                                                                  std::string_view identifier) {
    auto operation = open_package_operation(jobs, identifier);
    if (!operation) return std::unexpected(std::move(operation.error()));
    const PortraitPackageSettings& settings = *operation->settings;
    const std::filesystem::path& root = operation->root;

    std::optional<std::expected<PackageStatus, std::string>> status;
    std::optional<PortraitPins> pins;
    try {
        auto in_force = package_settings_pins(settings);
        if (!in_force) return std::unexpected(std::move(in_force.error()));
        pins = std::move(*in_force);
        status = query_package_status(root, *pins);
    } catch (...) {
        return fail(kPortraitResourceCheckFailedText);
    }
    if (!*status) return std::unexpected(std::move(status->error()));
    if ((*status)->state == "installed" && (*status)->package_id == kCurrentPackageId) {
        return std::string("{\"alreadyInstalled\":true,\"installed\":true}");
    }
    if (auto secure = ensure_secure_network(); !secure) return std::unexpected(std::move(secure.error()));

    std::expected<std::unique_ptr<TransferFile>, std::string> file = fail(kPackageDownloadFailedText);
    try {
        file = fetch_package_file(jobs, settings, root, *pins, events);
    } catch (...) {
        file = fail(kPackageDownloadFailedText);
    }
    if (!file) return std::unexpected(std::move(file.error()));

    std::expected<InstallOutcome, std::string> outcome = fail(kPortraitResourceInstallUnfinishedText);
    try {
        outcome = run_package_install_task(root, (*file)->path(), *pins);
    } catch (...) {
        outcome = fail(kPortraitResourceInstallUnfinishedText);
    }
    // The transfer file goes once the installation has ended, whatever its outcome.
    file->reset();
    return install_outcome_reply(outcome, kPortraitResourceResultUnavailableText);
}

std::expected<bool, std::string> cancel_portrait_package_download(PortraitJobs& jobs) {
    auto raised = raise_recorded_flag(jobs.mutex, jobs.package_transfer_abort);
    if (!raised) return fail(kPortraitOperationUnavailableText);
    return *raised;
}

}  // namespace corv
