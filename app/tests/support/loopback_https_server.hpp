#pragma once
// An HTTPS (or plain HTTP) server on 127.0.0.1 inside the test process. Handlers write the exact
// bytes that go on the wire: status line, headers and body as given, so tests can announce a
// length that lies, send a chunked body, stop short or stall. One thread per connection; each
// connection serves one request and is closed when its handler returns. Every request is logged
// with its path and headers.
//
// Clients reach a TLS server by a certificate name through NetConfig::connect_to, for example
// "collection.test:443:127.0.0.1:<port>", so the name check runs against the real name.

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/https_client.hpp"

namespace corv::testing {

struct LoggedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    HttpHeaders headers;
    std::optional<std::string> header(std::string_view name) const;
};

class ResponseWriter {
public:
    // Sends bytes as they are; false once the client has gone.
    bool write(std::string_view bytes);
    // Waits, ending early when the server stops.
    void stall(std::chrono::milliseconds duration);

    // A status line, the given headers and a blank line.
    bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
    // A whole reply: `body` with its Content-Length unless announce is false (then the body ends
    // when the connection closes).
    bool reply(int status, std::string_view body, bool announce = true,
               std::vector<std::pair<std::string, std::string>> headers = {});
    // One chunk of a chunked body; an empty one ends it.
    bool chunk(std::string_view bytes);

private:
    friend class LoopbackHttpsServer;
    std::function<bool(std::string_view)> send_;
    std::function<void(std::chrono::milliseconds)> wait_;
};

class LoopbackHttpsServer {
public:
    enum class Security {
        tls,                        // the test authority's certificate
        tls_unknown_authority,      // a certificate from an authority no client trusts
        plain,                      // plain HTTP
    };
    using Handler = std::function<void(const LoggedRequest&, ResponseWriter&)>;

    explicit LoopbackHttpsServer(Security security = Security::tls);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "name:443:127.0.0.1:<port>" for NetConfig::connect_to.
    std::string connect_to(std::string_view name) const;

    // Requests for `path` (the target without its query) go to the handler; others get 404.
    void route(std::string path, Handler handler);
    std::vector<LoggedRequest> requests() const;

private:
    void accept_loop();
    void serve(int socket);

    Security security_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::map<std::string, Handler> routes_;
    std::vector<LoggedRequest> log_;
    std::vector<std::thread> connections_;
    std::set<int> open_sockets_;
    std::thread acceptor_;
};

// Clears the proxy variables of the environment, so that a proxy configured on the machine does
// not sit between the tests and their loopback servers.
void clear_proxy_variables();

}  // namespace corv::testing
