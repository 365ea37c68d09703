/*
 * Runs the SMTP client against a scripted server on loopback addresses and checks both what the
 * caller gets back and what the server saw. A test describes the server's behavior in Options,
 * starts it, calls SendMail, then compares the command verbs, the recorded messages or the exact
 * error text. The order of verbs shows how far a session got before it stopped, which matters most
 * where credentials or mail must not be sent. The TLS tests share one test CA and one certificate,
 * made once for the suite. DotStuff is also tested on its own.
 */
#include "platform/smtp/smtp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/smtp_server/smtp_server.hpp"

namespace {

using testsmtp::Options;
using testsmtp::Server;

// The last field is the host the credentials are meant for. Tests that dial another name copy this
// value and set the host to match, so that a failure comes from the condition under test.
const smtp::PlainAuth kAuth{"", "mailer", "s3cret", "localhost"};
// There is no line break at the end, so the server records this text plus the CRLF that the client
// adds.
const std::string kMessage = "From: a <a@example.com>\r\nSubject: hi\r\n\r\n<p>hello</p>";

// Applies an edit to default Options and returns them, so a table row can describe its server in a
// single expression.
template <typename Edit>
Options With(Edit edit) {
    Options options;
    edit(options);
    return options;
}

// A test CA trusted through SSL_CERT_FILE, and a certificate of it for the loopback names.
class SmtpTest : public ::testing::Test {
  protected:
    // The assertions return early on failure, which leaves the later pointers null.
    static void SetUpTestSuite() {
        auto ca = testsmtp::TestCA::Create();
        ASSERT_TRUE(ca.ok()) << ca.error().Message();
        ca_ = new testsmtp::TestCA(*ca);
        auto file = ca_->WriteCertFile();
        ASSERT_TRUE(file.ok()) << file.error().Message();
        cert_file_ = *file;
        // The variable holds for the whole process and must be set before a test opens a TLS
        // connection, as it is what makes the client accept certificates of this CA.
        setenv("SSL_CERT_FILE", file->c_str(), 1);
        auto pair = ca_->Issue({"localhost", "127.0.0.1"});
        ASSERT_TRUE(pair.ok()) << pair.error().Message();
        localhost_ = new testsmtp::KeyPair(*pair);
    }
    // Also works after a setup that stopped halfway, since deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        std::remove(cert_file_.c_str());
        delete ca_;
        delete localhost_;
    }

    // Reports a failed start and returns null. It uses EXPECT because ASSERT needs a function that
    // returns void.
    static std::unique_ptr<Server> StartServer(Options options) {
        auto server = Server::Start(std::move(options));
        EXPECT_TRUE(server.ok()) << server.error().Message();
        return server.ok() ? std::move(*server) : nullptr;
    }

    // The caller picks the certificate, so the same options serve both the matching and the
    // refused ones.
    static Options WithTLS(const testsmtp::KeyPair& pair) {
        Options options;
        options.starttls = true;
        options.cert_pem = pair.cert_pem;
        options.key_pem = pair.key_pem;
        return options;
    }

    // The command verbs the server saw ("AUTH PLAIN xyz" -> "AUTH PLAIN", "MAIL FROM:<x>" -> "MAIL").
    static std::vector<std::string> Verbs(const Server& server) {
        std::vector<std::string> verbs;
        for (const auto& line : server.Commands()) {
            // The search starts at 5, just past "AUTH ", so it finds the space after the
            // mechanism: in "AUTH PLAIN xyz" that is position 10, which leaves "AUTH PLAIN".
            // Without a further space the whole line is kept. The credentials never enter the
            // compared list.
            if (line.rfind("AUTH ", 0) == 0)
                verbs.push_back(line.substr(0, line.find(' ', 5)));
            else
                verbs.push_back(line.substr(0, line.find_first_of(" :")));
        }
        return verbs;
    }

    static inline testsmtp::TestCA* ca_ = nullptr;
    static inline testsmtp::KeyPair* localhost_ = nullptr;
    static inline std::string cert_file_;
};

