/*
 * Runs a scripted SMTP server on a thread of its own and makes the certificates its TLS needs.
 * Start binds the socket, then spawns Accept, which starts one Session coroutine per connection.
 * Sessions answer as the options say and add command lines and finished messages to lists in Impl.
 * The server thread writes those lists and the test's thread copies them, both under one mutex.
 * TestCA keeps its certificate and key as PEM text; Issue signs server certificates whose PEM fits
 * the options of Start, and WriteCertFile gives clients a file to trust.
 */
#include "tests/support/smtp_server/smtp_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/text/text.hpp"

namespace testsmtp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

std::string Base64Decode(std::string_view in) {
    // Four characters decode to three bytes; the extra 3 leave room for a rounded-down length.
    std::string out(in.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, so these are cut off again: 8 characters
    // ending in "==" decode to 6 bytes, of which 4 are data.
    size_t pad = 0;
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Removes the transparency dot at the start of each CR LF separated line.
std::string Unstuff(std::string_view raw) {
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Only the first dot of a line goes: "..a" becomes ".a", because lineStart is already
        // false at the second dot.
        if (lineStart && c == '.') {
            lineStart = false;
            continue;
        }
        // A bare line feed does not start a new line here; it has to follow a carriage return.
        lineStart = c == '\n' && i > 0 && raw[i - 1] == '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Returns the first header with that name, compared without regard to case, or an empty string.
// Only the header's own line is read, so the continuation lines of a folded header are not part of
// the value.
std::string Message::Header(std::string_view name) const {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n", pos);
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        // The blank line ends the headers, so text in the body that looks like a header is not
        // matched.
        if (line.empty()) break;
        // The size check comes first because it makes the index valid. The colon right after the
        // name keeps "To" from matching "Topic: x".
        if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name)) {
            std::string_view value = line.substr(name.size() + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        pos = end + 2;
    }
    return {};
}

std::string Message::RawBody() const {
    size_t end = data.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data.substr(end + 4);
}

// Only quoted-printable is decoded; with any other encoding the body comes back as it was sent.
std::string Message::Body() const {
    std::string raw = RawBody();
    if (!text::EqualFold(Header("Content-Transfer-Encoding"), "quoted-printable")) return raw;
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Example: "caf=C3=A9" gives "caf" and the bytes 0xC3 and 0xA9, while "long=\r\nline"
        // gives "longline". An equals sign followed by neither form is kept as it is, also at the
        // very end of the text.
        if (raw[i] != '=') {
            out += raw[i];
        } else if (raw.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;  // soft line break
        } else if (i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

struct Server::Impl {
    Options options;
    std::unique_ptr<ssl::context> tls;  // outlives the sessions that io still holds at destruction
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards commands, messages and connections. The sessions all run on the one server thread, so
    // the lock is there for the test's thread that reads these.
    mutable std::mutex mutex;
    std::vector<std::string> commands;
    std::vector<Message> messages;
    int connections = 0;

    void Record(std::string line) {
        std::lock_guard lock(mutex);
        commands.push_back(std::move(line));
    }

    awaitable<void> Accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
            {
                // The lock sits in a block of its own so that it is released before the coroutine
                // suspends again. Connections are counted here, before the session begins, so a
                // hanging one counts too.
                std::lock_guard lock(mutex);
                ++connections;
            }
            asio::co_spawn(io, Session(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> Session(tcp::socket socket) {
        if (options.hang) {
            // Hold the connection open without a word until the client gives up or the server stops.
            std::string sink;
            // The loop has no exit of its own: when the client closes, the read throws and that
            // ends the session.
            for (;;) co_await asio::async_read_until(socket, asio::dynamic_buffer(sink), '\n', use_awaitable);
        }
        std::unique_ptr<ssl::stream<tcp::socket&>> stream;
        std::string buffer;
        // text is taken by value, so it lives in the coroutine's frame until the write completes.
        // stream is looked at on each call, so the same helper switches to TLS after STARTTLS.
        auto write = [&](std::string text) -> awaitable<void> {
            if (stream)
                co_await asio::async_write(*stream, asio::buffer(text), use_awaitable);
            else
                co_await asio::async_write(socket, asio::buffer(text), use_awaitable);
        };
        auto readUntil = [&](std::string_view delimiter) -> awaitable<std::string> {
            // The read may bring in more than one line; n counts only up to the end of the first
            // delimiter, and the rest stays in buffer for the next call. With "NOOP\r\nQUIT\r\n",
            // n is 6, the chunk is "NOOP" and "QUIT\r\n" remains, so pipelined commands work.
            size_t n = stream ? co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer),
                                                                std::string(delimiter), use_awaitable)
                              : co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                                std::string(delimiter), use_awaitable);
            std::string chunk = buffer.substr(0, n - delimiter.size());
            buffer.erase(0, n);
            co_return chunk;
        };

        Message current;
        // Belongs to the connection, not to a message: it is copied into each message that follows
        // on the same connection.
        std::string auth;
        // A client that gives up closes the connection, which ends the flood with a failed write.
        for (size_t i = 0; i < options.flood_times; ++i) co_await write(options.flood);
        co_await write("220 test.invalid ESMTP ready\r\n");
        for (;;) {
            std::string line = co_await readUntil("\r\n");
            // Recorded before it is judged, so refused and unknown commands show up as well.
            // Message content does not, since the DATA branch reads it directly.
            Record(line);
            if (StartsWithNoCase(line, "EHLO")) {
                if (options.refuse_ehlo) {
                    co_await write("502 5.5.2 EHLO not supported\r\n");
                    continue;
                }
                // In a multi-line reply, "250-" announces more lines and "250 " marks the last, so
                // the HELP line has to stay at the end. STARTTLS is no longer offered once the
                // connection is encrypted.
                std::string reply = "250-test.invalid greets you\r\n";
                if (options.starttls && !stream) reply += "250-STARTTLS\r\n";
                if (options.auth) reply += "250-AUTH PLAIN LOGIN\r\n";
                if (options.eightbitmime) reply += "250-8BITMIME\r\n";
                if (options.smtputf8) reply += "250-SMTPUTF8\r\n";
                co_await write(reply + "250 HELP\r\n");
            } else if (StartsWithNoCase(line, "HELO")) {
                co_await write("250 test.invalid\r\n");
            } else if (StartsWithNoCase(line, "STARTTLS") && options.starttls && !stream) {
                co_await write("220 2.0.0 ready to start TLS\r\n");
                buffer.clear();  // nothing sent before the handshake may count afterwards
                // The stream only refers to socket, which therefore has to outlive it; as a
                // parameter of the coroutine it does. The check of options.starttls above also
                // guarantees that tls was set up by Start.
                stream = std::make_unique<ssl::stream<tcp::socket&>>(socket, *tls);
                co_await stream->async_handshake(ssl::stream_base::server, use_awaitable);
            } else if (StartsWithNoCase(line, "AUTH PLAIN") && options.auth) {
                // "AUTH PLAIN " is 11 characters long; what follows is the encoded response. It is
                // stored whatever the reply will be, so a message sent after a refusal still shows
                // the credentials that were offered.
                auth = Base64Decode(line.size() > 11 ? std::string_view(line).substr(11) : std::string_view());
                if (options.auth_reply == 235)
                    co_await write("235 2.7.0 Authentication successful\r\n");
                else if (options.auth_reply == 334)
                    co_await write("334 \r\n");
                else
                    co_await write(std::to_string(options.auth_reply) + " 5.7.8 Authentication failed\r\n");
            } else if (line == "*") {
                co_await write("501 5.7.0 Authentication cancelled\r\n");
            } else if (StartsWithNoCase(line, "MAIL FROM:<")) {
                // Each MAIL command starts a fresh message, so recipients of an earlier one do not
                // carry over.
                current = Message{};
                size_t close = line.find('>');
                current.from = line.substr(11, close == std::string::npos ? std::string::npos : close - 11);
                if (close != std::string::npos && close + 1 < line.size())
                    current.mail_parameters = line.substr(close + 1);
                co_await write("250 2.1.0 OK\r\n");
            } else if (StartsWithNoCase(line, "RCPT TO:<")) {
                size_t close = line.find('>');
                // Integer division leaves the class of the reply: 250 and 251 give 2, 550 gives 5.
                // A refused recipient is not added to the message.
                if (options.rcpt_reply / 100 == 2)
                    current.to.push_back(line.substr(9, close == std::string::npos ? std::string::npos : close - 9));
                co_await write(std::to_string(options.rcpt_reply) +
                               (options.rcpt_reply / 100 == 2 ? " 2.1.5 OK\r\n" : " 5.1.1 No such user\r\n"));
            } else if (StartsWithNoCase(line, "DATA")) {
                co_await write("354 End data with <CR><LF>.<CR><LF>\r\n");
                // The terminator is CR LF "." CR LF; with an empty message the "." line comes first.
                std::string raw;
                if (buffer.rfind(".\r\n", 0) == 0)
                    buffer.erase(0, 3);
                else
                    raw = co_await readUntil("\r\n.\r\n") + "\r\n";
                // readUntil drops the whole terminator, although its first CR LF also ends the
                // last line of the message, so that one was put back: "Hi\r\n.\r\n" is read as
                // "Hi" and kept as "Hi\r\n". raw still has the extra dots, data does not.
                current.raw = raw;
                current.data = Unstuff(raw);
                current.tls = stream != nullptr;
                current.auth = auth;
                {
                    // The message is stored before the reply goes out, so a test whose client has
                    // seen the 250 finds it in Messages().
                    std::lock_guard lock(mutex);
                    messages.push_back(current);
                }
                co_await write("250 2.0.0 queued\r\n");
            } else if (StartsWithNoCase(line, "QUIT")) {
                co_await write(std::to_string(options.quit_reply) + " 2.0.0 Bye\r\n");
                co_return;
            } else if (StartsWithNoCase(line, "RSET") || StartsWithNoCase(line, "NOOP")) {
                co_await write("250 2.0.0 OK\r\n");
            } else {
                co_await write("502 5.5.2 Command not recognised\r\n");
            }
        }
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    // The order matters: stop() makes run() return, and the join ensures that no session is still
    // running when Impl is destroyed. Coroutines suspended at that point are destroyed together
    // with io.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

errors::Result<std::unique_ptr<Server>> Server::Start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    try {
        if (impl->options.starttls) {
            impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            impl->tls->use_certificate_chain(asio::buffer(impl->options.cert_pem));
            impl->tls->use_private_key(asio::buffer(impl->options.key_pem), ssl::context::pem);
        }
        // Port 0 lets the kernel choose; Port() reads the result from the socket.
        tcp::endpoint endpoint(asio::ip::make_address(impl->options.bind_address), 0);
        impl->acceptor.open(endpoint.protocol());
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl->acceptor.bind(endpoint);
        // Listening starts before the thread does, so a client may connect as soon as Start
        // returns; the kernel queues it until Accept runs.
        impl->acceptor.listen();
    } catch (const std::exception& e) {
        return errors::Error::New(std::string("test smtp server: ") + e.what());
    }
    // Moving impl into the Server below passes on the pointer but leaves the object where it is,
    // so raw stays valid for the thread.
    Impl* raw = impl.get();
    // A session that fails (client went away, handshake refused) simply ends; the server keeps accepting.
    asio::co_spawn(raw->io, raw->Accept(), asio::detached);
    raw->thread = std::thread([raw] {
        for (;;) {
            try {
                // The pending accept keeps run() busy until stop() is called, and then the normal
                // return ends the thread. After an exception, run() may simply be called again.
                raw->io.run();
                return;
            } catch (const std::exception&) {
            }
        }
    });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> Server::Commands() const {
    // The copy is made while the lock is held, so the caller gets a snapshot that the server
    // thread no longer touches.
    std::lock_guard lock(impl_->mutex);
    return impl_->commands;
}

std::vector<Message> Server::Messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

int Server::Connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

// ---- test certificates ----

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string ToPEM(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into memory owned by the BIO, so it has to be copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string ToPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL where to look up values that depend on a certificate: "hash" is
    // computed from the subject's public key, and "keyid:always" is taken from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key with the given subject, signed by issuerKey (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 const std::vector<std::pair<int, std::string>>& extensions) {
    CertPtr cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, which is required for extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the number needs no leading zero byte when encoded and fits in 16
    // bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets are in seconds from now: valid from an hour ago, so that a peer whose clock is a
    // little behind accepts it, and for 7 days to come.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    // The public key has to be set by now, since the subject key identifier is derived from it.
    // One extension that fails makes the whole certificate null, which the callers check.
    for (const auto& [nid, value] : extensions)
        if (!AddExtension(cert.get(), issuer ? issuer : cert.get(), nid, value)) return CertPtr(nullptr, X509_free);
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return CertPtr(nullptr, X509_free);
    return cert;
}

KeyPtr ReadKey(const std::string& pem) {
    // The BIO reads straight from pem without copying it, so pem must stay unchanged until the BIO
    // is freed. Text that does not parse gives a null pointer.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    return key;
}

CertPtr ReadCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    return cert;
}

}  // namespace

errors::Result<TestCA> TestCA::Create() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return errors::Error::New("test CA: key generation failed");
    // CA:TRUE and keyCertSign are what let verifiers accept this certificate as an issuer. The
    // subject key identifier must be present for the "keyid:always" that Issue asks for.
    CertPtr cert = MakeCert(key.get(), "kelt test CA", nullptr, key.get(),
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
    if (!cert) return errors::Error::New("test CA: certificate creation failed");
    TestCA ca;
    ca.cert_pem_ = ToPEM(cert.get());
    ca.key_pem_ = ToPEM(key.get());
    return ca;
}

errors::Result<KeyPair> TestCA::Issue(const std::vector<std::string>& names) const {
    KeyPtr caKey = ReadKey(key_pem_);
    CertPtr caCert = ReadCert(cert_pem_);
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !caCert || !key) return errors::Error::New("test CA: key generation failed");
    std::string san;
    for (const auto& n : names) {
        boost::system::error_code notIP;
        asio::ip::make_address(n, notIP);
        san += (san.empty() ? "" : ",") + std::string(notIP ? "DNS:" : "IP:") + n;
    }
    CertPtr cert = MakeCert(key.get(), names.empty() ? "server" : names.front(), caCert.get(), caKey.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, san},
                             {NID_authority_key_identifier, "keyid:always"}});
    if (!cert) return errors::Error::New("test CA: certificate creation failed");
    // The server's own certificate comes first and its issuer after it, the order in which
    // use_certificate_chain expects them.
    return KeyPair{ToPEM(cert.get()) + cert_pem_, ToPEM(key.get())};
}

errors::Result<std::string> TestCA::WriteCertFile() const {
    // Together with the process id this gives each call its own file, also across test processes
    // running side by side. The file is left in place for the caller to remove.
    static std::atomic<int> counter{0};
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec) /
                ("kelt-test-ca-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".pem");
    if (ec) return errors::Error::New("test CA: " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << cert_pem_;
    // Closing before the check flushes the buffer, so a full disk is noticed here as well.
    out.close();
    if (!out) return errors::Error::New("test CA: cannot write " + path.string());
    return path.string();
}

}  // namespace testsmtp
