#include "common/https_client.hpp"

#include <algorithm>
#include <limits>

#include <curl/curl.h>

#include "common/color_text.hpp"
#include "common/field_storage.hpp"
#include "common/following_digest.hpp"
#include "common/page_warmer.hpp"
#include "common/secure_network.hpp"

namespace corv {
namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_http_header_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))};
}

std::optional<std::string_view> find_http_header(const HttpHeaders& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (equal_ignoring_ascii_case(it->first, name)) return std::string_view(it->second);
    }
    return std::nullopt;
}

bool HttpsResponseHead::body_unencoded() const {
    for (const auto& [name, value] : headers) {
        if (equal_ignoring_ascii_case(name, "Content-Encoding") && value != "identity") return false;
    }
    return true;
}

namespace {

// The size a head announces: its Content-Length unless the body is framed by a transfer coding.
// A value too large for 64 bits saturates (it is above every limit); a malformed one announces
// nothing here and libcurl refuses the response itself.
std::optional<std::uint64_t> announced_length(const HttpsResponseHead& head) {
    if (head.header("Transfer-Encoding")) return std::nullopt;
    const auto value = head.header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        length = length * 10 + digit;
    }
    return length;
}

// A head that announces its size twice, differently, is malformed: which of the two the body
// follows is anyone's guess, and the count check after it would judge against the wrong one.
bool lengths_disagree(const HttpHeaders& headers) {
    std::optional<std::string_view> first;
    for (const auto& [name, value] : headers) {
        if (!equal_ignoring_ascii_case(name, "Content-Length")) continue;
        if (!first) {
            first = value;
        } else if (*first != value) {
            return true;
        }
    }
    return false;
}

// What one transfer has seen so far; the callbacks fill it, perform's caller reads it.
struct Transfer {
    CURL* easy = nullptr;
    const HttpsBodyRules* rules = nullptr;
    HttpsResponse response;
    bool head_complete = false;
    bool stopped_after_head = false;
    std::uint64_t streamed = 0;  // bytes handed to rules->on_chunk
    std::optional<HttpsFailureKind> failure;
    // Last, so that they are done with the body's allocation before it is released.
    std::optional<FollowingDigest> digest;
    PageWarmer warmer;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Trailer lines of a chunked body arrive after the judged head; they are not part of it.
    if (transfer.head_complete) return length;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx reply's lines are dropped with it.
        transfer.response.head.headers.clear();
        return length;
    }
    if (line != "\r\n" && line != "\n") {
        if (auto header = parse_http_header_line(line)) transfer.response.head.headers.push_back(std::move(*header));
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    auto& head = transfer.response.head;
    head.status = status;
    transfer.head_complete = true;
    if (lengths_disagree(head.headers)) {
        transfer.failure = HttpsFailureKind::interrupted;
        return 0;
    }
    head.content_length = announced_length(head);
    const HttpsBodyRules& rules = *transfer.rules;
    if (rules.wants_body && !rules.wants_body(head)) {
        transfer.stopped_after_head = true;
        return 0;
    }
    if (head.content_length && *head.content_length > rules.limit) {
        transfer.failure = HttpsFailureKind::announced_too_large;
        return 0;
    }
    transfer.response.body_read = true;
    if (rules.on_chunk) return length;  // nothing is held
    // The announced body arrives into one allocation of exactly its size, on huge pages when it is
    // large (an installer of 128 MiB would otherwise fault in 4 KiB at a time).
    if (head.content_length) {
        std::string& body = transfer.response.body;
        body.reserve(static_cast<std::size_t>(*head.content_length));
        advise_huge_pages(body.data(), body.capacity());
        // That allocation holds the whole body, so for a large one threads of their own fault its
        // pages in ahead of the writes and hash the bytes right behind them (a small one is hashed
        // chunk by chunk).
        constexpr std::uint64_t kLargeBody = std::uint64_t{1} << 20;
        if (*head.content_length >= kLargeBody) {
            transfer.warmer.warm(body.data(), body.capacity());
            if (transfer.digest) transfer.digest->follow(body.data());
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const HttpsBodyRules& rules = *transfer.rules;
    // The head is always judged first; a body byte without it is a malformed transfer.
    if (!transfer.response.body_read) return 0;
    if (rules.cancel && rules.cancel->load(std::memory_order_acquire)) {
        transfer.failure = HttpsFailureKind::cancelled;
        return 0;
    }
    std::string& body = transfer.response.body;
    const std::uint64_t held = rules.on_chunk ? transfer.streamed : body.size();
    const std::uint64_t total = length > std::numeric_limits<std::uint64_t>::max() - held
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : held + length;
    if (total > rules.limit) {
        transfer.failure = HttpsFailureKind::exceeded;
        return 0;
    }
    if (rules.on_chunk) {
        const std::string_view chunk(data, length);
        if (!rules.on_chunk(chunk)) {
            transfer.failure = HttpsFailureKind::chunk_refused;
            return 0;
        }
        transfer.streamed = total;
        if (transfer.digest) transfer.digest->update(chunk);
        if (rules.on_progress) rules.on_progress(total, transfer.response.head.content_length);
        return length;
    }
    // Growth never reserves past the limit, so the held memory stays within it as well.
    // (A fresh string is reserved and filled: reserve on a non-empty one may round up to twice
    // its old capacity.)
    if (total > body.capacity()) {
        // The helpers must be done with the old allocation before it goes.
        transfer.warmer.stop();
        if (transfer.digest) transfer.digest->stop();
        const std::uint64_t wanted = std::max<std::uint64_t>(total, static_cast<std::uint64_t>(body.capacity()) * 2);
        std::string grown;
        grown.reserve(static_cast<std::size_t>(std::min(wanted, rules.limit)));
        advise_huge_pages(grown.data(), grown.capacity());
        grown.append(body);
        body.swap(grown);
    }
    body.append(data, length);
    if (transfer.digest) {
        if (transfer.digest->following()) {
            transfer.digest->advance(body.size());
        } else {
            transfer.digest->update(std::string_view(data, length));
        }
    }
    if (rules.on_progress) rules.on_progress(body.size(), transfer.response.head.content_length);
    return length;
}

int on_progress_poll(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.rules->abort && transfer.rules->abort->load(std::memory_order_acquire)) {
        transfer.failure = HttpsFailureKind::aborted;
        return 1;
    }
    return 0;
}

}  // namespace

