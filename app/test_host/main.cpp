// Browser test host: serves the embedded interface and the command channel over plain HTTP on
// 127.0.0.1, so that page tests can drive the page in a headless browser.
//
//   corvenstead-test-host [--port N] [--portrait-root DIR --portrait-manifest FILE [--portrait-package FILE]
//                          [--portrait-download ORIGIN]] [--collection URL]
//                          [--update-service PORT --update-ca FILE --update-key FILE --update-program FILE
//                           [--update-stall-seconds N]]
//
// The first line on standard output is "listening on http://127.0.0.1:PORT/". GET and HEAD serve
// the asset table exactly as the desktop scheme does; POST /ipc/<command> goes to the command
// channel (the program's dispatcher); GET /__host/init.js is the script a test installs before the page's own scripts (the
// five feature flags and the bridge). SIGTERM or SIGINT ends the process. Like the desktop program,
// it gives the heaps' free room back once it has had no command for a few seconds, and it takes the
// program's environment step first (the tuning and host variables removed, the TLS provider in place).
//
// A request's header (with its blank line) may hold at most 64 KiB and must arrive within 10 s; a
// connection that sends nothing for 5 s is closed, so half-sent requests hold no thread for long.
//
// The file dialogs and the main window are stand-ins that tests steer:
//   POST /__host/dialogs {"answers": [{"path": P} | {"cancel": true} | {"fail": TEXT}, ...]}
//        queues the answers of the next dialogs (replacing the queue); a dialog with no answer
//        queued fails with "No dialog answer queued in the test host".
//   GET  /__host/dialogs  {"shown": [{save, title, filter, extensions, defaultName}, ...], "queued": n}
//   GET  /__host/window   {"closeRequests": n}: how often the page confirmed the window's close
//        or an update's restart asked the process to end (the stand-in window stays, so a page can
//        be driven through the handshake repeatedly, and the restart answers null).
//
//
// Host events (the update and portrait download progress) are recorded, not delivered to the page:
//   GET  /__host/events   {"events": [{"event": NAME, "payload": VALUE}, ...]}, oldest first; tests
//        that need an event in the page call window.__corvensteadHostEmit themselves.
//
// The portrait package root is the program's own, unless a test takes it away:
//   POST /__host/portrait {"rootAvailable": false | true}
// With --portrait-root and --portrait-manifest the root is DIR and the current package's pins are
// the manifest in FILE (the pins' text form), so a test installs a package of its own files there;
// the earlier package's pins stay the program's, and no download is offered. With --portrait-package
// the current package file's length and digest are that FILE's (so importing it installs the
// manifest's files, and a download of that length is offered); --portrait-download sends the
// download to ORIGIN, a test's own plain-HTTP server on this machine ("http://127.0.0.1:PORT"),
// under the program's path. The engine's digests
// of its seven runtime files are then the manifest's for those of them it lists by their file names
// in MI02_Assets (the compiled-in ones for the others), so that a test package of real files runs.
//
// The online collection is the build's, unless --collection names another endpoint (a test's own
// server on this machine, "http://127.0.0.1:PORT"); the program's endpoint rules still judge it.
//
// The update channel is the build's, unless --update-service names a test's own release server: an
// HTTPS server on 127.0.0.1:PORT answering as "updates.test" (release host "releases.test") with a
// certificate of the authority in --update-ca, trusted with the key text in --update-key. An
// installed update then replaces --update-program, a file of the test's own, never this host; under
// root the update runs as that file's owner (a per-user installation), and the restart starts the
// new program for real while the stand-in window stays. With --update-stall-seconds the installer's
// download ends after that long without a byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/program_heap.hpp"
#include "common/sha256.hpp"

#include "host/asset_serving.hpp"
#include "host/ipc_protocol.hpp"
#include "host/page_scripts.hpp"
#include "host/setup_step.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"
#include "shell/command_dispatch.hpp"
#include "commands/command_registry.hpp"
#include "common/file_dialogs.hpp"
#include "shell/main_window_close.hpp"
#include "shell/managed_states.hpp"
#include "shell/startup.hpp"
#include "commands/smart_repair_commands.hpp"
#include "common/host_events.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/package_pins.hpp"
#include "portrait/portrait_jobs.hpp"
#include "portrait/runtime_pool.hpp"
#include "updates/update_channel.hpp"

