/*
 * Runs a small HTTP server on a loopback port, on a thread of its own. Start() opens the socket
 * and launches the thread; the thread accepts a connection, reads and parses one request, records
 * it, picks the reply and closes the connection. The test's thread scripts replies and reads the
 * records through methods that take the same mutex as the reply step, so both may run at once. The
 * token step and the user-info step are linked: the token issued last is the one the user-info
 * path accepts. Destroying the server stops and joins the thread.
 */
#include "tests/support/google_stub/google_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/text/text.hpp"

namespace googlestub {
namespace {

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Undoes form encoding: "a+b%21" becomes "a b!". A percent sign without two hex digits after it is
// copied unchanged.
std::string formDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            int byte = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits a form body into names and values: "a=1&a=2&b" gives a the value "1" and b an empty
// value.
std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> form;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        const size_t eq = pair.find('=');
        // The split at & and = comes before decoding, so an encoded %26 or %3D stays inside its
        // name or value.
        std::string name = formDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
        // emplace does nothing when the name is already there, which is what keeps the first
        // value.
        form.emplace(std::move(name), std::move(value));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return form;
}

// Waits up to 10 seconds for data. Time-out, error and end of stream all give false, and the
// caller then drops the request.
bool readSome(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; otherwise SIGPIPE could end the whole test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// A scripted reply can carry a status that is not listed, such as 503; it gets the neutral word
// "Status".
std::string reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::EqualFold(key, name)) return value;
    }
    return "";
}

std::string UserInfoJSON(const UserInfo& info) {
    boost::json::object o;
    o["id"] = info.id;
    o["email"] = info.email;
    if (info.verified_email) o["verified_email"] = *info.verified_email;
    o["name"] = info.name;
    o["given_name"] = info.given_name;
    o["family_name"] = info.family_name;
    o["picture"] = info.picture;
    o["locale"] = "en";
    return boost::json::serialize(o);
}

errors::Result<std::unique_ptr<Server>> Server::Start() {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Server> server(new Server());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errors::Error::New(std::string("google stub: socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname below reads the chosen one back into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The text is taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return errors::Error::New("google stub: " + reason);
    }
    server->listen_fd_ = fd;
    server->port_ = ntohs(addr.sin_port);
    // Started last, because the thread reads listen_fd_ at once. It holds a plain pointer, which
    // stays valid when the unique_ptr is moved, since the object itself stays in place.
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

Server::~Server() {
    // The order matters: the flag is set first, so that the thread sees it when it wakes, and the
    // descriptor is closed only after the join, so that the thread cannot poll a number already
    // reused for something else. After a failed Start() there is neither descriptor nor thread,
    // and the checks skip those steps.
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Server::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::SetUserInfo(UserInfo info) {
    std::lock_guard lock(mutex_);
    user_info_ = std::move(info);
}
void Server::SetTokenReply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    token_reply_ = std::move(reply);
}
void Server::SetUserInfoReply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    user_info_reply_ = std::move(reply);
}
std::string Server::LastAccessToken() const {
    std::lock_guard lock(mutex_);
    return last_token_;
}
std::vector<RecordedRequest> Server::Requests() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can go through it while the server thread records more.
    return requests_;
}
std::vector<RecordedRequest> Server::Requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}
void Server::ClearRequests() {
    std::lock_guard lock(mutex_);
    // Only the records go: the issued token, the counter and the scripted replies stay as they
    // are.
    requests_.clear();
}

void Server::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 200 ms limit bounds how long an idle thread goes without looking at stopping_ again.
        const int ready = ::poll(&p, 1, 200);
        if (stopping_) break;
        if (ready <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

// Serves one request. A request that is cut off, too slow or without a proper request line is
// dropped with no reply and is not recorded.
void Server::handle(int fd) {
    std::string buffer;
    size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // The size is checked before each read, so the buffer can pass 65536 by up to one chunk.
        // Bytes read beyond the blank line stay in it as the start of the body.
        if (buffer.size() > 65536 || !readSome(fd, buffer)) return;
    }
    RecordedRequest request;
    std::string_view head(buffer.data(), head_end);
    const size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    request.method = std::string(line.substr(0, sp1));
    // For "GET /token HTTP/1.1" the spaces are at 3 and 10, so six characters from position 4 are
    // taken: "/token".
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Without a question mark find gives npos, and substr then takes the whole target.
    request.path = request.target.substr(0, request.target.find('?'));
    size_t content_length = 0;
    if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
            const size_t end = rest.find("\r\n");
            std::string_view header = rest.substr(0, end);
            const size_t colon = header.find(':');
            if (colon != std::string_view::npos) {
                std::string name = trim(header.substr(0, colon));
                std::string value = trim(header.substr(colon + 1));
                if (text::EqualFold(name, "Content-Length")) {
                    // A value that is not a number leaves content_length at 0, so the body is
                    // taken as empty.
                    std::from_chars(value.data(), value.data() + value.size(), content_length);
                }
                request.headers.emplace_back(std::move(name), std::move(value));
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
    }
    // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a length of 20, reading goes on
    // until 124 bytes are there. Reading may move the buffer's storage, so head and the views cut
    // from it must not be used from here on.
    while (buffer.size() < head_end + 4 + content_length) {
        if (!readSome(fd, buffer)) return;
    }
    request.body = buffer.substr(head_end + 4, content_length);
    // Only the start is compared, because a charset may follow the type.
    if (request.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        request.form = parseForm(request.body);
    }

    const Reply reply = answer(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    writeAll(fd, out);
}

Reply Server::answer(const RecordedRequest& request) {
    // Held for the whole reply, so that the record, the token and the scripted replies are seen in
    // one consistent state.
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so requests answered with 400, 401 or 404 appear in Requests()
    // too.
    requests_.push_back(request);
    if (request.path == "/token" && request.method == "POST") {
        // A scripted reply skips the grant check and leaves last_token_ alone, so a token written
        // into a scripted body is not accepted by the user-info path.
        if (token_reply_) return *token_reply_;
        const auto grant = request.form.find("grant_type");
        const auto code = request.form.find("code");
        if (grant == request.form.end() || grant->second != "authorization_code" || code == request.form.end() ||
            code->second.empty()) {
            return {400, R"({"error":"invalid_grant","error_description":"Bad Request"})"};
        }
        // Numbered from 1: the first is "stub-access-token-1". A second one replaces it, and the
        // first is then refused.
        last_token_ = "stub-access-token-" + std::to_string(++issued_);
        boost::json::object o;
        o["access_token"] = last_token_;
        o["expires_in"] = 3599;
        o["scope"] = "openid";
        o["token_type"] = "Bearer";
        return {200, boost::json::serialize(o)};
    }
    if (request.path == "/oauth2/v2/userinfo" && request.method == "GET") {
        if (user_info_reply_) return *user_info_reply_;
        // Until a token has been issued each request here is refused unless a reply is scripted.
        // Afterwards the header must match exactly, including the case of "Bearer".
        if (last_token_.empty() || request.Header("Authorization") != "Bearer " + last_token_) {
            return {401,
                    R"({"error":{"code":401,"message":"Request is missing required authentication credential."}})"};
        }
        return {200, UserInfoJSON(user_info_)};
    }
    if (request.path == "/o/oauth2/auth" && request.method == "GET") {
        return {200, "authorization page", "text/plain; charset=utf-8"};
    }
    return {404, R"({"error":"not found"})"};
}

}  // namespace googlestub