TEST_F(SmtpTest, StartTLSThenAuthThenMessage) {
    auto server = StartServer(WithTLS(*localhost_));
    auto sent = smtp::SendMail("localhost", server->Port(), &kAuth, "from@example.com", {"to@example.com"}, kMessage);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();

    // The second EHLO is needed because what the server offered before encryption no longer counts
    // once TLS is up. AUTH may come only after it.
    EXPECT_EQ(Verbs(*server),
              (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH PLAIN", "MAIL", "RCPT", "DATA", "QUIT"}));
    auto commands = server->Commands();
    EXPECT_EQ(commands[0], "EHLO localhost");
    EXPECT_EQ(commands[4], "MAIL FROM:<from@example.com>");
    EXPECT_EQ(commands[5], "RCPT TO:<to@example.com>");
    auto messages = server->Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].tls);
    // The length is given because the text starts with a NUL byte, at which a plain C string would
    // end. An empty identity, "mailer" and "s3cret" with two NULs make 14 bytes.
    EXPECT_EQ(messages[0].auth, std::string("\0mailer\0s3cret", 14));
    EXPECT_EQ(messages[0].data, kMessage + "\r\n");
    // This server offers neither 8BITMIME nor SMTPUTF8, so MAIL FROM carries no parameters.
    EXPECT_EQ(messages[0].mail_parameters, "");
}

TEST_F(SmtpTest, CertificateMustMatchTheHostAndATrustedRoot) {
    auto other = ca_->Issue({"mail.other.invalid"});
    ASSERT_TRUE(other.ok());
    // The names in this certificate are right, but its CA is not the one in the trusted file, so
    // only the issuer can make it fail.
    auto stranger = testsmtp::TestCA::Create();
    ASSERT_TRUE(stranger.ok());
    auto untrusted = stranger->Issue({"localhost", "127.0.0.1"});
    ASSERT_TRUE(untrusted.ok());

    struct Case {
        const char* name;
        testsmtp::KeyPair pair;
        std::string host;
    } cases[] = {
        {"another name", *other, "localhost"},
        {"untrusted issuer", *untrusted, "localhost"},
        {"address not in the certificate", *other, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = StartServer(WithTLS(c.pair));
        smtp::PlainAuth auth = kAuth;
        auth.host = c.host;
        auto sent = smtp::SendMail(c.host, server->Port(), &auth, "from@example.com", {"to@example.com"}, kMessage);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().Message().rfind("tls: failed to verify certificate", 0), 0u) << sent.error().Message();
        // The session ends at the handshake: without a second EHLO or an AUTH, the credentials
        // never reach a server that failed verification.
        EXPECT_EQ(Verbs(*server), (std::vector<std::string>{"EHLO", "STARTTLS"}));
        EXPECT_TRUE(server->Messages().empty());
    }

    // The matching certificate works by IP address too.
    auto server = StartServer(WithTLS(*localhost_));
    smtp::PlainAuth auth = kAuth;
    auth.host = "127.0.0.1";
    auto sent = smtp::SendMail("127.0.0.1", server->Port(), &auth, "from@example.com", {"to@example.com"}, kMessage);
    EXPECT_TRUE(sent.ok()) << sent.error().Message();
}

TEST_F(SmtpTest, HeloFallbackSkipsTLSAndAuth) {
    Options options = WithTLS(*localhost_);
    // Extensions are announced in the EHLO reply. A client that falls back to HELO learns of none,
    // so it sends the message unencrypted and without logging in, even though the server has a
    // certificate and the caller passed credentials.
    options.refuse_ehlo = true;
    auto server = StartServer(options);
    auto sent = smtp::SendMail("localhost", server->Port(), &kAuth, "from@example.com", {"to@example.com"}, kMessage);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    EXPECT_EQ(Verbs(*server), (std::vector<std::string>{"EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"}));
    EXPECT_EQ(server->Commands()[1], "HELO localhost");
    ASSERT_EQ(server->Messages().size(), 1u);
    EXPECT_FALSE(server->Messages()[0].tls);
}