namespace {

// The request line and headers with the blank line that ends them.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A connection that sends nothing for this long is closed, between requests as within one; a
// request's header must be complete within the second limit even when it trickles in.
constexpr auto kIdleLimit = std::chrono::seconds(5);
// Announced to clients as the keep-alive timeout, well inside the idle limit: a client that reuses a
// connection just as the host closes it loses the request (node's fetch does not send it again), and
// a client busy under load notices its own, shorter timeout late.
constexpr int kAnnouncedKeepAliveSeconds = 2;
constexpr auto kHeaderTimeLimit = std::chrono::seconds(10);
// A client that stops reading an answer for this long is given up.
constexpr int kSendLimitSeconds = 30;
// After a refusal the rest of what the client sends is read and dropped for a moment, so that
// closing with unread bytes does not reset the connection before the client has read the refusal.
constexpr auto kLingerLimit = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;
// Large enough for a 60 MB file body sent as base64 inside a JSON argument object.
constexpr std::size_t kMaxBodyBytes = 200'000'000;
// How far ahead of the body bytes received room is made: a raw upload piece's whole body.
constexpr std::size_t kBodyStepBytes = std::size_t{1} << 20;
constexpr std::string_view kInitScriptPath = "/__host/init.js";
constexpr std::string_view kDialogsPath = "/__host/dialogs";
constexpr std::string_view kWindowPath = "/__host/window";
constexpr std::string_view kEventsPath = "/__host/events";
constexpr std::string_view kPortraitPath = "/__host/portrait";

struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    bool keep_alive = true;

    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return &value;
        }
        return nullptr;
    }
};

// Test double of the desktop's file dialogs: answers come from the queue tests fill.
class QueuedDialogs final : public corv::FileDialogFacility {
public:
    bool main_window_available() const override { return true; }
    corv::FileDialogResult show(const corv::FileDialogRequest& request) override {
        auto answer = next(request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (std::holds_alternative<corv::FileDialogCancelled>(*answer)) return corv::FileDialogCancelled{};
        auto& paths = std::get<std::vector<std::filesystem::path>>(*answer);
        if (paths.empty()) return std::unexpected(std::string("No dialog path queued in the test host"));
        return std::move(paths.front());
    }
    // Answers {"path": p} or {"paths": [p, ...]} (several files or a folder), {"fail": text}, or
    // anything else for a closed dialog.
    corv::FileDialogPicks pick(const corv::FileDialogRequest& request) override { return next(request); }
    bool queue(const std::string& body) {
        const auto value = nlohmann::json::parse(body, nullptr, false);
        if (!value.is_object() || !value.contains("answers") || !value["answers"].is_array()) return false;
        std::lock_guard lock(mutex_);
        answers_.assign(value["answers"].begin(), value["answers"].end());
        return true;
    }
    std::string log() const {
        std::lock_guard lock(mutex_);
        return nlohmann::json({{"shown", shown_}, {"queued", answers_.size()}}).dump();
    }

private:
    corv::FileDialogPicks next(const corv::FileDialogRequest& request) {
        std::lock_guard lock(mutex_);
        nlohmann::json shown = {{"save", request.save},
                                {"title", request.title},
                                {"filter", request.filter_name},
                                {"extensions", request.extensions},
                                {"defaultName", request.default_name}};
        if (request.selection == corv::FileDialogSelection::several_files) shown["selection"] = "several";
        if (request.selection == corv::FileDialogSelection::folder) shown["selection"] = "folder";
        shown_.push_back(std::move(shown));
        if (answers_.empty()) return std::unexpected(std::string("No dialog answer queued in the test host"));
        const nlohmann::json answer = std::move(answers_.front());
        answers_.pop_front();
        if (answer.contains("path") && answer["path"].is_string()) {
            return std::vector<std::filesystem::path>{answer["path"].get<std::string>()};
        }
        if (answer.contains("paths") && answer["paths"].is_array()) {
            std::vector<std::filesystem::path> paths;
            for (const auto& path : answer["paths"]) {
                if (path.is_string()) paths.emplace_back(path.get<std::string>());
            }
            return paths;
        }
        if (answer.contains("fail") && answer["fail"].is_string()) {
            return std::unexpected(answer["fail"].get<std::string>());
        }
        return corv::FileDialogCancelled{};
    }

    mutable std::mutex mutex_;
    std::deque<nlohmann::json> answers_;
    nlohmann::json shown_ = nlohmann::json::array();
};

// Test double of the main window: counts the page's confirmations and stays open, so the process
// keeps serving (an update's restart, which would end it, answers null here).
class CountingWindow final : public corv::MainWindowControl {
public:
    std::expected<void, std::string> destroy_main_window() override {
        ++close_requests_;
        return {};
    }
    bool stays_open() const override { return true; }
    std::string log() const { return nlohmann::json({{"closeRequests", close_requests_.load()}}).dump(); }

private:
    std::atomic<int> close_requests_{0};
};

// A decimal option value from `least` to `most`, digits only; a refusal names the option's `what`.
std::optional<unsigned long> read_whole_number(std::string_view value, unsigned long least, unsigned long most,
                                               const char* what) {
    unsigned long number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || ptr != value.data() + value.size() || number < least || number > most) {
        std::fprintf(stderr, "corvenstead-test-host: invalid %s %.*s\n", what, static_cast<int>(value.size()), value.data());
        return std::nullopt;
    }
    return number;
}

