#pragma once
// A raw-socket HTTP/1.1 client for tests: it sends exactly the bytes given and reads one response, so
// tests can look at the exact status line, header lines and body the server wrote.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace testhttp {

struct Response {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // First value of a header (case-insensitive name); "" if absent.
    std::string Header(std::string_view name) const;
    // All values of a header, in order.
    std::vector<std::string> Headers(std::string_view name) const;
};

// Sends raw bytes to 127.0.0.1:port and reads one response (Content-Length, chunked or close-delimited).
// With head_request the response has no body whatever its headers say.
errors::Result<Response> Raw(uint16_t port, std::string_view request_bytes, bool head_request = false);

// Builds a request (Host, Connection: close, Content-Length when a body is given, then the headers
// given) and reads its response.
errors::Result<Response> Request(uint16_t port, std::string_view method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string_view body = {});

// A kept-open connection for pipelining and keep-alive tests.
class Connection {
  public:
    static errors::Result<Connection> Open(uint16_t port);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    errors::Status Send(std::string_view bytes);
    // Reads the next response from the connection.
    errors::Result<Response> Read(bool head_request = false);
    // True when the server has closed the connection (reads end of stream within timeout_ms).
    bool ClosedByPeer(int timeout_ms = 2000);
    int fd() const { return fd_; }

  private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffer_;  // bytes received but not yet consumed
};

}  // namespace testhttp
