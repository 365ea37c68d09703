/*
 * Sends request bytes to a loopback port and parses the response that comes back. Request() builds
 * the text and hands it to Raw(), which opens a Connection, sends and reads once; a test that
 * needs several exchanges uses Connection directly. Each Connection owns its socket and a buffer,
 * where bytes received beyond one response wait for the next Read(). Socket failures and
 * incomplete responses come back as error results.
 */
#include "tests/support/http_client/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

#include "platform/text/text.hpp"

namespace testhttp {
namespace {

// A test never waits longer than this for the server.
constexpr int kReadTimeoutMs = 30000;

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// Reads errno, so it has to be called before anything else that could change it.
errors::Error SysError(std::string_view what) {
    return errors::Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string Response::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text::EqualFold(key, name)) return value;
    return {};
}

std::vector<std::string> Response::Headers(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers)
        if (text::EqualFold(key, name)) out.push_back(value);
    return out;
}

errors::Result<Connection> Connection::Open(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Built before close, which may overwrite the errno of the failed connect.
        auto err = SysError("connect");
        ::close(fd);
        return err;
    }
    // Turns off the delay that gathers small writes, so that pieces a test sends separately leave
    // without waiting for an acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connection(fd);
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    // The source gives up the descriptor; otherwise both destructors would close the same number.
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check a self-assignment would close its own socket.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

errors::Status Connection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which could end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("send");
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return errors::Ok();
}

namespace {

// Reads more bytes into buffer; 0 at end of stream, -1 on error or time-out.
ssize_t Fill(int fd, std::string& buffer, int timeout_ms = kReadTimeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        // poll does not set errno when time runs out. Setting it here lets ClosedByPeer tell a
        // silent server from a broken connection, and gives SysError a meaningful text.
        if (r == 0) errno = ETIMEDOUT;
        return -1;
    }
    char chunk[16384];
    ssize_t n;
    do n = ::recv(fd, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    return n;
}

}  // namespace

// Bytes that arrive during the wait are thrown away, so call it after the last Read(). Each
// arrival starts the wait of timeout_ms afresh.
bool Connection::ClosedByPeer(int timeout_ms) {
    std::string extra;
    for (;;) {
        ssize_t n = Fill(fd_, extra, timeout_ms);
        if (n == 0) return true;
        if (n < 0) return errno != ETIMEDOUT;  // a reset counts as closed
    }
}