// The update channel's process control with --update-program: programs start for real and the
// ending goes to the stand-in window. Under root, which an update never replaces a program for, the
// user is the owner of the test's installed program, as if the host ran as that user.
class TestUpdateProcess final : public corv::ProcessControl {
public:
    TestUpdateProcess(std::filesystem::path program, std::shared_ptr<CountingWindow> window)
        : program_(std::move(program)),
          system_([window = std::move(window)] { return window->destroy_main_window() && !window->stays_open(); }) {}
    uid_t effective_user() const override {
        const uid_t user = system_.effective_user();
        struct stat program {};
        if (user == 0 && ::lstat(program_.c_str(), &program) == 0) return program.st_uid;
        return user;
    }
    std::expected<void, std::string> start_detached(const std::filesystem::path& program) override {
        return system_.start_detached(program);
    }
    void end_process() override { system_.end_process(); }
    bool ending() const override { return system_.ending(); }

private:
    std::filesystem::path program_;
    corv::SystemProcessControl system_;
};

// The test host's own event sink: every event kept in order for GET /__host/events.
class RecordedEvents final : public corv::HostEventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
        std::lock_guard lock(mutex_);
        events_.push_back({{"event", std::string(event)}, {"payload", std::move(payload)}});
    }
    std::string log() const {
        std::lock_guard lock(mutex_);
        return nlohmann::json({{"events", events_}}).dump();
    }

private:
    mutable std::mutex mutex_;
    nlohmann::json events_ = nlohmann::json::array();
};

// The portrait package root of the program, which a test may take away to reach the failures of a
// root that cannot be determined.
struct PortraitRootSwitch {
    std::atomic<bool> available{true};
    bool set(const std::string& body) {
        const auto value = nlohmann::json::parse(body, nullptr, false);
        if (!value.is_object() || !value.contains("rootAvailable") || !value["rootAvailable"].is_boolean()) return false;
        available.store(value["rootAvailable"].get<bool>());
        return true;
    }
};

struct Server {
    const corv::AssetTable* assets = nullptr;
    std::vector<std::string> policy;
    corv::CommandChannel* channel = nullptr;
    std::shared_ptr<QueuedDialogs> dialogs;
    std::shared_ptr<CountingWindow> window;
    std::shared_ptr<RecordedEvents> events;
    std::shared_ptr<PortraitRootSwitch> portrait_root;
    std::shared_ptr<corv::StateRegistry> states;
    std::string own_host;  // "127.0.0.1:PORT"
    unsigned short port = 0;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Status";
    }
}

bool send_answer(int fd, const corv::HttpAnswer& answer, bool head_only, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    out += "Content-Type: " + answer.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(kAnnouncedKeepAliveSeconds) + "\r\n\r\n"
                      : std::string("Connection: close\r\n\r\n");
    if (!head_only) out += answer.body;
    return send_all(fd, out);
}

