#include "platform/smtp/smtp.hpp"
#include "platform/async/async.hpp"
#include "platform/async/loop.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/smtp/internal.hpp"
#include "platform/text/text.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace smtp {
namespace {

struct CodeLine {
    int code;
    bool continued;
    std::string text;
};

std::optional<CodeLine> ParseCodeLine(std::string_view line) {
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code < 100) return std::nullopt;
    return CodeLine{code, line[3] == '-', std::string(line.substr(4))};
}

}  // namespace

errors::Status ReplyReader::Add(std::string_view line) {
    auto parsed = ParseCodeLine(line);
    if (first_) {
        if (!parsed) {
            std::string what =
                line.size() < 4 || (line[3] != ' ' && line[3] != '-') ? "short response: " : "invalid response code: ";
            return errors::Error::New(what + std::string(line));
        }
        reply_.code = parsed->code;
        reply_.message = parsed->text;
        continued_ = parsed->continued;
        first_ = false;
        return errors::Ok();
    }
    if (!parsed || parsed->code != reply_.code) {
        reply_.message += "\n" + std::string(line);  // a malformed continuation line is kept whole
        return errors::Ok();
    }
    reply_.message += "\n" + parsed->text;
    continued_ = parsed->continued;
    return errors::Ok();
}

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// No single wait may last forever: a server that stops answering would otherwise hold the caller for good.
// The limits are the ones RFC 5321 (4.5.3.2) recommends to clients.
constexpr std::chrono::milliseconds kCommandLimit = std::chrono::minutes(5);
constexpr std::chrono::milliseconds kDataEndLimit = std::chrono::minutes(10);

constexpr std::string_view kLocalName = "localhost";

// RFC 5321 (4.5.3.1.5) allows reply lines of 512 octets; a relay may be lax, so a generous multiple is
// accepted. Without a bound, a relay that never ends a line or a reply would grow the process at will.
constexpr size_t kMaxReplyLine = 4096;  // octets, the line break included
constexpr size_t kMaxReplyLines = 100;

errors::Error Fail(std::string message) { return errors::Error::New(std::move(message)); }

// A plain addr-spec: one "@" between a non-empty local part and a non-empty domain, and nothing that could
// close the angle brackets of MAIL FROM or RCPT TO or add a second address (brackets, commas, blanks,
// control characters). Anything else a mailbox may hold is left to the server to judge.
bool IsPlainAddress(std::string_view address) {
    const size_t at = address.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    for (unsigned char c : address)
        if (c <= ' ' || c == 0x7F || c == '<' || c == '>' || c == ',') return false;
    return true;
}

