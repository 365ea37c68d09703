#pragma once
// A scriptable SMTP server for tests, listening on a loopback address in a thread of its own. It records every
// command line and every message it receives. TestCA makes a throwaway certificate authority and server
// certificates for STARTTLS; a client trusts it when SSL_CERT_FILE names a file holding CertPEM().

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace testsmtp {

struct Options {
    std::string bind_address = "127.0.0.1";
    bool starttls = false;      // offer STARTTLS (needs cert_pem and key_pem)
    bool auth = true;           // offer AUTH PLAIN
    bool eightbitmime = false;  // offer 8BITMIME
    bool smtputf8 = false;      // offer SMTPUTF8
    bool refuse_ehlo = false;   // answer EHLO with 502, so the client falls back to HELO
    bool hang = false;          // accept connections and never answer
    // Written flood_times times in a row before the greeting line, as a relay gone wrong might: an
    // over-long line ("220 xxx…", the greeting then ends it) or continuation lines ("220-…\r\n").
    std::string flood;
    size_t flood_times = 0;
    int auth_reply = 235;  // 235 accepts, 334 sends a challenge, anything else refuses
    int rcpt_reply = 250;
    int quit_reply = 221;
    std::string cert_pem;  // server certificate (chain) for STARTTLS
    std::string key_pem;   // its private key
};

struct Message {
    std::string from;             // the MAIL FROM address without angle brackets
    std::string mail_parameters;  // what followed the address on the MAIL FROM line
    std::vector<std::string> to;  // the RCPT TO addresses
    std::string raw;              // the DATA bytes as they arrived, up to the final CR LF "." CR LF (exclusive)
    std::string data;             // raw with the transparency dots removed, lines ending in CR LF
    bool tls = false;             // the message came over an encrypted connection
    std::string auth;             // decoded AUTH PLAIN response ("identity\0user\0password"), empty if none

    // The value of the first header line of that name ("" when absent), compared without regard to case.
    std::string Header(std::string_view name) const;
    // Everything after the empty line that ends the header, as it arrived.
    std::string RawBody() const;
    // RawBody(), decoded when the message says Content-Transfer-Encoding: quoted-printable.
    std::string Body() const;
};

class Server {
  public:
    static errors::Result<std::unique_ptr<Server>> Start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t Port() const;
    // Every command line received, in order (AUTH lines included as sent).
    std::vector<std::string> Commands() const;
    std::vector<Message> Messages() const;
    // Connections accepted so far.
    int Connections() const;

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct KeyPair {
    std::string cert_pem;  // the certificate followed by the issuing CA certificate
    std::string key_pem;
};

class TestCA {
  public:
    static errors::Result<TestCA> Create();
    // A server certificate for the given DNS names or IP addresses, signed by this CA.
    errors::Result<KeyPair> Issue(const std::vector<std::string>& names) const;
    const std::string& CertPEM() const { return cert_pem_; }
    // Writes CertPEM() to a fresh file in the system's temporary directory and returns its path.
    errors::Result<std::string> WriteCertFile() const;

  private:
    std::string cert_pem_;
    std::string key_pem_;
};

}  // namespace testsmtp