TEST_F(SmtpTest, RefusedBeforeAnyMailIsSent) {
    struct Case {
        const char* name;
        Options options;
        std::string host;
        std::string error;
        std::vector<std::string> verbs;
    } cases[] = {
        {"no AUTH offered",
         With([](Options& o) { o.auth = false; }),
         "localhost",
         "smtp: server doesn't support AUTH",
         {"EHLO"}},
        {"plain text to a host that is not loopback",
         With([](Options& o) { o.bind_address = "127.0.0.2"; }),
         "127.0.0.2",
         "unencrypted connection",
         {"EHLO", "QUIT"}},
        {"challenge",
         With([](Options& o) { o.auth_reply = 334; }),
         "localhost",
         "unexpected server challenge",
         {"EHLO", "AUTH PLAIN", "*", "QUIT"}},
        {"credentials refused",
         With([](Options& o) { o.auth_reply = 535; }),
         "localhost",
         "535 5.7.8 Authentication failed",
         {"EHLO", "AUTH PLAIN", "*", "QUIT"}},
        {"recipient refused",
         With([](Options& o) { o.rcpt_reply = 550; }),
         "localhost",
         "550 5.1.1 No such user",
         {"EHLO", "AUTH PLAIN", "MAIL", "RCPT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = StartServer(c.options);
        smtp::PlainAuth auth = kAuth;
        auth.host = c.host;
        auto sent = smtp::SendMail(c.host, server->Port(), &auth, "from@example.com", {"to@example.com"}, kMessage);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().Message(), c.error);
        EXPECT_EQ(Verbs(*server), c.verbs);
        EXPECT_TRUE(server->Messages().empty());
    }
}

TEST_F(SmtpTest, PlainTextAuthToTheLoopbackNames) {
    // For these three hosts the client accepts a login without TLS.
    for (std::string host : {"localhost", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto server = StartServer(With([&](Options& o) {
            // The IPv6 name needs a listener on ::1; the other two are served on the IPv4 loopback
            // address.
            o.bind_address = host == "::1" ? "::1" : "127.0.0.1";
            o.eightbitmime = true;
            o.smtputf8 = true;
        }));
        smtp::PlainAuth auth = kAuth;
        auth.host = host;
        auto sent = smtp::SendMail(host, server->Port(), &auth, "from@example.com", {"to@example.com"}, kMessage);
        ASSERT_TRUE(sent.ok()) << sent.error().Message();
        ASSERT_EQ(server->Messages().size(), 1u);
        EXPECT_EQ(server->Messages()[0].auth, std::string("\0mailer\0s3cret", 14));
        // Both extensions are offered here, so both parameters appear, in this order and with the
        // leading space that separates them from the address.
        EXPECT_EQ(server->Messages()[0].mail_parameters, " BODY=8BITMIME SMTPUTF8");
    }
}

TEST_F(SmtpTest, LineBreakInAnAddressIsRefusedBeforeConnecting) {
    auto server = StartServer(Options{});
    // The rows cover a CRLF that would smuggle in a second command, a lone LF, and a lone CR at
    // the very end, in the sender as well as the recipient.
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"from@example.com\r\nRCPT TO:<x@example.com>", "to@example.com"},
             {"from@example.com", "to@example.com\nDATA"},
             {"from@example.com", "to@example.com\r"}}) {
        auto sent = smtp::SendMail("localhost", server->Port(), &kAuth, from, {to}, kMessage);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().Message(), "smtp: A line must not contain CR or LF");
    }
    // Zero connections in total shows that the addresses are checked before dialing.
    EXPECT_EQ(server->Connections(), 0);
}

