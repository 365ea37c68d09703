// A reply's head as the engine writes it, and the writer that puts as much of a reply on the socket as it
// takes at once.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <cassert>

#include "platform/http/engine.hpp"
#include "platform/text/text.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace http::internal {

namespace {

// A plain loop: find_first_of calls memchr over its set for every character of every field.
bool SafeHeaderText(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// The text is rebuilt only when the clock shows another second, so replies within one second share
// it. Each thread has its own copy and needs no lock; the reference changes under its holder once
// the same thread calls again in a later second.
const std::string& DateText() {
    thread_local std::string text;
    thread_local std::chrono::seconds stamp{-1};
    auto now = timefmt::Clock::now();
    auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    if (second != stamp) {
        stamp = second;
        text = timefmt::HTTPDate(now);
    }
    return text;
}

}  // namespace

// 1xx, 204 and 304 replies end at their head, so SerializeHead gives them neither a Content-Length
// nor a default Content-Type.
bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

void SerializeHead(const Response& response, bool keep_alive, unsigned version, std::string& head) {
    int status = response.status == 0 ? 200 : response.status;
    std::string_view reason = StatusText(status);
    head.clear();
    head.reserve(256);
    head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head.append(reason.empty() ? std::string_view("Unknown Status Code") : reason).append("\r\n");
    bool has_type = false, has_date = false;
    for (const auto& [name, value] : response.headers) {
        // Header text with line breaks would let a value forge further headers: such lines are dropped.
        if (name.empty() || !SafeHeaderText(name) || !SafeHeaderText(value)) continue;
        // The writer sets these three itself further down. A handler's own value could contradict
        // the real body length or the keep_alive decision, so it is left out.
        if (text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Connection") ||
            text::EqualFold(name, "Transfer-Encoding"))
            continue;
        has_type |= text::EqualFold(name, "Content-Type");
        has_date |= text::EqualFold(name, "Date");
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (BodyAllowed(status)) {
        if (!has_type) head.append("Content-Type: text/plain; charset=utf-8\r\n");
        head.append("Content-Length: ").append(std::to_string(response.Body().size())).append("\r\n");
    }
    if (!has_date) head.append("Date: ").append(DateText()).append("\r\n");
    // From HTTP/1.1 on a connection persists by default, so only closing is announced; an older
    // client has to be told that it stays open.
    if (!keep_alive)
        head.append("Connection: close\r\n");
    else if (version < 11)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
}

Response NotImplemented(const Request& request) {
    Response response;
    response.status = 501;
    response.body = std::string(StatusText(501));
    response.head = request.method == "HEAD";
    return response;
}

// Resumable: reply.sent counts bytes over both buffers, and a later call goes on from there. A
// full socket returns with sent below the total and failed unset; other errors, EINTR aside, set
// failed.
void SendNow(int fd, Reply& reply) {
    auto buffers = reply.Buffers();
    size_t total = buffers[0].size() + buffers[1].size();
    assert(reply.sent <= total);
    while (reply.sent < total) {
        iovec parts[2];
        int count = 0;
        // With buffers of 200 and 1000 bytes and 250 sent, the first is passed over, skip falls to
        // 50, and the one part left starts at offset 50 with 950 bytes.
        size_t skip = reply.sent;
        for (const auto& buffer : buffers) {
            if (skip >= buffer.size()) {
                skip -= buffer.size();
                continue;
            }
            parts[count].iov_base = const_cast<char*>(static_cast<const char*>(buffer.data())) + skip;
            parts[count].iov_len = buffer.size() - skip;
            skip = 0;
            ++count;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process; MSG_DONTWAIT keeps the call from blocking whatever the
        // descriptor's mode.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) reply.failed = true;
            return;
        }
        assert(static_cast<size_t>(n) <= total - reply.sent);
        reply.sent += static_cast<size_t>(n);
    }
}

}  // namespace http::internal