struct HttpsClient::Handle {
    struct SlistDeleter {
        void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    };
    struct EasyDeleter {
        void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
    };
    std::unique_ptr<CURL, EasyDeleter> easy;
    // Both lists must live as long as the handle that points at them.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;
};

HttpsClient::HttpsClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

std::expected<HttpsClient, HttpsFailure> HttpsClient::build(const HttpsClientSettings& settings, const NetConfig& net) {
    if (auto secure = ensure_secure_network(); !secure) {
        return std::unexpected(HttpsFailure{HttpsFailureKind::client_unavailable, secure.error()});
    }
    const auto unavailable = [] {
        return std::unexpected(HttpsFailure{HttpsFailureKind::client_unavailable, kHttpsClientUnavailable});
    };
    auto handle = std::make_unique<Handle>();
    handle->easy.reset(curl_easy_init());
    if (!handle->easy) return unavailable();
    CURL* easy = handle->easy.get();
    for (const std::string& line : settings.headers) {
        curl_slist* grown = curl_slist_append(handle->headers.get(), line.c_str());
        if (grown == nullptr) return unavailable();
        static_cast<void>(handle->headers.release());
        handle->headers.reset(grown);
    }
    for (const std::string& entry : net.connect_to) {
        curl_slist* grown = curl_slist_append(handle->connect_to.get(), entry.c_str());
        if (grown == nullptr) return unavailable();
        static_cast<void>(handle->connect_to.release());
        handle->connect_to.reset(grown);
    }
    const bool https = settings.scheme == HttpsScheme::https;
    const char* scheme = https ? "https" : "http";
    const long connect_ms = static_cast<long>(net.connect_timeout.value_or(settings.connect_timeout).count());
    const long total_ms = static_cast<long>(net.total_timeout.value_or(settings.total_timeout).count());
    const auto stall = net.stall_timeout ? net.stall_timeout : settings.stall_timeout;
    const long stall_s = stall ? static_cast<long>(stall->count()) : 0L;
    bool ok = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, scheme) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, stall_s > 0 ? 1L : 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress_poll) == CURLE_OK;
    if (ok && !https) {
        // A local test server is reached directly, whatever proxy the system names.
        ok = curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK;
    }
    if (ok && handle->headers) ok = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle->headers.get()) == CURLE_OK;
    if (ok && handle->connect_to) ok = curl_easy_setopt(easy, CURLOPT_CONNECT_TO, handle->connect_to.get()) == CURLE_OK;
    if (ok && !net.ca_file.empty()) ok = curl_easy_setopt(easy, CURLOPT_CAINFO, net.ca_file.c_str()) == CURLE_OK;
    if (!ok) return unavailable();
    return HttpsClient(std::move(handle));
}

std::expected<HttpsResponse, HttpsFailure> HttpsClient::get(std::string_view url, const HttpsBodyRules& rules) {
    CURL* easy = handle_->easy.get();
    Transfer transfer;
    transfer.easy = easy;
    transfer.rules = &rules;
    if (rules.digest_body) transfer.digest.emplace();
    const std::string address(url);
    const bool ready = curl_easy_setopt(easy, CURLOPT_URL, address.c_str()) == CURLE_OK &&
                       curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                       curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                       curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
    if (!ready) return std::unexpected(HttpsFailure{HttpsFailureKind::transport, "address refused"});
    const CURLcode code = curl_easy_perform(easy);
    // The transfer's pointers into this frame must not outlive it.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
    const std::string detail = curl_easy_strerror(code);
    if (transfer.failure) return std::unexpected(HttpsFailure{*transfer.failure, detail});
    if (transfer.stopped_after_head) {
        transfer.response.body.clear();
        transfer.response.body_read = false;
        return std::move(transfer.response);
    }
    transfer.warmer.stop();
    if (code == CURLE_OK && transfer.head_complete) {
        if (transfer.digest && transfer.response.body_read) {
            if (auto hex = transfer.digest->finish_hex()) transfer.response.body_sha256 = std::move(*hex);
        }
        return std::move(transfer.response);
    }
    const HttpsFailureKind kind = transfer.head_complete ? HttpsFailureKind::interrupted : HttpsFailureKind::transport;
    return std::unexpected(HttpsFailure{kind, detail});
}

std::chrono::milliseconds whole_transfer_ceiling(std::uint64_t most_bytes) {
    constexpr std::uint64_t kSlowestBytesPerSecond = 4096;
    // At least ten minutes, so a small download on a slow link is not the one that is cut short.
    const std::uint64_t seconds = std::max<std::uint64_t>(600, most_bytes / kSlowestBytesPerSecond + 1);
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace corv