errors::Result<Response> Connection::Read(bool head_request) {
    // Head: everything up to the blank line.
    size_t head_end;
    // The buffer is searched before the socket is read, so a pipelined response that has already
    // arrived is returned without waiting.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = Fill(fd_, buffer_);
        if (n == 0) return errors::Error::New("connection closed before a complete response head");
        if (n < 0) return SysError("recv");
    }
    std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);

    Response response;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    size_t sp1 = status_line.find(' ');
    if (sp1 == std::string::npos || status_line.compare(0, 5, "HTTP/") != 0)
        return errors::Error::New("malformed status line: " + status_line);
    size_t sp2 = status_line.find(' ', sp1 + 1);
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, which leaves the three characters "200".
    // With no second space the length is huge and substr stops at the end of the line. Text that
    // is not a number gives 0.
    response.status = std::atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    if (sp2 != std::string::npos) response.reason = status_line.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string_view line(head.data() + pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            response.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        // For the last line this lands beyond the end of head, which ends the loop.
        pos = end + 2;
    }

    // HTTP gives these responses no body even when their headers state a length; waiting for one
    // would end in a time-out. A 1xx response is returned by itself, and the final one comes with
    // the next Read().
    bool no_body = head_request || response.status == 204 || response.status == 304 ||
                   (response.status >= 100 && response.status < 200);
    if (no_body) return response;

    std::string transfer = response.Header("Transfer-Encoding");
    std::string length = response.Header("Content-Length");
    // Looked at before Content-Length, because chunked framing takes precedence when both are
    // present.
    if (!transfer.empty() && strcasestr(transfer.c_str(), "chunked") != nullptr) {
        for (;;) {
            size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos) {
                ssize_t n = Fill(fd_, buffer_);
                if (n <= 0) return errors::Error::New("incomplete chunked body");
            }
            // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at a semicolon, so a
            // chunk extension is ignored.
            size_t size = std::strtoul(buffer_.substr(0, eol).c_str(), nullptr, 16);
            buffer_.erase(0, eol + 2);
            if (size == 0) {
                // Trailer lines, then a blank line.
                for (;;) {
                    size_t end;
                    while ((end = buffer_.find("\r\n")) == std::string::npos) {
                        ssize_t n = Fill(fd_, buffer_);
                        if (n <= 0) return errors::Error::New("incomplete chunked trailer");
                    }
                    buffer_.erase(0, end + 2);
                    // A line end at position 0 is the blank line that closes the message. Without
                    // trailers it follows the zero chunk directly, and the first pass ends here.
                    if (end == 0) break;
                }
                return response;
            }
            // The 2 is the line end after the data: the chunk "5", "hello" needs 7 bytes after its
            // size line, of which 5 go into the body and all 7 are erased.
            while (buffer_.size() < size + 2) {
                ssize_t n = Fill(fd_, buffer_);
                if (n <= 0) return errors::Error::New("incomplete chunk");
            }
            response.body.append(buffer_, 0, size);
            buffer_.erase(0, size + 2);
        }
    }
    if (!length.empty()) {
        size_t size = std::strtoull(length.c_str(), nullptr, 10);
        while (buffer_.size() < size) {
            ssize_t n = Fill(fd_, buffer_);
            if (n == 0) return errors::Error::New("connection closed inside the body");
            if (n < 0) return SysError("recv");
        }
        // Only the stated length is taken; what follows belongs to the next response.
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return response;
    }
    // Delimited by the end of the connection.
    for (;;) {
        ssize_t n = Fill(fd_, buffer_);
        if (n == 0) break;
        if (n < 0) {
            // With no length to check against, a reset counts as the end of the body, and what
            // came before it is kept.
            if (errno == ECONNRESET) break;
            return SysError("recv");
        }
    }
    response.body = std::move(buffer_);
    // A moved-from string has no specified content, so it is emptied explicitly for a later
    // Read().
    buffer_.clear();
    return response;
}

errors::Result<Response> Raw(uint16_t port, std::string_view request_bytes, bool head_request) {
    auto connection = Connection::Open(port);
    if (!connection) return connection.error();
    if (auto sent = connection->Send(request_bytes); !sent) {
        // The server may answer and close before reading everything (a refused body); read what it sent.
        auto response = connection->Read(head_request);
        if (response) return response;
        // When no response can be read either, the send error is returned, as it was the first
        // failure.
        return sent.error();
    }
    return connection->Read(head_request);
}

errors::Result<Response> Request(uint16_t port, std::string_view method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
    std::string request;
    request.reserve(256 + body.size());
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false, has_connection = false, has_length = false;
    for (const auto& [name, value] : headers) {
        has_host |= text::EqualFold(name, "Host");
        has_connection |= text::EqualFold(name, "Connection");
        // Transfer-Encoding counts as well: a caller who frames the body must not get a
        // Content-Length added.
        has_length |= text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Transfer-Encoding");
    }
    if (!has_host) request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    // By default the server is asked to close after its reply; pass a Connection header to ask for
    // something else.
    if (!has_connection) request.append("Connection: close\r\n");
    // An empty POST, PUT or PATCH still states "Content-Length: 0", while an empty GET sends no
    // length.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
    request.append("\r\n").append(body);
    // A response to HEAD may state a length without sending a body, so the reader has to be told.
    return Raw(port, request, method == "HEAD");
}

}  // namespace testhttp