// Only a plain addr-spec goes into MAIL FROM:<…> or RCPT TO:<…>: nothing may close the brackets or add an
// address. What a valid mailbox may hold otherwise passes unchanged.
TEST_F(SmtpTest, AddressMustBeAPlainAddrSpec) {
    auto server = StartServer(Options{});
    // Some rows need care. The NUL row passes its length, 15, because the text would otherwise end
    // after "to". An empty sender is accepted, as SMTP uses it for bounces, while an empty
    // recipient is not. The last row has both a bracket and a line break, and the line break error
    // wins.
    struct Case {
        std::string from, to;
        std::string error;  // empty: sent
    } cases[] = {
        {"from@example.com", "a.b+tag@sub.example.com", ""},
        {"no-reply.mailer@mail.example.com", "o'neil_x-y=z@example.com", ""},
        {"from@example.com", "zażółć@przykład.pl", ""},
        {"from@example.com", "e@x.y>,<victim@evil.test", "smtp: invalid recipient address"},
        {"from@example.com", "<to@example.com>", "smtp: invalid recipient address"},
        {"from@example.com", "to@example.com,other@example.com", "smtp: invalid recipient address"},
        {"from@example.com", "to @example.com", "smtp: invalid recipient address"},
        {"from@example.com", "to\t@example.com", "smtp: invalid recipient address"},
        {"from@example.com", std::string("to\0@example.com", 15), "smtp: invalid recipient address"},
        {"from@example.com", "to\x7f@example.com", "smtp: invalid recipient address"},
        {"from@example.com", "to.example.com", "smtp: invalid recipient address"},
        {"from@example.com", "@example.com", "smtp: invalid recipient address"},
        {"from@example.com", "to@", "smtp: invalid recipient address"},
        {"from@example.com", "to@x@example.com", "smtp: invalid recipient address"},
        {"from@example.com", "", "smtp: invalid recipient address"},
        {"from@example.com> SIZE=1", "to@example.com", "smtp: invalid sender address"},
        {"", "to@example.com", ""},
        {"from", "to@example.com", "smtp: invalid sender address"},
        {"from@example.com>\r\nRCPT TO:<x@example.com", "to@example.com", "smtp: A line must not contain CR or LF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        // Taken anew for each row, since the rows share one server and those that are sent raise
        // the count.
        const int connections = server->Connections();
        auto sent = smtp::SendMail("localhost", server->Port(), &kAuth, c.from, {c.to}, kMessage);
        if (c.error.empty()) {
            ASSERT_TRUE(sent.ok()) << sent.error().Message();
            ASSERT_FALSE(server->Messages().empty());
            // The newest message is the one to look at, as the server keeps those of earlier rows.
            EXPECT_EQ(server->Messages().back().from, c.from);
            EXPECT_EQ(server->Messages().back().to, std::vector<std::string>{c.to});
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().Message(), c.error);
            EXPECT_EQ(server->Connections(), connections) << "connected for a refused address";
        }
    }
}

// A relay may stretch a reply line past the 512 octets of the standard or send many lines, within bounds;
// beyond them the send fails at once instead of buffering whatever the relay sends.
TEST_F(SmtpTest, RepliesAreBoundedInLengthAndLines) {
    // The limits include everything on the line: "220-" plus 4090 characters plus CRLF is 4096
    // octets, and one more is too many. The flood comes on top of the server's own greeting line,
    // so 99 continuation lines make a reply of 100. The 64 MiB row repeats a block of 65536 octets
    // 1024 times without a line break. The last row would send ten million lines, each marked with
    // a dash as not the final one.
    struct Case {
        const char* name;
        std::string flood;
        size_t times;
        std::string error;  // empty: sent
    } cases[] = {
        {"a line of 4096 octets", "220-" + std::string(4090, 'x') + "\r\n", 1, ""},
        {"a line of 4097 octets", "220-" + std::string(4091, 'x') + "\r\n", 1,
         "smtp: reply line longer than 4096 octets"},
        {"a line of 64 MiB", "220 " + std::string(65532, 'x'), 1024, "smtp: reply line longer than 4096 octets"},
        {"a reply of 100 lines", "220-more\r\n", 99, ""},
        {"a reply of 101 lines", "220-more\r\n", 100, "smtp: reply has more than 100 lines"},
        {"continuation lines without end",
         [] {
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += "220-more\r\n";
             return lines;
         }(),
         10000, "smtp: reply has more than 100 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = StartServer(With([&](Options& o) {
            o.flood = c.flood;
            o.flood_times = c.times;
        }));
        auto sent =
            smtp::SendMail("localhost", server->Port(), &kAuth, "from@example.com", {"to@example.com"}, kMessage);
        if (c.error.empty()) {
            ASSERT_TRUE(sent.ok()) << sent.error().Message();
            EXPECT_EQ(server->Messages().size(), 1u);
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().Message(), c.error);
            // The flood hits the greeting, so the client must give up before its first EHLO.
            EXPECT_TRUE(server->Commands().empty());
        }
    }
}

