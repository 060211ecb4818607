/*
 * The constructor opens a loopback listener and starts one acceptor thread, which gives each
 * accepted connection a thread running serve. That thread does the TLS handshake if there is a
 * context, reads one request head, logs it, looks up the handler by path and lets it answer
 * through a ResponseWriter bound to this connection. mutex_ guards the routes, the log, the
 * connection threads, the open sockets and the stop flag. The destructor joins the acceptor before
 * it collects the connection threads, so none can be added behind its back.
 */
#include "support/loopback_https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/test_pki.hpp"

namespace corv::testing {
namespace {

// The request line and header lines of a head (without its blank line).
LoggedRequest parse_head(std::string_view head) {
    LoggedRequest request;
    bool first = true;
    while (!head.empty()) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        // The last line has no CRLF, as the caller cuts the head before the blank line; emptying
        // the view then ends the loop.
        head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
        if (first) {
            first = false;
            const std::size_t a = line.find(' ');
            // For "GET /a?b HTTP/1.1", a is 3 and b is 8, so the target is the 4 bytes "/a?b".
            // Without a second space the count is huge and substr stops at the end of the line.
            const std::size_t b = line.find(' ', a + 1);
            request.method = std::string(line.substr(0, a));
            if (a != std::string_view::npos) request.target = std::string(line.substr(a + 1, b - a - 1));
            continue;
        }
        if (auto header = parse_http_header_line(line)) request.headers.push_back(std::move(*header));
    }
    return request;
}

// Checked before each read, so a head can pass it by nearly one 4096-byte buffer. A head with no
// blank line by then is neither logged nor answered.
constexpr std::size_t kHeadLimit = 16 * 1024;

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    const auto value = find_http_header(headers, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// serve sets send_ and wait_ before a handler gets the writer. Both refer to that connection's
// state, so a writer must not be used after its handler returns.
bool ResponseWriter::write(std::string_view bytes) { return send_(bytes); }

void ResponseWriter::stall(std::chrono::milliseconds duration) { wait_(duration); }

bool ResponseWriter::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    return write(text);
}

// To announce a false length, pass announce as false and the header yourself: reply(200, "abc",
// false, {{"Content-Length", "10"}}) promises 10 bytes and sends 3.
bool ResponseWriter::reply(int status, std::string_view body, bool announce,
                           std::vector<std::pair<std::string, std::string>> headers) {
    if (announce) headers.emplace_back("Content-Length", std::to_string(body.size()));
    headers.emplace_back("Connection", "close");
    return head(status, headers) && write(body);
}

// The size goes out in hexadecimal: 26 bytes are announced as "1a". An empty chunk becomes "0",
// CRLF, CRLF, which is the end marker of a chunked body.
bool ResponseWriter::chunk(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return write(size) && write(bytes) && write("\r\n");
}

LoopbackHttpsServer::LoopbackHttpsServer(Security security) : security_(security) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that hangs up early would
    // otherwise kill the test program. The setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    if (security != Security::plain) {
        const TestPki& pki = TestPki::get();
        const ServerIdentity& identity =
            security == Security::tls ? pki.server() : pki.unknown_authority_server();
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr || SSL_CTX_use_certificate(context_, identity.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context_, identity.key.get()) != 1) {
            throw std::runtime_error("test TLS server context");
        }
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // The port stays 0, so the kernel picks a free one and getsockname reads it back; servers
    // running side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Started last, because the thread uses the listener, the pipe and the context set up above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    {
        // Set under the mutex, so that a stall which has just tested the flag cannot miss the
        // notification.
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    const char byte = 0;
    // The byte makes the pipe readable and so ends the acceptor's endless poll.
    static_cast<void>(::write(wake_[1], &byte, 1));
    acceptor_.join();
    std::vector<std::thread> connections;
    {
        // The threads are moved out and joined without the lock, since serve needs it to finish.
        const std::lock_guard lock(mutex_);
        connections.swap(connections_);
        // Wakes connections still waiting for a client that sends nothing.
        for (const int socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
    }
    for (auto& connection : connections) connection.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (context_ != nullptr) SSL_CTX_free(context_);
}

std::string LoopbackHttpsServer::connect_to(std::string_view name) const {
    return std::string(name) + ":443:127.0.0.1:" + std::to_string(port_);
}

// A second handler for the same path replaces the first; a request already being served keeps its
// own copy.
void LoopbackHttpsServer::route(std::string path, Handler handler) {
    const std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(handler);
}

// A request is logged before its handler runs, so a client that has its reply will find the
// request here.
std::vector<LoggedRequest> LoopbackHttpsServer::requests() const {
    const std::lock_guard lock(mutex_);
    return log_;
}

void LoopbackHttpsServer::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listener, so stopping wins over clients still waiting to be accepted.
        if (fds[1].revents != 0) return;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        const std::lock_guard lock(mutex_);
        // Listed before the thread starts, so that serve's erase comes after the insert.
        open_sockets_.insert(socket);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void LoopbackHttpsServer::serve(int socket) {
    // A client that sends nothing must not hold the server's shutdown for long.
    timeval receive_timeout{2, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
    SSL* ssl = nullptr;
    if (context_ != nullptr) {
        ssl = SSL_new(context_);
        SSL_set_fd(ssl, socket);
        // A client that rejects the certificate ends here, so its attempt leaves no entry in the
        // log.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // Erasing and closing under one lock keeps the destructor from shutting down a
            // descriptor number that has since been reused.
            const std::lock_guard lock(mutex_);
            open_sockets_.erase(socket);
            ::close(socket);
            return;
        }
    }
    auto receive = [&](char* buffer, std::size_t size) -> long {
        if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
        return ::recv(socket, buffer, size, 0);
    };
    std::string head;
    char buffer[4096];
    // The whole head is searched again each time, because the blank line may be split between two
    // reads.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
        const long got = receive(buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
        const LoggedRequest request = parse_head(std::string_view(head).substr(0, end));
        // Copied out so that the handler runs without the lock: stall takes the same mutex, and
        // other connections must go on meanwhile.
        Handler handler;
        {
            const std::lock_guard lock(mutex_);
            log_.push_back(request);
            const std::string path = request.target.substr(0, request.target.find('?'));
            if (auto found = routes_.find(path); found != routes_.end()) handler = found->second;
        }
        ResponseWriter writer;
        writer.send_ = [&](std::string_view bytes) {
            // A send may take just part of the bytes, so the rest is offered again until none is
            // left.
            while (!bytes.empty()) {
                const long sent = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                                 : ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
            return true;
        };
        writer.wait_ = [this](std::chrono::milliseconds duration) {
            std::unique_lock lock(mutex_);
            // Returns at once if the server has already stopped, and releases the mutex while it
            // waits.
            stopping_.wait_for(lock, duration, [this] { return stopped_; });
        };
        if (handler) {
            handler(request, writer);
        } else {
            writer.reply(404, "");
        }
    }
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // Closing with unread input would reset the connection and could discard the reply before the
    // client reads it: end our side, then let the client finish briefly.
    ::shutdown(socket, SHUT_WR);
    // A silent client costs five polls of 100 ms, about half a second; one that closes its side
    // ends the loop sooner.
    for (int rounds = 0; rounds < 5; ++rounds) {
        pollfd fd{socket, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        if (::recv(socket, buffer, sizeof buffer, 0) <= 0) break;
    }
    const std::lock_guard lock(mutex_);
    open_sockets_.erase(socket);
    ::close(socket);
}

// Changes the environment of the whole process, so call it before starting threads that read the
// environment.
void clear_proxy_variables() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

}  // namespace corv::testing