bool IsLocalhost(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

// The most recent OpenSSL failure as text, or fallback when the queue is empty.
std::string OpenSSLError(std::string fallback) {
    unsigned long code = ERR_get_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// One SMTP connection. Every operation runs asynchronously so that each wait has a limit: on a coroutine
// on that coroutine's loop (the coroutine suspends meanwhile), elsewhere on a private io_context. The
// socket is closed by the destructor on every way out.
class Conn {
  public:
    Conn(std::string host, std::chrono::milliseconds timeout)
        : host_(std::move(host)),
          command_limit_(timeout.count() > 0 ? timeout : kCommandLimit),
          data_end_limit_(timeout.count() > 0 ? timeout : kDataEndLimit),
          executor_(async::OnCoroutine() ? async::CurrentYield()->get_executor() : io_.get_executor()),
          socket_(executor_) {}
    ~Conn() { Close(); }

    std::chrono::milliseconds DataEndLimit() const { return data_end_limit_; }

    bool IsTLS() const { return tls_ != nullptr; }

    errors::Status Dial(int64_t port) {
        std::string address =
            (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port);
        if (port < 0 || port > 65535)
            return Fail("dial tcp " + address + ": address " + std::to_string(port) + ": invalid port");
        tcp::resolver resolver(executor_);
        tcp::resolver::results_type endpoints;
        error_code ec = Run(
            [&](auto done) {
                resolver.async_resolve(host_, std::to_string(port),
                                       [&, done](error_code e, tcp::resolver::results_type r) {
                                           endpoints = std::move(r);
                                           done(e);
                                       });
            },
            command_limit_);
        if (ec) return Fail("dial tcp " + address + ": lookup " + host_ + ": " + ec.message());
        ec = Run(
            [&](auto done) {
                asio::async_connect(socket_, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
            },
            command_limit_);
        if (ec) return Fail("dial tcp " + address + ": " + ec.message());
        return errors::Ok();
    }

    // Reads one (possibly multi-line) reply; a code other than expect (0: any) is an error "<code> <text>".
    errors::Result<Reply> ReadReply(int expect) { return ReadReply(expect, command_limit_); }
    errors::Result<Reply> ReadReply(int expect, std::chrono::milliseconds limit) {
        ReplyReader reader;
        for (size_t lines = 0; !reader.Done(); ++lines) {
            if (lines == kMaxReplyLines)
                return Fail("smtp: reply has more than " + std::to_string(kMaxReplyLines) + " lines");
            auto line = ReadLine(limit);
            if (!line.ok()) return line.error();
            if (auto added = reader.Add(*line); !added.ok()) return added.error();
        }
        const Reply& reply = reader.Result();
        if (expect != 0 && !CodeMatches(reply.code, expect))
            return Fail(std::to_string(reply.code) + " " + reply.message);
        return reply;
    }

    errors::Status WriteRaw(std::string_view data) {
        error_code ec = Run(
            [&](auto done) {
                auto handler = [done](error_code e, size_t) { done(e); };
                if (tls_)
                    asio::async_write(*tls_, asio::buffer(data), handler);
                else
                    asio::async_write(socket_, asio::buffer(data), handler);
            },
            command_limit_);
        if (ec) return Fail("write: " + ec.message());
        return errors::Ok();
    }

    errors::Result<Reply> Cmd(int expect, std::string_view line) {
        auto written = WriteRaw(std::string(line) + "\r\n");
        if (!written.ok()) return written.error();
        return ReadReply(expect);
    }

    // Upgrades the connection after the server's 220 to STARTTLS.
    errors::Status Handshake() {
        ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        error_code ec;
        ctx_->set_default_verify_paths(ec);
        if (ec) return Fail("tls: cannot load the trusted roots: " + ec.message());
        SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
        ctx_->set_verify_mode(ssl::verify_peer);
        tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *ctx_);
        SSL* ssl = tls_->native_handle();
        error_code not_ip;
        asio::ip::make_address(host_, not_ip);
        if (not_ip) {
            SSL_set_tlsext_host_name(ssl, host_.c_str());
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, host_.c_str()) != 1) return Fail("tls: invalid server name " + host_);
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) != 1) {
            return Fail("tls: invalid server address " + host_);
        }
        ec = Run([&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); }, command_limit_);
        if (ec) {
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                return Fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
            return Fail("tls: handshake failed: " + OpenSSLError(ec.message()));
        }
        return errors::Ok();
    }

    void Close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    // expect 1..9 matches the first digit, 10..99 the first two, otherwise the whole code.
    static bool CodeMatches(int code, int expect) {
        if (expect < 10) return code / 100 == expect;
        if (expect < 100) return code / 10 == expect;
        return code == expect;
    }

    errors::Result<std::string> ReadLine(std::chrono::milliseconds limit) {
        size_t end = buffer_.find('\n');
        if (end == std::string::npos) {
            size_t n = 0;
            error_code ec = Run(
                [&](auto done) {
                    auto handler = [&n, done](error_code e, size_t size) {
                        n = size;
                        done(e);
                    };
                    // The buffer begins with the line being read, so its bound is the bound of that line.
                    auto buffer = asio::dynamic_buffer(buffer_, kMaxReplyLine);
                    if (tls_)
                        asio::async_read_until(*tls_, buffer, '\n', handler);
                    else
                        asio::async_read_until(socket_, buffer, '\n', handler);
                },
                limit);
            if (ec) {
                if (ec == asio::error::not_found)
                    return Fail("smtp: reply line longer than " + std::to_string(kMaxReplyLine) + " octets");
                if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Fail("EOF");
                return Fail("read: " + ec.message());
            }
            end = n - 1;
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // Starts one asynchronous operation (start receives the completion function) and runs it to its end or
    // until limit passes, in which case the socket is closed and the result is timed_out.
    template <typename Start>
    error_code Run(Start&& start, std::chrono::milliseconds limit) {
        error_code result;
        bool finished = false;
        if (async::OnCoroutine()) {
            // The expiry owns what it reads: on a loop busy past the limit it may run after the operation
            // ended and this call returned. It touches the client only while the operation is pending.
            struct Outcome {
                bool finished = false;
                bool timed_out = false;
            };
            auto outcome = std::make_shared<Outcome>();
            asio::steady_timer timer(executor_, limit);
            async::Await([&](std::function<void()> resume) {
                timer.async_wait([this, outcome](error_code e) {
                    if (e || outcome->finished) return;
                    outcome->timed_out = true;
                    Close();
                });
                start(std::function<void(error_code)>([&result, outcome, resume = std::move(resume)](error_code e) {
                    result = e;
                    outcome->finished = true;
                    resume();
                }));
            });
            return outcome->timed_out ? asio::error::timed_out : result;
        }
        std::function<void(error_code)> done = [&](error_code e) {
            result = e;
            finished = true;
        };
        io_.restart();
        start(done);
        io_.run_for(limit);
        if (!finished) {
            Close();
            io_.restart();
            io_.run();
            return asio::error::timed_out;
        }
        return result;
    }

    std::string host_;
    std::chrono::milliseconds command_limit_;
    std::chrono::milliseconds data_end_limit_;
    asio::io_context io_;
    asio::any_io_executor executor_;
    tcp::socket socket_;
    std::unique_ptr<ssl::context> ctx_;
    std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
    std::string buffer_;
};

using Extensions = std::map<std::string, std::string>;

// EHLO; the extension keywords are kept in upper case (RFC 5321 compares them without regard to case).
errors::Result<Extensions> Ehlo(Conn& conn) {
    auto reply = conn.Cmd(250, "EHLO " + std::string(kLocalName));
    if (!reply.ok()) return reply.error();
    Extensions ext;
    std::string_view rest = reply->message;
    size_t nl = rest.find('\n');
    while (nl != std::string_view::npos) {
        rest.remove_prefix(nl + 1);
        nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        size_t space = line.find(' ');
        ext[text::AsciiUpper(line.substr(0, space))] =
            space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    }
    return ext;
}

void Quit(Conn& conn) { (void)conn.Cmd(221, "QUIT"); }

// "[::1]" names the same host as "::1": the brackets only guard the colons of an IPv6 address.
std::string_view Unbracket(std::string_view host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

errors::Status Authenticate(Conn& conn, const PlainAuth& auth, const std::string& serverName) {
    if (!conn.IsTLS() && !IsLocalhost(serverName)) {
        Quit(conn);
        return Fail("unencrypted connection");
    }
    if (serverName != Unbracket(auth.host)) {
        Quit(conn);
        return Fail("wrong host name");
    }
    std::string response = auth.identity;
    response += '\0';
    response += auth.username;
    response += '\0';
    response += auth.password;
    auto reply = conn.Cmd(0, "AUTH PLAIN " + crypto::Base64Encode(response));
    if (!reply.ok()) return reply.error();
    if (reply->code == 235) return errors::Ok();
    errors::Error failure = reply->code == 334 ? Fail("unexpected server challenge")
                                               : Fail(std::to_string(reply->code) + " " + reply->message);
    (void)conn.Cmd(501, "*");
    Quit(conn);
    return failure;
}

}  // namespace

std::string DotStuff(std::string_view msg) {
    enum class State { Begin, BeginLine, Data, CR };
    std::string out;
    out.reserve(msg.size() + msg.size() / 64 + 8);
    State state = State::Begin;
    for (char c : msg) {
        switch (state) {
            case State::Begin:
            case State::BeginLine:
                state = State::Data;
                if (c == '.') out += '.';
                [[fallthrough]];
            case State::Data:
                if (c == '\r') state = State::CR;
                if (c == '\n') {
                    out += '\r';
                    state = State::BeginLine;
                }
                break;
            case State::CR:
                // An LF right after a CR ends the line as it is, also after a run of CRs.
                state = c == '\n' ? State::BeginLine : c == '\r' ? State::CR : State::Data;
                break;
        }
        out += c;
    }
    switch (state) {
        case State::BeginLine:
            out += ".\r\n";
            break;
        case State::CR:
            out += "\n.\r\n";
            break;
        default:
            out += "\r\n.\r\n";
            break;
    }
    return out;
}

bool NeedsTransferEncoding(std::string_view text) {
    constexpr size_t kMaxLine = 998;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string_view::npos ? text.size() : end;
        size_t length = stop - start;
        if (length > 0 && text[stop - 1] == '\r') --length;
        if (length > kMaxLine) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

std::string QuotedPrintable(std::string_view text) {
    constexpr size_t kMaxContent = 75;  // plus the "=" of a soft break makes 76
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t lineLength = 0;
    auto emit = [&](std::string_view piece) {
        if (lineLength + piece.size() > kMaxContent) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
    };
    auto isLineBreak = [&](size_t i) {
        return i >= text.size() || text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF writes the break
        if (c == '\n') {
            out += "\r\n";
            lineLength = 0;
            continue;
        }
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !isLineBreak(i + 1));
        if (literal) {
            char one = static_cast<char>(c);
            emit(std::string_view(&one, 1));
        } else {
            char escaped[3] = {'=', kHex[c >> 4], kHex[c & 15]};
            emit(std::string_view(escaped, 3));
        }
    }
    return out;
}

errors::Result<std::string> Greeting(std::string_view host, int64_t port, std::chrono::milliseconds timeout) {
    Conn conn(std::string(Unbracket(host)), timeout);
    if (auto dialed = conn.Dial(port); !dialed.ok()) return dialed.error();
    auto greeting = conn.ReadReply(220);
    if (!greeting.ok()) return greeting.error();
    Quit(conn);
    return greeting->message;
}

errors::Status SendMail(std::string_view host, int64_t port, const PlainAuth* auth, std::string_view from,
                        const std::vector<std::string>& to, std::string_view msg, std::chrono::milliseconds timeout) {
    auto hasLineBreak = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (hasLineBreak(from)) return Fail("smtp: A line must not contain CR or LF");
    for (const auto& rcpt : to)
        if (hasLineBreak(rcpt)) return Fail("smtp: A line must not contain CR or LF");
    // An empty sender is the null reverse-path, "MAIL FROM:<>".
    if (!from.empty() && !IsPlainAddress(from)) return Fail("smtp: invalid sender address");
    for (const auto& rcpt : to)
        if (!IsPlainAddress(rcpt)) return Fail("smtp: invalid recipient address");

    std::string serverName(Unbracket(host));

    Conn conn(serverName, timeout);
    if (auto dialed = conn.Dial(port); !dialed.ok()) return dialed;
    if (auto greeting = conn.ReadReply(220); !greeting.ok()) return greeting.error();

    // Without EHLO no extension is known; the session then goes on with HELO, plain and unauthenticated.
    std::optional<Extensions> ext;
    if (auto ehlo = Ehlo(conn); ehlo.ok()) {
        ext = std::move(*ehlo);
    } else if (auto helo = conn.Cmd(250, "HELO " + std::string(kLocalName)); !helo.ok()) {
        return helo.error();
    }

    if (ext && ext->count("STARTTLS")) {
        if (auto reply = conn.Cmd(220, "STARTTLS"); !reply.ok()) return reply.error();
        if (auto shaken = conn.Handshake(); !shaken.ok()) return shaken;
        auto again = Ehlo(conn);
        if (!again.ok()) return again.error();
        ext = std::move(*again);
    }

    if (auth && ext) {
        if (!ext->count("AUTH")) return Fail("smtp: server doesn't support AUTH");
        if (auto done = Authenticate(conn, *auth, serverName); !done.ok()) return done;
    }

    std::string mail = "MAIL FROM:<" + std::string(from) + ">";
    if (ext && ext->count("8BITMIME")) mail += " BODY=8BITMIME";
    if (ext && ext->count("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto reply = conn.Cmd(250, mail); !reply.ok()) return reply.error();
    for (const auto& rcpt : to)
        if (auto reply = conn.Cmd(25, "RCPT TO:<" + rcpt + ">"); !reply.ok()) return reply.error();
    if (auto reply = conn.Cmd(354, "DATA"); !reply.ok()) return reply.error();
    if (auto written = conn.WriteRaw(DotStuff(msg)); !written.ok()) return written;
    if (auto reply = conn.ReadReply(250, conn.DataEndLimit()); !reply.ok()) return reply.error();
    if (auto reply = conn.Cmd(221, "QUIT"); !reply.ok()) return reply.error();
    return errors::Ok();
}

}  // namespace smtp