TEST_F(SmtpTest, LinesStartingWithADotArriveIntact) {
    auto server = StartServer(Options{});
    // Mixes CRLF with a bare LF and leaves the last line open, so line ending repair and dot
    // doubling are tested together.
    std::string message = "Subject: dots\r\n\r\n.\r\n.hidden\n..two\r\nlast";
    auto sent = smtp::SendMail("localhost", server->Port(), &kAuth, "from@example.com", {"to@example.com"}, message);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    ASSERT_EQ(server->Messages().size(), 1u);
    // On the wire each leading dot is doubled, so the line holding a single dot cannot be taken
    // for the end of the message.
    EXPECT_EQ(server->Messages()[0].raw, "Subject: dots\r\n\r\n..\r\n..hidden\r\n...two\r\nlast\r\n");
    // With the doubling undone the lines are the sender's own, except that every line now ends in
    // CRLF.
    EXPECT_EQ(server->Messages()[0].data, "Subject: dots\r\n\r\n.\r\n.hidden\r\n..two\r\nlast\r\n");
}

TEST_F(SmtpTest, ServerThatNeverAnswersFailsWhenItGoesAway) {
    auto server = StartServer(With([](Options& o) { o.hang = true; }));
    // Kept in a local variable because the client thread may still use it while the server is
    // being destroyed.
    uint16_t port = server->Port();
    // Written by the client thread and read only after join, so it needs no lock.
    errors::Status result = errors::Ok();
    std::thread client(
        [&] { result = smtp::SendMail("localhost", port, &kAuth, "a@example.com", {"b@example.com"}, "x"); });
    while (server->Connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Must not happen before the server has counted the connection, or the client could fail while
    // dialing instead of with the EOF expected below.
    server.reset();  // closes the silent connection
    client.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "EOF");
}

TEST(DotStuff, Transparency) {
    // The output always ends in CRLF, a dot and CRLF, and an unfinished last line is completed
    // first: "a", "a\n" and "a\r" all give the same result. In the last row the CR that is not
    // followed by LF stays as it is, and the dot is doubled because it follows a real line end.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\r\n.\r\n"},           {"a", "a\r\n.\r\n"},
        {"a\r\n", "a\r\n.\r\n"},     {"a\n", "a\r\n.\r\n"},
        {"a\r", "a\r\n.\r\n"},       {".a\n.\r\nb", "..a\r\n..\r\nb\r\n.\r\n"},
        {"a.b\r\n", "a.b\r\n.\r\n"}, {"a\r\r\n.b", "a\r\r\n..b\r\n.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(smtp::DotStuff(c.in), c.out) << c.in;
}

TEST(SendMail, ConnectionFailureIsReported) {
    // A port that was just free: nothing listens there.
    uint16_t port;
    {
        // The server lives only inside this block. Leaving it closes the listener, while the port
        // number survives outside.
        auto server = Server::Start(Options{});
        ASSERT_TRUE(server.ok());
        port = (*server)->Port();
    }
    auto sent = smtp::SendMail("127.0.0.1", port, nullptr, "from@example.com", {"to@example.com"}, "x");
    ASSERT_FALSE(sent.ok());
    // Only the start is compared, because the rest of the message is the reason for the failed
    // connection and can differ between systems.
    EXPECT_EQ(sent.error().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << sent.error().Message();
}

}  // namespace