corv::HttpAnswer plain(int status, std::string text) {
    return {status, "text/plain", {{"X-Content-Type-Options", "nosniff"}}, std::move(text)};
}

using Clock = std::chrono::steady_clock;

// Waits for bytes at most the idle limit and never past `deadline`. Returns what recv returns;
// -1 also when the wait ran out.
ssize_t receive(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::min<Clock::duration>(kIdleLimit, deadline - Clock::now());
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (wait <= 0) return -1;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(wait));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return -1;
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// Sends the refusal and ends the connection.
void refuse(int fd, corv::HttpAnswer answer) {
    if (!send_answer(fd, answer, false, false)) return;
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kLingerLimit;
    std::size_t dropped = 0;
    char chunk[16384];
    while (dropped < kLingerBytes) {
        const ssize_t got = receive(fd, chunk, sizeof chunk, until);
        if (got <= 0) break;
        dropped += static_cast<std::size_t>(got);
    }
}

// Reads one request. Returns false when the connection should close (peer gone or malformed; in
// the latter case an answer has been sent).
bool read_request(int fd, std::string& buffer, Request& request) {
    const auto header_deadline = Clock::now() + kHeaderTimeLimit;
    std::size_t header_end;
    for (;;) {
        // Bytes already read past a previous request's body count as well.
        header_end = std::string_view(buffer).substr(0, kMaxHeaderBytes).find("\r\n\r\n");
        if (header_end != std::string_view::npos) break;
        if (buffer.size() >= kMaxHeaderBytes) {
            refuse(fd, plain(431, "Request header too large"));
            return false;
        }
        // Never more than the limit leaves room for.
        char chunk[16384];
        const std::size_t room = std::min(sizeof chunk, kMaxHeaderBytes - buffer.size());
        const ssize_t got = receive(fd, chunk, room, header_deadline);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string_view head(buffer.data(), header_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || !request_line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        refuse(fd, plain(400, "Malformed request line"));
        return false;
    }
    request = Request{};
    request.method = std::string(request_line.substr(0, sp1));
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find_first_of("?#"));
    request.path = std::string(target);
    const bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
    if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
            const std::size_t end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                refuse(fd, plain(400, "Malformed header"));
                return false;
            }
            request.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
    }
    buffer.erase(0, header_end + 4);

    if (const std::string* connection = request.header("connection")) {
        const std::string value = lower(*connection);
        if (value.find("close") != std::string::npos) request.keep_alive = false;
        else if (value.find("keep-alive") != std::string::npos) request.keep_alive = true;
        else request.keep_alive = !http10;
    } else {
        request.keep_alive = !http10;
    }
    if (request.header("transfer-encoding") != nullptr) {
        refuse(fd, plain(501, "Chunked request bodies are not supported; send Content-Length"));
        return false;
    }
    std::size_t length = 0;
    if (const std::string* value = request.header("content-length")) {
        const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
        if (ec != std::errc{} || ptr != value->data() + value->size()) {
            refuse(fd, plain(400, "Malformed Content-Length"));
            return false;
        }
    }
    if (length > kMaxBodyBytes) {
        refuse(fd, plain(413, "Request body too large"));
        return false;
    }
    if (const std::string* expect = request.header("expect"); expect != nullptr && lower(*expect) == "100-continue") {
        if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // The rest of the body is read straight into its place, and only up to its end: what follows
    // belongs to the next request and stays in the socket. Room is made a step ahead of the bytes
    // received, never for a whole declared length that may not come.
    while (buffer.size() < length) {
        std::size_t have = buffer.size();
        const std::size_t room = std::min(length, have + kBodyStepBytes);
        buffer.resize(room);
        while (have < room) {
            const ssize_t got = receive(fd, buffer.data() + have, room - have, Clock::time_point::max());
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
    }
    // A body that ends the bytes read is handed over whole, not copied.
    if (buffer.size() == length) {
        request.body = std::move(buffer);
        buffer.clear();
    } else {
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
    }
    return true;
}

corv::HttpAnswer answer_request(const Server& server, Request& request) {
    // Only pages of this host's own origin may talk to it: a page elsewhere that resolves some name
    // to 127.0.0.1 sends a foreign Host, a page of another origin a foreign Origin.
    const std::string* host = request.header("host");
    if (host == nullptr || (*host != server.own_host && *host != "localhost:" + std::to_string(server.port))) {
        return plain(403, "Unknown host");
    }
    if (const std::string* origin = request.header("origin");
        origin != nullptr && *origin != "http://" + server.own_host && *origin != "http://" + *host) {
        return plain(403, "Foreign origin");
    }
    if (auto name = corv::ipc_command_name(request.path)) {
        if (request.method != "POST") {
            corv::HttpAnswer answer = plain(405, "Commands are called with POST");
            answer.headers.emplace_back("Allow", "POST");
            return answer;
        }
        const std::string* type = request.header("content-type");
        corv::CommandCall call =
            corv::make_command_call(std::move(*name), type ? std::string_view(*type) : std::string_view(),
                                  std::move(request.body), request.headers);
        auto promise = std::make_shared<std::promise<corv::CommandAnswer>>();
        auto future = promise->get_future();
        server.channel->call(std::move(call), [promise](corv::CommandAnswer answer) { promise->set_value(std::move(answer)); });
        return corv::ipc_answer(future.get());
    }
    if (request.path == kDialogsPath && request.method == "POST") {
        if (!server.dialogs->queue(request.body)) return plain(400, "Expected {\"answers\": [...]}");
        return {200, "application/json", {{"Cache-Control", "no-store"}}, "null"};
    }
    if (request.path == kDialogsPath && request.method == "GET") {
        return {200, "application/json", {{"Cache-Control", "no-store"}}, server.dialogs->log()};
    }
    if (request.path == kWindowPath && request.method == "GET") {
        return {200, "application/json", {{"Cache-Control", "no-store"}}, server.window->log()};
    }
    if (request.path == kEventsPath && request.method == "GET") {
        return {200, "application/json", {{"Cache-Control", "no-store"}}, server.events->log()};
    }
    if (request.path == kPortraitPath && request.method == "POST") {
        if (!server.portrait_root->set(request.body)) return plain(400, "Expected {\"rootAvailable\": boolean}");
        return {200, "application/json", {{"Cache-Control", "no-store"}}, "null"};
    }
    if (request.method != "GET" && request.method != "HEAD") {
        corv::HttpAnswer answer = plain(405, "Only GET and HEAD serve files");
        answer.headers.emplace_back("Allow", "GET, HEAD");
        return answer;
    }
    if (request.path == kInitScriptPath) {
        return {200, "text/javascript", {{"Cache-Control", "no-store"}}, corv::test_host_init_script()};
    }
    corv::HttpAnswer answer = corv::serve_asset_request(*server.assets, server.policy, request.path);
    // A page document served is a new page load: the previous page's Smart Repair sessions go.
    if (request.method == "GET" && answer.status == 200 && answer.content_type.starts_with("text/html")) {
        corv::drop_page_smart_repair_sessions(*server.states);
    }
    return answer;
}

void serve_connection(const Server* server, int fd) {
    std::string buffer;
    Request request;
    while (read_request(fd, buffer, request)) {
        const bool head_only = request.method == "HEAD";
        const bool keep_alive = request.keep_alive;
        const corv::HttpAnswer answer = answer_request(*server, request);
        if (!send_answer(fd, answer, head_only, keep_alive) || !keep_alive) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    corv::configure_program_heap();
    // The program's own start-up step: the page's checks run without the variables it removes.
    if (auto prepared = corv::prepare_startup_environment(); !prepared) {
        std::fprintf(stderr, "corvenstead-test-host: %s\n", prepared.error().c_str());
        return 1;
    }
    unsigned long port = 0;
    std::string portrait_root_dir;
    std::string portrait_manifest_file;
    std::string portrait_package_file;
    std::string portrait_download_origin;
    std::optional<std::string> collection_endpoint;
    std::string update_service_port;
    std::string update_ca_file;
    std::string update_key_file;
    std::string update_program;
    unsigned long update_stall_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--portrait-root" && i + 1 < argc) {
            portrait_root_dir = argv[++i];
        } else if (arg == "--portrait-manifest" && i + 1 < argc) {
            portrait_manifest_file = argv[++i];
        } else if (arg == "--portrait-package" && i + 1 < argc) {
            portrait_package_file = argv[++i];
        } else if (arg == "--portrait-download" && i + 1 < argc) {
            portrait_download_origin = argv[++i];
        } else if (arg == "--collection" && i + 1 < argc) {
            collection_endpoint = argv[++i];
        } else if (arg == "--update-service" && i + 1 < argc) {
            update_service_port = argv[++i];
            if (!read_whole_number(update_service_port, 1, 65535, "update service port")) return 2;
        } else if (arg == "--update-ca" && i + 1 < argc) {
            update_ca_file = argv[++i];
        } else if (arg == "--update-key" && i + 1 < argc) {
            update_key_file = argv[++i];
        } else if (arg == "--update-program" && i + 1 < argc) {
            update_program = argv[++i];
        } else if (arg == "--update-stall-seconds" && i + 1 < argc) {
            const auto number = read_whole_number(argv[++i], 1, 86'400, "stall limit");
            if (!number) return 2;
            update_stall_seconds = *number;
        } else if (arg == "--port" && i + 1 < argc) {
            const auto number = read_whole_number(argv[++i], 0, 65535, "port");
            if (!number) return 2;
            port = *number;
        } else {
            std::fprintf(stderr, "usage: corvenstead-test-host [--port N] [--portrait-root DIR --portrait-manifest FILE "
                                 "[--portrait-package FILE] [--portrait-download ORIGIN]] [--collection URL] [--update-service PORT "
                                 "--update-ca FILE --update-key FILE --update-program FILE [--update-stall-seconds N]]\n");
            return 2;
        }
    }
    if (portrait_root_dir.empty() != portrait_manifest_file.empty() ||
        (portrait_manifest_file.empty() && (!portrait_package_file.empty() || !portrait_download_origin.empty()))) {
        std::fprintf(stderr, "corvenstead-test-host: --portrait-root and --portrait-manifest go together, and the "
                             "package and download options need them\n");
        return 2;
    }
    const bool test_update_channel = !update_service_port.empty();
    if (test_update_channel != !update_ca_file.empty() || test_update_channel != !update_key_file.empty() ||
        test_update_channel != !update_program.empty() || (!test_update_channel && update_stall_seconds != 0)) {
        std::fprintf(stderr, "corvenstead-test-host: --update-service, --update-ca, --update-key and --update-program "
                             "go together, and the stall limit needs them\n");
        return 2;
    }
    std::string update_key_text;
    if (test_update_channel) {
        std::ifstream in(update_key_file, std::ios::binary);
        update_key_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in || update_key_text.empty()) {
            std::fprintf(stderr, "corvenstead-test-host: unreadable update key %s\n", update_key_file.c_str());
            return 2;
        }
    }
    std::shared_ptr<const corv::PortraitPins> test_pins;
    if (!portrait_manifest_file.empty()) {
        std::ifstream in(portrait_manifest_file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto current = corv::read_pins_text(text);
        if (current) {
            if (auto valid = corv::validate_pins(*current); !valid) current = std::unexpected(valid.error());
        }
        auto earlier = corv::load_earlier_manifest();
        if (!in || !current || !earlier) {
            std::fprintf(stderr, "corvenstead-test-host: unusable portrait manifest %s: %s\n", portrait_manifest_file.c_str(),
                         !current ? current.error().c_str() : !earlier ? earlier.error().c_str() : "unreadable");
            return 2;
        }
        std::uint64_t package_bytes = 0;
        std::string package_sha256;
        if (!portrait_package_file.empty()) {
            std::ifstream package(portrait_package_file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(package)), std::istreambuf_iterator<char>());
            if (!package || bytes.empty()) {
                std::fprintf(stderr, "corvenstead-test-host: unreadable portrait package %s\n", portrait_package_file.c_str());
                return 2;
            }
            package_bytes = bytes.size();
            package_sha256 = corv::sha256_hex(bytes);
        }
        test_pins = std::make_shared<const corv::PortraitPins>(
            corv::PortraitPins{std::move(*current), std::move(*earlier), package_bytes, std::move(package_sha256)});
    }

    // Every thread inherits this mask, so the signals reach only the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("corvenstead-test-host: socket");
        return 1;
    }
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("corvenstead-test-host: bind");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // Process-lifetime objects: connection threads are detached and the process ends with _exit.
    // The states and the dispatcher are the program's own; the library folders go under
    // $XDG_DATA_HOME like the program's, so tests point that at a scratch folder.
    auto states = std::make_shared<corv::StateRegistry>();
    corv::register_startup_states(*states);
    auto dialogs = std::make_shared<QueuedDialogs>();
    auto window = std::make_shared<CountingWindow>();
    auto events = std::make_shared<RecordedEvents>();
    auto portrait_root = std::make_shared<PortraitRootSwitch>();
    states->add<corv::FileDialogFacility>(dialogs);
    states->add<corv::MainWindowControl>(window);
    states->add<corv::HostEventSink>(events);
    {
        auto settings = std::make_shared<corv::PortraitPackageSettings>();
        settings->pins = test_pins;
        if (!portrait_download_origin.empty()) {
            settings->download_origin = portrait_download_origin;
            settings->download_scheme = corv::HttpsScheme::loopback_http;
        }
        if (test_pins) settings->engine = std::make_shared<const corv::PortraitEngineSetup>(corv::engine_setup_of_manifest(test_pins->current));
        settings->package_root = [portrait_root, portrait_root_dir]() -> std::expected<std::filesystem::path, std::string> {
            if (!portrait_root->available.load()) {
                return std::unexpected(std::string(corv::kResourceLocationUnavailableText));
            }
            if (!portrait_root_dir.empty()) return std::filesystem::path(portrait_root_dir);
            return corv::resolve_package_root(corv::kIdentifier);
        };
        states->get<corv::PortraitJobs>()->package_settings = std::move(settings);
    }
    auto table = corv::build_command_table();
    if (!table) {
        std::fprintf(stderr, "corvenstead-test-host: %s\n", table.error().c_str());
        return 1;
    }
    auto* channel = new corv::CommandDispatcher(*table, states);
    // As the desktop program does: the page's checks drive the same program.
    channel->give_back_heap_room_when_idle({corv::kIdleGiveBackDelay, corv::kIdleGiveBackAfterSweeps},
                                           corv::give_back_free_heap_room);
    if (auto setup = corv::run_setup_before_window(*states); !setup) {
        std::fprintf(stderr, "corvenstead-test-host: %s\n", setup.error().c_str());
        return 1;
    }
    if (test_update_channel) {
        auto updates = states->get<corv::Updates41>();
        updates->channel = corv::make_update_channel("updates.test", "releases.test", update_key_text);
        updates->channel.net.ca_file = update_ca_file;
        updates->channel.net.connect_to = {"updates.test:443:127.0.0.1:" + update_service_port};
        if (update_stall_seconds != 0) updates->channel.download_stall_timeout = std::chrono::seconds(update_stall_seconds);
        updates->installed_program = update_program;
        updates->process = std::make_shared<TestUpdateProcess>(update_program, window);
    }
    if (collection_endpoint) {
        states->get<corv::DesignLibrary>()->collection =
            std::make_shared<const corv::CollectionSettings>(corv::CollectionSettings{*collection_endpoint, {}});
    }
    auto* server = new Server{};
    server->assets = &corv::embedded_asset_table();
    server->policy = corv::configured_security_policy();
    server->channel = channel;
    server->states = states;
    server->dialogs = dialogs;
    server->window = window;
    server->events = events;
    server->portrait_root = portrait_root;
    server->port = ntohs(address.sin_port);
    server->own_host = "127.0.0.1:" + std::to_string(server->port);

    std::printf("listening on http://%s/\n", server->own_host.c_str());
    std::fflush(stdout);

    std::thread([server, listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: let open connections finish before accepting more.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                return;
            }
            const int nodelay = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            const timeval send_limit{kSendLimitSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            std::thread(serve_connection, server, fd).detach();
        }
    }).detach();

    int received = 0;
    sigwait(&signals, &received);
    ::close(listener);
    std::fflush(stdout);
    _exit(0);
}
