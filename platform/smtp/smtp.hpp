#pragma once
// A minimal SMTP client (RFC 5321): one connection per message, STARTTLS when the server offers it, AUTH
// PLAIN, 8BITMIME/SMTPUTF8 parameters when offered. The connection is always closed before SendMail returns.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace smtp {

// PLAIN credentials, bound to the host they may be sent to.
struct PlainAuth {
    std::string identity;  // authorization identity, usually empty
    std::string username;
    std::string password;
    std::string host;
};

// Sends msg (header lines, an empty line, the body) from `from` to every address of `to` through the server at
// host:port. The connection starts in plain text; the server certificate of STARTTLS is verified against the
// system's trusted roots (OpenSSL's default paths, so SSL_CERT_FILE/SSL_CERT_DIR apply) and against host.
// With auth set, authentication is required whenever the server answered EHLO; PLAIN credentials go out in
// plain text only to the loopback host ("localhost", "127.0.0.1", "::1"). A refused command gives an error
// "<code> <server text>".
// Before connecting, every address (but an empty sender, the null reverse-path) must be a plain addr-spec (exactly one
// "@" with text on both sides; no angle brackets, commas, blanks or control characters): a line break fails with "smtp:
// A line must not contain CR or LF", anything else with "smtp: invalid sender address" or "smtp: invalid recipient
// address". A server reply line may be at most 4096 octets long and a reply at most 100 lines; a longer one fails the
// send. Each wait (connecting, a reply, a write) is limited to `timeout`, or with 0 to 5 minutes (10 for the reply
// to the end of the data); past it the send fails with "... timed out". On a coroutine the waits suspend it.
errors::Status SendMail(std::string_view host, int64_t port, const PlainAuth* auth, std::string_view from,
                        const std::vector<std::string>& to, std::string_view msg,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Connects to host:port, reads the server's greeting and says QUIT: the greeting's text, or an error (a
// refusal is "<code> <server text>"). Waits are limited as those of SendMail.
errors::Result<std::string> Greeting(std::string_view host, int64_t port,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Applies SMTP transparency to msg: bare LF becomes CR LF, a line starting with "." gets another "." in
// front, and the terminating CR LF "." CR LF is appended (after a CR LF when msg does not end with one).
std::string DotStuff(std::string_view msg);

// SMTP carries lines of at most 998 octets (RFC 5321 4.5.3.1.6): true when text has a longer one.
bool NeedsTransferEncoding(std::string_view text);

// The quoted-printable form of text (RFC 2045 6.7): line breaks (CR LF or LF) stay CR LF, every other line
// is cut to at most 76 characters with soft breaks.
std::string QuotedPrintable(std::string_view text);

}  // namespace smtp
