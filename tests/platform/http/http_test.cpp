/*
 * Drives a real server over loopback sockets and checks what clients see: routing, size and time
 * limits, message framing, connection reuse, a full connection table, logging, shutdown, periodic
 * work and the budget for request bodies. A test registers its routes, starts the server, then
 * sends either whole requests or raw bytes and reads the replies. Handlers run on the server's own
 * threads, so what they share with the test is atomic, guarded by a mutex or passed through a
 * promise. Tests about order use these to bring the server into a known state before they act.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "tests/platform/http/fixture.hpp"
#include "tests/support/capture/capture.hpp"

namespace {

using httptest::Served;
using testcapture::Capture;
using testing::HasSubstr;

// The text is captured by value, so the handler does not depend on the argument after this call
// and can answer repeated requests.
http::Handler Text(std::string text) {
    return [text](http::Ctx& ctx) { return ctx.Send(text); };
}

// One request and the reply it must get. The defaults are checked as well: a row that leaves out
// `allow` and `api_header` demands that both headers read as empty.
struct RouteCase {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
    const char* allow = "";
    bool api_header = false;  // the "/api" USE middleware ran
};

TEST(Routing, Table) {
    Served s;
    // Sets its header before passing the request on, so the header shows that the middleware ran
    // even when the reply is a 404 or a 405.
    s.app->Use("/api", [](http::Ctx& ctx) {
        ctx.SetHeader("X-Api", "1");
        return ctx.Next();
    });
    s.app->Get("/health", Text("health"));
    auto api = s.app->Group("/api");
    api.Get("/langs", Text("langs"));
    // Registered with a trailing slash but requested without one. The slash still counts in the
    // longest route path, which makes "/api/v1/deep/" 13 characters.
    api.Group("/v1").Get("/deep/", Text("deep"));
    s.app->Get("/apix", Text("apix"));
    // Registered as PATCH, DELETE, PUT, while the Allow header must read "PUT, DELETE, PATCH". The
    // two orders differ so that an Allow built in registration order would fail.
    s.app->Add("PATCH", "/items", {Text("patch")});
    s.app->Add("DELETE", "/items", {Text("delete")});
    s.app->Add("PUT", "/items", {Text("put")});
    s.app->Get("/own-head", Text("get body"));
    // Its body has 5 bytes and that of the GET route has 8, so the Content-Length of a HEAD reply
    // tells which of the two routes answered.
    s.app->Add("HEAD", "/own-head", {[](http::Ctx& ctx) {
                   ctx.SetHeader("X-Own-Head", "1");
                   return ctx.Send("12345");
               }});
    s.app->Get("/chain", {[](http::Ctx& ctx) {
                              ctx.SetHeader("X-First", "1");
                              return ctx.Next();
                          },
                          Text("second")});
    // The only handler passes the request on with nothing behind it. The path did match, yet the
    // client must get the 404 of an unknown path.
    s.app->Get("/runs-out", [](http::Ctx& ctx) { return ctx.Next(); });
    s.app->Get("/files/*", [](http::Ctx& ctx) { return ctx.Send(std::string(ctx.RoutePath())); });
    s.Start();

    const RouteCase cases[] = {
        {"exact", "GET", "/health", 200, "health"},
        {"case and trailing slash", "GET", "/HEALTH/", 200, "health"},
        {"group path", "GET", "/api/langs", 200, "langs", "", true},
        {"nested group, registered with a slash", "GET", "/Api/V1/deep", 200, "deep", "", true},
        {"prefix boundary: /apix is not under /api", "GET", "/apix", 200, "apix", "", false},
        {"USE applies to its prefix itself", "GET", "/api", 404, "{\"error\":\"Not Found\"}", "", true},
        {"other method: 405 with Allow", "POST", "/api/langs", 405, "{\"error\":\"Method Not Allowed\"}", "GET, HEAD",
         true},
        {"Allow in known-method order", "GET", "/items", 405, nullptr, "PUT, DELETE, PATCH"},
        {"route of another method", "DELETE", "/items", 200, "delete"},
        {"unknown path", "GET", "/nothing", 404, "{\"error\":\"Not Found\"}"},
        {"HEAD answered by the GET route, body dropped", "HEAD", "/health", 200, ""},
        {"HEAD route of its own", "HEAD", "/own-head", 200, ""},
        {"chain of handlers", "GET", "/chain", 200, "second"},
        {"route matched but chain ran out", "GET", "/runs-out", 404, "{\"error\":\"Not Found\"}"},
        {"wildcard route, deeper path", "GET", "/files/a/b.txt", 200, "/files/*"},
        {"wildcard route, its base", "GET", "/files", 200, "/files/*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = s.Call(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(r.Header("Allow"), c.allow);
        EXPECT_EQ(r.Header("X-Api"), c.api_header ? "1" : "");
        EXPECT_EQ(r.Header("Server"), "");
    }

    // HEAD keeps the length of the GET body; an own HEAD route is used instead of the GET one.
    auto head = s.Call("HEAD", "/health");
    EXPECT_EQ(head.Header("Content-Length"), "6");
    auto own = s.Call("HEAD", "/own-head");
    EXPECT_EQ(own.Header("X-Own-Head"), "1");
    EXPECT_EQ(own.Header("Content-Length"), "5");
    EXPECT_EQ(s.Get("/chain").Header("X-First"), "1");
    EXPECT_EQ(s.app->LongestRoutePath(), std::string("/api/v1/deep/").size());  // as registered

    // The route list: a chain is one route, USE entries are not routes, an own HEAD route is.
    std::string routes;
    for (const auto& route : s.app->Routes()) routes += route.method + " " + route.path + "\n";
    EXPECT_EQ(routes,
              "GET /health\nGET /api/langs\nGET /api/v1/deep/\nGET /apix\nPATCH /items\nDELETE /items\n"
              "PUT /items\nGET /own-head\nHEAD /own-head\nGET /chain\nGET /runs-out\nGET /files/*\n");
}

TEST(Routing, UnknownMethodAnswered501WithoutMiddleware) {
    Served s;
    std::atomic<int> middleware_runs{0};
    // Leaves two traces, a count and a header. Neither may appear for the unknown method, whose
    // 501 is plain text and not the JSON of the error handler.
    s.app->Use([&](http::Ctx& ctx) {
        ++middleware_runs;
        ctx.SetHeader("Access-Control-Allow-Origin", "*");
        return ctx.Next();
    });
    s.app->Get("/*", Text("page"));
    s.Start();
    auto r = s.Call("PROPFIND", "/anything");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "Not Implemented");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(middleware_runs.load(), 0);
    // Known methods without a route of theirs reach the middleware and get 405 from the catch-all.
    auto post = s.Call("POST", "/anything");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(middleware_runs.load(), 1);
}

TEST(Limits, OversizedHeadAndBodyAnsweredThroughErrorHandler) {
    Served s;
    std::atomic<int> handler_runs{0};
    s.app->Post("/upload", [&](http::Ctx& ctx) {
        // Counts the uploads that got past the limits. Only the body of exactly 4 MiB may, so the
        // count must be 1 at the end of the test.
        ++handler_runs;
        return ctx.Send(std::to_string(ctx.Body().size()));
    });
    s.Start();

    std::string big_head = "GET /upload HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(5000, 'a') + "\r\n\r\n";
    auto head = testhttp::Raw(s.port, big_head);
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(head->status, 431);
    EXPECT_EQ(head->body, "{\"error\":\"Request Header Fields Too Large\"}");
    EXPECT_EQ(head->Header("Content-Type"), "application/json; charset=utf-8");

    // The whole head counts, request line included, also when it is spread over many small fields.
    auto headOf = [](size_t total, size_t field_size) {
        std::string head = "GET /upload HTTP/1.1\r\nHost: x\r\n";
        // Each filler field takes field_size bytes, line end included, and the last field makes up
        // the rest. For 4096 bytes in fields of 40, the 31 bytes of the first two lines and 101
        // fields make 4071. The last field then fills 25: 8 for its name, 13 letters and 4 for the
        // line ends. New sizes must leave at least 12 bytes for it, or the subtraction wraps
        // around.
        for (int i = 0; head.size() + field_size + 2 < total; ++i) {
            std::string name = "X-F" + std::to_string(i) + ": ";
            head += name + std::string(field_size - name.size() - 2, 'a') + "\r\n";
        }
        head += "X-Last: " + std::string(total - head.size() - 12, 'z') + "\r\n\r\n";
        return head;
    };
    for (size_t field_size : {size_t{40}, size_t{1000}, size_t{3000}}) {
        auto fits = testhttp::Raw(s.port, headOf(4096, field_size));
        ASSERT_TRUE(fits.ok()) << fits.error().Message();
        // The route takes POST only, so 405 proves that the head was accepted and the request
        // routed. One byte more must give 431 instead.
        EXPECT_EQ(fits->status, 405) << "a 4096-byte head with fields of " << field_size;
        auto over = testhttp::Raw(s.port, headOf(4097, field_size));
        ASSERT_TRUE(over.ok()) << over.error().Message();
        EXPECT_EQ(over->status, 431) << "a 4097-byte head with fields of " << field_size;
    }

    auto body = s.Call("POST", "/upload", {}, std::string(5 * 1024 * 1024, 'b'));
    EXPECT_EQ(body.status, 413);
    EXPECT_EQ(body.body, "{\"error\":\"Request Entity Too Large\"}");

    // A chunked body over the limit is refused as it arrives.
    auto conn = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(conn.ok());
    std::string chunk(1024 * 1024, 'c');
    std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, exactly the chunk's length. Five of
    // them make 5 MiB, against a limit of 4 MiB.
    for (int i = 0; i < 5; ++i) request += "100000\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    (void)conn->Send(request);
    // The result of the send is ignored because the server may refuse the body and stop reading
    // before all of it is out. What counts is the reply.
    auto chunked = conn->Read();
    ASSERT_TRUE(chunked.ok()) << chunked.error().Message();
    EXPECT_EQ(chunked->status, 413);

    // Exactly at the limit is accepted.
    auto at_limit = s.Call("POST", "/upload", {}, std::string(4 * 1024 * 1024, 'b'));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, std::to_string(4 * 1024 * 1024));
    EXPECT_EQ(handler_runs.load(), 1);
}

TEST(Connections, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
    Served s;
    s.app->Get("/slow", [](http::Ctx& ctx) {
        // Holds back the first reply while the two later requests are already on their way, so
        // replies sent as soon as they were ready would come out of order.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ctx.Send("slow");
    });
    s.app->Get("/fast", Text("fast"));
    s.app->Post("/echo", [](http::Ctx& ctx) { return ctx.Send(std::string(ctx.Body())); });
    s.Start();

    auto conn = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(conn.ok());
    // All three requests go out in one send. The body of the second has to end after exactly 5
    // bytes, or the third would not be recognised.
    ASSERT_TRUE(conn->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                           "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                           "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")
                    .ok());
    for (const char* expected : {"slow", "hello", "fast"}) {
        auto r = conn->Read();
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->body, expected);
        // HTTP/1.1 connections persist by default, so a reply that keeps the connection open
        // carries no Connection header.
        EXPECT_EQ(r->Header("Connection"), "");
    }
    // The connection stays open for the next request.
    ASSERT_TRUE(conn->Send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok());
    auto last = conn->Read();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->Header("Connection"), "close");
    EXPECT_TRUE(conn->ClosedByPeer());
}

TEST(Connections, ContinueBeforeBodyAndMalformedRequests) {
    Served s;
    s.app->Post("/echo", [](http::Ctx& ctx) { return ctx.Send(std::string(ctx.Body())); });
    s.Start();

    auto conn = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(conn.ok());
    // Only the head is sent. The client holds its 4 bytes back until the interim 100 arrives, so a
    // server that first waited for the body would get no further.
    ASSERT_TRUE(conn->Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n").ok());
    auto interim = conn->Read();
    ASSERT_TRUE(interim.ok());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(conn->Send("ping").ok());
    auto final_reply = conn->Read();
    ASSERT_TRUE(final_reply.ok());
    EXPECT_EQ(final_reply->body, "ping");

    // A request the parser refuses gets 400 through the error handler, and the connection ends.
    auto bad = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(bad.ok());
    ASSERT_TRUE(bad->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n").ok());
    auto refused = bad->Read();
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "{\"error\":\"Bad Request\"}");
    EXPECT_EQ(refused->Header("Connection"), "close");
    EXPECT_TRUE(bad->ClosedByPeer());
}

// Each row sends one request, then a pipelined "GET /next" on the same connection. A request whose
// framing cannot be trusted is refused and ends the connection, so neither the request its body may
// hide ("GET /smuggled") nor the pipelined one runs.
TEST(Connections, RequestFramingAndTargets) {
    Served s;
    std::atomic<int> smuggled{0}, next{0};
    // Answers OPTIONS for any target, so "OPTIONS *" and an absolute target without a path get a
    // reply although no route matches them.
    s.app->Use([](http::Ctx& ctx) { return ctx.Method() == "OPTIONS" ? ctx.Send("options") : ctx.Next(); });
    // Shows both what the target became and what was read as the body. The absolute target with
    // "?q=1" must come back as "/echo?q=1|", and a chunked "hello" as "/echo|hello".
    auto echo = [](http::Ctx& ctx) { return ctx.Send(std::string(ctx.OriginalURL()) + "|" + std::string(ctx.Body())); };
    s.app->Get("/echo", echo);
    s.app->Post("/echo", echo);
    s.app->Get("/smuggled", [&](http::Ctx& ctx) {
        ++smuggled;
        return ctx.Send("smuggled");
    });
    s.app->Get("/next", [&](http::Ctx& ctx) {
        ++next;
        return ctx.Send("next");
    });
    s.Start();

    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // Exactly the size of the hidden request. In the row that pairs it with gzip, a server going
    // by the length alone would swallow the hidden text as a body and answer 200 instead of 400.
    const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
    const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
    auto post = [](std::string fields, std::string body = {}, std::string version = "1.1") {
        return "POST /echo HTTP/" + version + "\r\n" + fields + "\r\n" + body;
    };
    // `next_runs` is separate from the status because a request can be served and still be the
    // last on its connection, as the chunked HTTP/1.0 one is.
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;  // nullptr: not checked
        bool next_runs;
    } cases[] = {
        // Transfer-Encoding that does not end in exactly one "chunked": the body's end is unknown.
        {"coding xchunked", post("Host: x\r\nTransfer-Encoding: xchunked\r\n", hidden), 400, nullptr, false},
        {"chunked, identity", post("Host: x\r\nTransfer-Encoding: chunked, identity\r\n", hidden), 400, nullptr, false},
        {"identity", post("Host: x\r\nTransfer-Encoding: identity\r\n", hidden), 400, nullptr, false},
        {"empty coding", post("Host: x\r\nTransfer-Encoding:\r\n", hidden), 400, nullptr, false},
        {"quoted chunked", post("Host: x\r\nTransfer-Encoding: \"chunked\"\r\n", hidden), 400, nullptr, false},
        {"chunked twice", post("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", hidden), 400, nullptr, false},
        {"chunked in two fields",
         post("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hidden), 400, nullptr, false},
        {"gzip alone", post("Host: x\r\nTransfer-Encoding: gzip\r\n", hidden), 400, nullptr, false},
        {"folded onto gzip", post("Host: x\r\nTransfer-Encoding: gzip\r\n chunked\r\n", hidden), 400, nullptr, false},
        {"unknown method, bad coding",
         "PROPFIND /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + hidden, 400, nullptr, false},
        {"a coding not decoded", post("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", chunked_hello), 501, nullptr,
         false},
        // Transfer-Encoding outranks Content-Length; lengths must be one.
        {"gzip with a length", post("Host: x\r\nTransfer-Encoding: gzip\r\n" + length, hidden), 400, nullptr, false},
        {"chunked with a length", post("Host: x\r\nTransfer-Encoding: chunked\r\n" + length, chunked_hello), 400,
         nullptr, false},
        {"a length with chunked", post("Host: x\r\n" + length + "Transfer-Encoding: chunked\r\n", chunked_hello), 400,
         nullptr, false},
        {"two equal lengths", post("Host: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "hello"), 400, nullptr,
         false},
        {"a list of equal lengths", post("Host: x\r\nContent-Length: 5, 5\r\n", "hello"), 400, nullptr, false},
        {"differing lengths", post("Host: x\r\nContent-Length: 5\r\nContent-Length: 3\r\n", "hello"), 400, nullptr,
         false},
        {"chunked body", post("Host: x\r\nTransfer-Encoding: chunked\r\n", chunked_hello), 200, "/echo|hello", true},
        // HTTP/1.0 with Transfer-Encoding: served, and the last request on the connection.
        {"1.0 chunked",
         post("Host: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n", chunked_hello, "1.0"), 200,
         "/echo|hello", false},
        {"1.0 gzip", post("Connection: keep-alive\r\nTransfer-Encoding: gzip\r\n", hidden, "1.0"), 400, nullptr, false},
        // Host: exactly one for HTTP/1.1, at most one before, and a valid one.
        {"1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400, nullptr, false},
        {"1.0 without Host", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "/echo|", true},
        {"two Host fields", "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, nullptr, false},
        {"two Host fields in 1.0", "GET /echo HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400, nullptr, false},
        {"Host with a blank", "GET /echo HTTP/1.1\r\nHost: x y\r\n\r\n", 400, nullptr, false},
        {"field folded onto Host", post("Host: x\r\n Transfer-Encoding: chunked\r\n", chunked_hello), 400, nullptr,
         false},
        {"Host with user info", "GET /echo HTTP/1.1\r\nHost: u@x\r\n\r\n", 400, nullptr, false},
        {"Host with a port", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200, "/echo|", true},
        {"empty Host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 200, "/echo|", true},
        {"Host with an IPv6 address", "GET /echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, "/echo|", true},
        {"Host with an escaped name", "GET /echo HTTP/1.1\r\nHost: x%41y\r\n\r\n", 200, "/echo|", true},
        {"Host with a bad port", "GET /echo HTTP/1.1\r\nHost: x:8a\r\n\r\n", 400, nullptr, false},
        {"Host with a bad character", "GET /echo HTTP/1.1\r\nHost: x\"y\r\n\r\n", 400, nullptr, false},
        // Targets: origin form, absolute form (routed by its path and query), "*" for OPTIONS only.
        {"absolute form", "GET http://example.com/echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/echo?q=1|", true},
        {"absolute form, https, no path", "OPTIONS HTTPS://example.com HTTP/1.1\r\nHost: x\r\n\r\n", 200, "options",
         true},
        {"absolute form, other scheme", "GET ftp://example.com/echo HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr, false},
        {"absolute form, no host", "GET http:///echo HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr, false},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "options", true},
        {"GET *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr, false},
        {"relative target", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400, nullptr, false},
        {"authority form", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 400, nullptr, false},
        // Empty lines before a request line are skipped, also after a body.
        {"empty lines first", "\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "/echo|", true},
        {"empty line after a body", post("Host: x\r\nContent-Length: 5\r\n", "hello\r\n"), 200, "/echo|hello", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters run on through all rows, so each row compares with their values at its
        // start. A row that lets the next request run raises `next` for the rows after it.
        int next_before = next.load(), smuggled_before = smuggled.load();
        auto conn = testhttp::Connection::Open(s.port);
        ASSERT_TRUE(conn.ok());
        // The following request goes out in the same send, so it may already be in the server's
        // buffer when the server decides to end the connection.
        ASSERT_TRUE(conn->Send(c.request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n").ok());
        auto first = conn->Read();
        ASSERT_TRUE(first.ok()) << first.error().Message();
        EXPECT_EQ(first->status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(first->body, c.body);
        }
        if (c.next_runs) {
            auto second = conn->Read();
            ASSERT_TRUE(second.ok()) << second.error().Message();
            EXPECT_EQ(second->body, "next");
        } else {
            // A refusal has to show in three ways: the reply announces the close, no second reply
            // comes, and the handler of the next request has not run. The last would catch a
            // request that ran although its reply was lost.
            EXPECT_EQ(first->Header("Connection"), "close");
            EXPECT_FALSE(conn->Read().ok()) << "a reply after the connection should have ended";
            EXPECT_EQ(next.load(), next_before);
        }
        EXPECT_EQ(smuggled.load(), smuggled_before);
    }
}

TEST(Connections, WaitingHandlersDoNotHoldTheirLoop) {
    // Far more handlers than loop threads wait at once until all of them are in: only handlers that
    // suspend while they wait, instead of blocking their thread, can all be in at the same time.
    constexpr int kRequests = 200;
    auto config = httptest::TestConfig();
    config.io_threads = 1;
    Served s(config);
    std::mutex mutex;
    async::WaitList all_in;
    int arrived = 0;
    bool gave_up = false;
    s.app->Get("/wait", [&](http::Ctx& ctx) {
        std::unique_lock lock(mutex);
        // The last handler to arrive wakes all the others. Each checks the count again under the
        // lock after waking, so a wake-up with handlers still to come only sends it back to
        // waiting.
        if (++arrived >= kRequests) all_in.NotifyAll();
        while (arrived < kRequests && !gave_up) all_in.Wait(lock);
        // "alone" marks the run the watchdog broke off, so the test fails by comparison rather
        // than by hanging.
        return ctx.Send(gave_up ? "alone" : "together");
    });
    s.Start();
    // A loop that blocked would never let the rest in: give up after a while rather than hang.
    std::promise<void> finished;
    // Waits at most 30 seconds for the end of the test, then frees the handlers still waiting. On
    // a good run the promise is set first and the thread returns at once. It uses the test's local
    // variables and must therefore be joined before they go.
    std::thread watchdog([&, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
        std::lock_guard lock(mutex);
        gave_up = true;
        all_in.NotifyAll();
    });
    // Each request blocks its caller until the reply is in, so each gets a thread of its own; with
    // fewer threads the handlers could not all arrive.
    std::vector<std::future<testhttp::Response>> replies;
    for (int i = 0; i < kRequests; ++i)
        replies.push_back(std::async(std::launch::async, [&] { return s.Get("/wait"); }));
    for (auto& reply : replies) EXPECT_EQ(reply.get().body, "together");
    finished.set_value();
    watchdog.join();
}

TEST(Connections, LogFieldsFollowTheirRequestAcrossSuspensions) {
    // Two requests on one loop thread take turns: each suspends while the other runs. A log line written
    // after a resume, or by work handed to the blocking pool, must carry its own request's fields.
    auto config = httptest::TestConfig();
    config.io_threads = 1;
    config.request_ids = true;
    // Request fields are kept for JSON lines only.
    logging::Configure(logging::Format::JSON, logging::Level::Info);
    // The log format is shared by the whole process and must be put back even when an assertion
    // leaves the test early. It is declared before the server, so it is destroyed after it and the
    // format stays JSON while the server exists.
    struct TextAgain {
        ~TextAgain() { logging::Configure(logging::Format::Text, logging::Level::Info); }
    } text_again;
    Served s(config);
    // Reads the request id from the log fields in force where it is called. "none" in a reply
    // means that the fields were lost at that point.
    auto current = [] {
        const boost::json::object* fields = logging::RequestScope::Current();
        const auto* id = fields ? fields->if_contains("request_id") : nullptr;
        return id && id->is_string() ? std::string(id->as_string()) : std::string("none");
    };
    std::mutex mutex;
    async::WaitList changed;
    int step = 0;
    std::promise<void> firstWaits;
    // The caller holds the lock. The step is checked again after each wake-up, and a wait that
    // fails after 30 seconds ends the function, so a lost wake-up cannot hang the test.
    auto waitFor = [&](std::unique_lock<std::mutex>& lock, int wanted) {
        while (step < wanted) {
            if (!changed.WaitFor(lock, std::chrono::seconds(30))) return;
        }
    };
    // The two handlers take turns by `step`. This one waits for 1, which "/second" sets on entry
    // before waiting for 2. This one then reads its id twice more, on the loop and in the blocking
    // pool, and sets 2. Each has therefore been suspended while the other ran, and its reply lists
    // the id seen at each point.
    s.app->Get("/first", [&](http::Ctx& ctx) {
        std::string seen = current();
        std::unique_lock lock(mutex);
        firstWaits.set_value();
        waitFor(lock, 1);  // the second request is in and waits in its turn
        seen += "," + current();
        // Released before the handler suspends. There is one loop thread, and a handler that
        // blocked it on this mutex would keep the holder from ever being resumed.
        lock.unlock();
        seen += "," + async::Blocking(current);
        lock.lock();
        step = 2;
        changed.NotifyAll();
        return ctx.Send(seen);
    });
    s.app->Get("/second", [&](http::Ctx& ctx) {
        std::string seen = current();
        std::unique_lock lock(mutex);
        step = 1;
        changed.NotifyAll();
        waitFor(lock, 2);
        seen += "," + current();
        return ctx.Send(seen);
    });
    s.Start();
    auto first = std::async(std::launch::async, [&] { return s.Get("/first", {{"X-Request-ID", "first"}}); });
    // The second request may go out only once the first handler is in. Otherwise `step` could
    // already be 1 when the first one looks, and it would go on without suspending.
    firstWaits.get_future().wait();
    auto second = s.Get("/second", {{"X-Request-ID", "second"}});
    EXPECT_EQ(first.get().body, "first,first,first");
    EXPECT_EQ(second.body, "second,second");
}

// Uses about `depth` KiB of the connection's stack and throws from the deepest call.
int Descend(int depth) {
    // Volatile, so that the store is kept and each call really takes its kibibyte of stack.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) throw std::runtime_error("deep");
    // The addition after the call keeps it from being the last act of the function, so the calls
    // cannot be folded into a loop that uses one frame.
    return Descend(depth - 1) + frame[0];
}

TEST(Connections, DeepCallsAndExceptionsOnAConnectionsStack) {
    Served s;
    s.app->Get("/deep", [](http::Ctx& ctx) {
        try {
            // Makes 129 nested calls, for depths 128 down to 0. The exception is thrown in the
            // last and has to unwind through them all to the catch below, on the stack the handler
            // runs on.
            Descend(128);
        } catch (const std::runtime_error& e) {
            // Suspending and resuming after the unwinding leaves the stack as it was.
            async::Blocking([] {});
            return ctx.Send(e.what());
        }
        return ctx.Send("no exception");
    });
    s.Start();
    // Three rounds, so that damage left behind by one request has a chance to show in the next.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Get("/deep").body, "deep");
}

TEST(Connections, RequestsHeldByASilentDependencyLeaveOthersServed) {
    // More requests than any thread pool would run at once wait for a dependency that does not answer.
    constexpr size_t kHeld = 4200;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Client and server share this process, so each held connection takes a descriptor at both
    // ends: 2 * 4200 and 1024 to spare make 9424.
    if (limit.rlim_max < 2 * kHeld + 1024) GTEST_SKIP() << "the descriptor limit is too low for this test";
    auto config = httptest::TestConfig();
    Served s(config);
    std::mutex mutex;
    std::vector<std::function<void()>> held;  // the silent dependency: it keeps every caller's resume
    s.app->Get("/held", [&](http::Ctx& ctx) {
        // The handler stays suspended until somebody calls the function it hands over here.
        // Storing it without calling it is what makes the dependency silent.
        async::Await([&](std::function<void()> resume) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(resume));
        });
        return ctx.Send("answered");
    });
    s.app->Get("/health", Text("ok"));
    s.Start();
    std::vector<testhttp::Connection> connections;
    connections.reserve(kHeld);
    for (size_t i = 0; i < kHeld; ++i) {
        auto connection = testhttp::Connection::Open(s.port);
        ASSERT_TRUE(connection.ok()) << connection.error().Message();
        ASSERT_TRUE(connection->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n").ok());
        connections.push_back(std::move(*connection));
    }
    // Polls for up to a minute, 6000 times 10 ms, until every handler has handed over its resume.
    // The assertion after the loop tells success from running out of time.
    for (int i = 0; i < 6000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (held.size() == kHeld) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(held.size(), kHeld);
    }
    // A new connection has to be accepted and answered while all 4200 handlers are still waiting.
    auto health = s.Get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    std::vector<std::function<void()>> resumes;
    {
        // The list is taken out under the lock and the resumes are called after it is released, so
        // nothing they set off can run into a mutex that the test still holds.
        std::lock_guard lock(mutex);
        resumes.swap(held);
    }
    for (auto& resume : resumes) resume();
    for (auto& connection : connections) {
        auto reply = connection.Read();
        ASSERT_TRUE(reply.ok()) << reply.error().Message();
        EXPECT_EQ(reply->body, "answered");
    }
}

// What arrives on fd until the peer closes (or timeout_ms passes without a byte); `closed` tells which.
std::string ReadUntilClosed(int fd, int timeout_ms, bool& closed) {
    std::string got;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Both a timeout, which is 0, and an error of poll end the reading with `closed` false.
        // The timeout starts anew with each wait, so it limits the silence between bytes and not
        // the whole read.
        if (::poll(&p, 1, timeout_ms) <= 0) {
            closed = false;
            return got;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // A reset counts as a close just as an orderly end does: a server that closes a socket
            // with unread bytes in it may cause one.
            closed = n == 0 || errno == ECONNRESET;
            return got;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
}

struct LimitCase {
    const char* name;
    // A pointer to the member lets each row choose which limit of the configuration it puts to the
    // test.
    std::chrono::milliseconds http::AppConfig::*limit;  // nullptr: no limit set
    const char* sent;                                   // after the reply to a first request, when `answered`
    bool answered;
    bool closes;
    bool timeout_reply = false;  // a 408 with "Connection: close" comes before the close
};

TEST(TimeLimits, AConnectionPastItsLimitIsClosedWithA408OnlyForAnUnfinishedHead) {
    // What separates the two limits is whether a request has begun. Silence and bare empty lines
    // fall under the idle limit, and a first part of a head under the read limit. A body that
    // stops short falls under the read limit too, but is closed without a 408.
    const LimitCase cases[] = {
        {"new connection that sends nothing", &http::AppConfig::idle_timeout, "", false, true},
        {"kept alive after a reply", &http::AppConfig::idle_timeout, "", true, true},
        {"empty lines only", &http::AppConfig::idle_timeout, "\r\n\r\n", false, true},
        {"head that never ends", &http::AppConfig::read_timeout, "GET /x HTTP/1.1\r\nHost: x\r\nX-Slow: ", false, true,
         true},
        {"head that never ends, after a reply", &http::AppConfig::read_timeout, "GET /x HTTP/1.1\r\nHo", true, true,
         true},
        {"body shorter than its length", &http::AppConfig::read_timeout,
         "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false, true},
        {"no limits: an idle connection stays", nullptr, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = httptest::TestConfig();
        // Sets only the limit under test, to 300 ms; the others keep the values of the test
        // configuration. `c.limit` binds first, so this reads as config.*(c.limit).
        if (c.limit) config.*c.limit = std::chrono::milliseconds(300);
        Served s(config);
        s.app->Get("/x", Text("x"));
        s.app->Post("/x", Text("x"));
        s.Start();
        auto connection = testhttp::Connection::Open(s.port);
        ASSERT_TRUE(connection.ok());
        if (c.answered) {
            ASSERT_TRUE(connection->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").ok());
            auto reply = connection->Read();
            ASSERT_TRUE(reply.ok());
            EXPECT_EQ(reply->body, "x");
        }
        if (*c.sent) {
            ASSERT_TRUE(connection->Send(c.sent).ok());
        }
        bool closed = false;
        // A connection that must be closed gets 10 seconds, far above the 300 ms limit, so a slow
        // machine does not fail the test. One that must stay open is watched for a single second,
        // since that whole time is spent waiting.
        std::string got = ReadUntilClosed(connection->fd(), c.closes ? 10000 : 1000, closed);
        if (c.timeout_reply) {
            EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
            EXPECT_THAT(got, testing::HasSubstr("\r\nConnection: close\r\n"));
        } else {
            // These connections must end, or stay open, without a single byte from the server
            // beyond the reply already read.
            EXPECT_EQ(got, "");
        }
        EXPECT_EQ(closed, c.closes);
    }
}

TEST(TimeLimits, AReplyTheClientDoesNotTakeIsAbandoned) {
    // 64 MiB, meant to be far more than the socket buffers between the two ends take in, so that
    // the server cannot finish sending while the client does not read.
    constexpr size_t kBody = 64 << 20;
    auto config = httptest::TestConfig();
    config.write_timeout = std::chrono::milliseconds(300);
    Served s(config);
    s.app->Get("/big", [](http::Ctx& ctx) { return ctx.Send(std::string(kBody, 'b')); });
    s.Start();
    auto connection = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(connection.ok());
    // A small receive buffer makes the transfer stall early.
    int small = 4096;
    ::setsockopt(connection->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(connection->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n").ok());
    // Long past the limit, the client starts to read: the server has given up on the reply by then.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bool closed = false;
    std::string got = ReadUntilClosed(connection->fd(), 10000, closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), kBody);
    // The status line went out before the reply stalled, so the status stays 200. The client can
    // tell that the reply was abandoned only by the close and the missing bytes.
    EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// A server with a small connection table that counts the idle connections it closes to make room.
class FullTable {
  public:
    // Does not start the server, so that a test can add routes of its own first.
    FullTable(size_t cap, size_t loops) : s(Config(cap, loops, closed)) { s.app->Get("/x", Text("x")); }
    // Given bytes are sent at once. Part of a head or body puts a request under way on the
    // connection; without any bytes it stays silent, and so counts as idle.
    testhttp::Connection Open(std::string_view bytes = {}) {
        auto connection = testhttp::Connection::Open(s.port);
        EXPECT_TRUE(connection.ok());
        if (!bytes.empty()) {
            EXPECT_TRUE(connection->Send(bytes).ok());
        }
        return std::move(*connection);
    }
    // Whether the connection still serves a request; false once the server has closed it.
    static bool Serves(testhttp::Connection& connection) {
        // Asking changes the answer to later questions: a connection that serves the request here
        // has just been used, and moves to the end of the order in which idle ones are closed.
        if (!connection.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").ok()) return false;
        auto reply = connection.Read();
        return reply.ok() && reply->body == "x";
    }
    // Sends the missing part of a request begun earlier and checks its reply. `rest` is empty when
    // the request was complete and only its handler was holding it up.
    static void Completes(testhttp::Connection& connection, std::string_view rest, std::string_view body) {
        ASSERT_TRUE(connection.Send(rest).ok());
        auto reply = connection.Read();
        ASSERT_TRUE(reply.ok()) << reply.error().Message();
        EXPECT_EQ(reply->body, body);
    }

    // Declared before the server because members are built in order and destroyed in reverse: the
    // configuration takes a reference to the counter, and the callback may use it as long as the
    // server exists.
    std::atomic<size_t> closed{0};
    Served s;

  private:
    static http::AppConfig Config(size_t cap, size_t loops, std::atomic<size_t>& closed) {
        auto config = httptest::TestConfig();
        config.max_connections = cap;
        config.io_threads = loops;
        config.on_idle_closed = [&closed] { ++closed; };
        return config;
    }
};

// On one loop, where the order of events is certain: each new client takes the place of the connection that
// has waited longest for a request (a silent new one, kept-alive ones, then new clients themselves), and
// connections with a request under way are left alone.
TEST(Connections, AFullTableClosesTheLongestIdleForEachNewClient) {
    // Three of the 8 places go to requests under way and 5 to idle connections. The 8 new clients
    // therefore close the 5 idle ones first and then the 3 oldest among themselves.
    constexpr size_t kCap = 8, kFresh = 8;
    FullTable t(kCap, 1);
    std::mutex mutex;
    std::function<void()> held;  // the resume of the handler under way
    // Routes have to be in place before the server starts, which is why the class leaves starting
    // to the test.
    t.s.app->Post("/echo", [](http::Ctx& ctx) { return ctx.Send(std::string(ctx.Body())); });
    t.s.app->Get("/held", [&](http::Ctx& ctx) {
        async::Await([&](std::function<void()> resume) {
            std::lock_guard lock(mutex);
            held = std::move(resume);
        });
        return ctx.Send("held");
    });
    t.s.Start();

    std::vector<testhttp::Connection> idle;
    idle.push_back(t.Open());  // accepted before the requests below are served
    testhttp::Connection head = t.Open("GET /x HTTP/1.1\r\nHo");
    testhttp::Connection body = t.Open("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    testhttp::Connection handler = t.Open("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    while (idle.size() + 3 < kCap) {
        idle.push_back(t.Open());
        ASSERT_TRUE(FullTable::Serves(idle.back()));
    }
    // Waits up to 30 seconds for the handler to hand over its resume, so that this request is
    // surely under way before the table overflows.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (held) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<testhttp::Connection> fresh;
    for (size_t i = 0; i < kFresh; ++i) {
        fresh.push_back(t.Open());
        // Serving a request proves that the new client was accepted, and fixes its place in the
        // idle order before the next one arrives.
        ASSERT_TRUE(FullTable::Serves(fresh.back())) << "new client " << i;
    }
    EXPECT_EQ(t.closed.load(), kFresh);
    for (size_t i = 0; i < idle.size(); ++i) EXPECT_FALSE(FullTable::Serves(idle[i])) << "idle " << i;
    // With 5 idle connections this is 8 - 5 = 3, so the new clients 0 to 2 must be closed and 3 to
    // 7 must still serve.
    const size_t replaced = kFresh - idle.size();
    for (size_t i = 0; i < kFresh; ++i) EXPECT_EQ(FullTable::Serves(fresh[i]), i >= replaced) << "new client " << i;

    // The three requests under way all finish: the rest of the head completes "Host: x", the body
    // gets its last 5 bytes, and the handler is resumed.
    FullTable::Completes(head, "st: x\r\n\r\n", "x");
    FullTable::Completes(body, "67890", "1234567890");
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex);
        resume = std::move(held);
    }
    ASSERT_TRUE(resume);
    resume();
    FullTable::Completes(handler, "", "held");
}

// On several loops the longest-idle connection is often on another loop than the new client: that loop
// closes it and serves the new client in its place.
TEST(Connections, AFullTableMakesRoomAcrossLoops) {
    constexpr size_t kCap = 16, kFresh = 24;
    FullTable t(kCap, 4);
    t.s.Start();
    testhttp::Connection head = t.Open("GET /x HTTP/1.1\r\nHo");
    std::vector<testhttp::Connection> others;
    // Fills the 15 places that the unfinished head leaves. Each connection is served before the
    // next opens, so it is surely in the table.
    while (others.size() + 1 < kCap) {
        others.push_back(t.Open());
        ASSERT_TRUE(FullTable::Serves(others.back()));
    }
    for (size_t i = 0; i < kFresh; ++i) {
        others.push_back(t.Open());
        ASSERT_TRUE(FullTable::Serves(others.back())) << "new client " << i;
    }
    // One close for each new client: the table was full when the first of them came and stays full
    // after each.
    EXPECT_EQ(t.closed.load(), kFresh);
    size_t open = 0;
    for (auto& connection : others) open += FullTable::Serves(connection) ? 1 : 0;
    // Of 15 + 24 = 39 connections, 24 were closed and 15 are left, the sixteenth place being that
    // of the unfinished head. Only the number is checked here, not which connections are left.
    EXPECT_EQ(open, kCap - 1);
    FullTable::Completes(head, "st: x\r\n\r\n", "x");
}

// With room in the table but no descriptor left, the longest-idle connection gives its descriptor up for
// the client waiting to be accepted.
TEST(Connections, OutOfDescriptorsTheLongestIdleGivesItsUp) {
    // 64 places for a handful of connections, so the table never fills and a close can only come
    // from the lack of descriptors.
    FullTable t(64, 1);
    t.s.Start();
    // Once before the descriptors run out, every step the server takes then (the first run of a step makes
    // the sanitizers check types, which needs descriptors too): a connection that ends, idle ones.
    EXPECT_EQ(t.s.Get("/x").body, "x");
    std::vector<testhttp::Connection> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(t.Open());
        ASSERT_TRUE(FullTable::Serves(idle.back()));
    }
    // Address, request and reply buffer are set up in advance, because nothing that might need a
    // descriptor should run while there are none to spare.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(t.s.port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string_view request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    char reply[64];
    ssize_t got = -1;

    // This process may open exactly one descriptor more: the new client's socket. Only system calls run
    // here until the limit is back.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(highest, 0);
    rlimit low = saved;
    // A new descriptor gets the lowest free number, and the limit bounds the number itself. If
    // `highest` is 20, a limit of 21 allows 0 to 20, and those below were taken when it was
    // opened.
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filling{highest};
    // Reserved before the loop, so that adding to the vector allocates nothing there. The capacity
    // also bounds the loop.
    filling.reserve(1024);
    for (int fd; filling.size() < filling.capacity() && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filling.push_back(fd);
    ::close(filling.back());
    filling.pop_back();
    // Takes the one descriptor that was just given back. The server's end of this connection needs
    // another, which it can only get by closing an idle connection.
    int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh >= 0 && ::connect(fresh, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
        ::send(fresh, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd readable{fresh, POLLIN, 0};
        if (::poll(&readable, 1, 10000) == 1) got = ::recv(fresh, reply, sizeof reply, 0);
    }
    // Descriptors and limit are restored before the outcome is checked. A failed assertion returns
    // at once and would otherwise leave the rest of the process without descriptors.
    for (int fd : filling) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (fresh >= 0) ::close(fresh);

    ASSERT_GT(got, 0) << "the new client was turned away";
    EXPECT_THAT(std::string(reply, static_cast<size_t>(got)), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // Exactly one is given up, the one that has waited longest; the second oldest still serves.
    EXPECT_EQ(t.closed.load(), 1u);
    EXPECT_FALSE(FullTable::Serves(idle[0]));
    EXPECT_TRUE(FullTable::Serves(idle[1]));
}

TEST(Connections, AFullTableOfRequestsUnderWayTurnsNewClientsAway) {
    // There is a single place, so one unfinished request is enough to leave nothing that could be
    // closed for a new client.
    FullTable t(1, 2);
    t.s.Start();
    auto first = t.Open("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(first.Read().ok());  // the first connection is now surely counted
    // Half a head makes the connection busy again. Were it idle, it would be closed for the second
    // client instead of the second being turned away.
    ASSERT_TRUE(first.Send("GET /x HTTP/1.1\r\nHo").ok());
    auto second = t.Open();
    EXPECT_TRUE(second.ClosedByPeer());
    FullTable::Completes(first, "st: x\r\n\r\n", "x");
    // The counter is for idle connections closed to make room. Turning a new client away does not
    // raise it.
    EXPECT_EQ(t.closed.load(), 0u);
}

TEST(Connections, PortTakenByAnotherListenerIsAnError) {
    Served first;
    first.Start();
    // Used without the helper, whose Start treats a failure to listen as a failed test.
    http::App second(httptest::TestConfig());
    auto taken = second.Listen("127.0.0.1", first.port);
    ASSERT_FALSE(taken.ok());
    EXPECT_THAT(taken.error().Message(), HasSubstr("listen tcp4 127.0.0.1:" + std::to_string(first.port)));
    // An application that never got to listen must still shut down without an error.
    EXPECT_TRUE(second.Shutdown(std::chrono::milliseconds(100)).ok());
}

TEST(Ctx, RequestAccessors) {
    Served s;
    s.app->Post("/form", [](http::Ctx& ctx) -> errors::Status {
        auto form = ctx.Form();
        if (!form) return http::NewError(400, form.error().Message());
        std::string out;
        for (const auto& [k, v] : *form) out += k + "=" + v + ";";
        return ctx.Send(out);
    });
    s.app->Get("/query", [](http::Ctx& ctx) {
        // Puts the values side by side with bars between them. QueryValue tells a parameter that
        // is present but empty, such as "c=", from one that is missing, which Query alone would
        // not show.
        return ctx.Send(ctx.Query("a") + "|" + ctx.Query("b") + "|" + (ctx.QueryValue("c") ? "c" : "-") + "|" +
                        ctx.Cookie("lang_id") + "|" + std::string(ctx.IP()));
    });
    s.app->Get("/lines", [](http::Ctx& ctx) {
        std::string out;
        // The two header lines have to arrive as two values, in order and with the comma inside
        // the first untouched. Each is followed by a semicolon, so a joined or split value would
        // show.
        for (std::string_view v : ctx.HeaderValues("x-forwarded-for")) out += std::string(v) + ";";
        return ctx.Send(out);
    });
    s.app->Get("/redirect", [](http::Ctx& ctx) { return ctx.Redirect("/to"); });
    s.Start();

    auto q = s.Get("/query?a=x+y%21&c=&b=%zz", {{"Cookie", "other=1; lang_id=2"}});
    // "x+y%21" decodes to "x y!", while "%zz" is not a valid escape and comes through as it was
    // sent.
    EXPECT_EQ(q.body, "x y!|%zz|c|2|127.0.0.1");
    auto lines =
        s.Get("/lines", {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}, {"Other", "x"}, {"X-Forwarded-For", "3.3.3.3"}});
    EXPECT_EQ(lines.body, "1.1.1.1, 2.2.2.2;3.3.3.3;");
    EXPECT_EQ(s.Get("/lines").body, "");

    // The unusual capitals and the charset parameter show that the media type is matched
    // regardless of case and of what follows it.
    auto urlencoded = s.Call("POST", "/form", {{"Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8"}},
                             "name=J+D%C3%A9&x=1");
    EXPECT_EQ(urlencoded.body, "name=J Dé;x=1;");
    std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue one\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
        "file body\r\n--XyZ--\r\n";
    auto form = s.Call("POST", "/form", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, multipart);
    // The part with a file name is left out; only the plain field is listed.
    EXPECT_EQ(form.body, "name=value one;");
    // A body of another type is an error of Form, which the handler turns into a 400, rather than
    // an empty form.
    auto json = s.Call("POST", "/form", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(json.status, 400);

    auto redirect = s.Get("/redirect");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.Header("Location"), "/to");
    EXPECT_EQ(redirect.body, "");
}

// The application's chain: crash recovery, request log, a header-setting middleware, routes.
class LoggedApp : public testing::Test {
  protected:
    void SetUp() override {
        // The order matters. An exception passes through the log middleware before Recover,
        // registered first and so outermost, turns it into an error. That is why a crash leaves no
        // log line. The header set further in is already on the reply and stays.
        s.app->Use(http::Recover());
        s.app->Use(http::RequestLog(*s.app));
        s.app->Use([](http::Ctx& ctx) {
            ctx.SetHeader("Access-Control-Allow-Origin", "*");
            return ctx.Next();
        });
        s.app->Get("/ok", Text("fine"));
        s.app->Get("/throws", [](http::Ctx&) -> errors::Status { throw std::runtime_error("boom"); });
        // Throws something not derived from std::exception. There is no message to take from it,
        // so the reply reads "unknown error".
        s.app->Get("/throws-other", [](http::Ctx&) -> errors::Status { throw 42; });
        s.app->Get("/teapot", [](http::Ctx&) -> errors::Status { return http::NewError(418, "short and stout"); });
        // The longest path here, and so the one that sets the width of the path column in the log.
        // A longer route would change the padding that the layout tests expect.
        s.app->Get("/a-rather-long-route-path-here", Text("long"));
        // The raw escape character in the message is there for the log to make visible, while the
        // reply carries it as JSON.
        s.app->Get("/refused", [](http::Ctx&) -> errors::Status { return http::NewError(400, "bad \x1b[2J value"); });
        s.Start();
    }
    Served s;
};

TEST_F(LoggedApp, CrashBecomes500WithHeadersKeptAndNoLogLine) {
    Capture capture(STDOUT_FILENO);
    auto crashed = s.Get("/throws");
    EXPECT_EQ(crashed.status, 500);
    EXPECT_EQ(crashed.body, "{\"error\":\"boom\"}");
    EXPECT_EQ(crashed.Header("Access-Control-Allow-Origin"), "*");
    auto other = s.Get("/throws-other");
    EXPECT_EQ(other.body, "{\"error\":\"unknown error\"}");
    // Shows that the server goes on serving after both crashes, and puts a line into the log.
    // Without one, the absence of "/throws" could just mean an empty capture.
    auto next = s.Get("/ok");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "fine");
    std::string log = capture.Finish();
    // Covers both crashing routes, since "/throws-other" begins with the same text.
    EXPECT_THAT(log, testing::Not(HasSubstr("/throws")));
    EXPECT_THAT(log, HasSubstr("/ok"));
}

TEST_F(LoggedApp, LogLineLayout) {
    std::string log;
    testhttp::Response teapot;
    {
        Capture capture(STDOUT_FILENO);
        (void)s.Get("/ok");
        teapot = s.Get("/teapot");
        log = capture.Finish();
    }
    EXPECT_EQ(teapot.status, 418);
    EXPECT_EQ(teapot.body, "{\"error\":\"short and stout\"}");
    // W is the longest route path: "/a-rather-long-route-path-here" (30 characters).
    std::string pad_ok(30 - 3, ' '), pad_teapot(30 - 7, ' ');
    std::smatch ok, tea;
    std::regex ok_line(
        "(\\d\\d:\\d\\d:\\d\\d) \\| 200 \\|( +[0-9.]+(ns|µs|ms|s)) \\|       127\\.0\\.0\\.1 \\| GET     \\| /ok" +
        pad_ok + " \n");
    std::regex teapot_line("\\| 418 \\|( +[0-9.]+(ns|µs|ms|s)) \\|       127\\.0\\.0\\.1 \\| GET     \\| /teapot" +
                           pad_teapot + "  \\| short and stout\n");
    ASSERT_TRUE(std::regex_search(log, ok, ok_line)) << log;
    ASSERT_TRUE(std::regex_search(log, tea, teapot_line)) << log;
    // A path of characters two columns wide is padded to the same column: "/中文" takes five.
    std::string wide_log;
    {
        Capture capture(STDOUT_FILENO);
        auto wide =
            testhttp::Raw(s.port, "GET /\xE4\xB8\xAD\xE6\x96\x87 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The path goes out as raw UTF-8: 7 bytes in 3 characters that fill 5 columns. The
        // expected padding of 25 blanks is right only if columns are counted, not bytes or
        // characters.
        ASSERT_TRUE(wide.ok()) << wide.error().Message();
        EXPECT_EQ(wide->status, 404);
        wide_log = capture.Finish();
    }
    EXPECT_THAT(wide_log,
                HasSubstr("| GET     | /\xE4\xB8\xAD\xE6\x96\x87" + std::string(30 - 5, ' ') + "  | Not Found\n"))
        << wide_log;
    // The duration is right-aligned in 13 characters ("µ" is one character, two bytes).
    for (std::string field : {ok[2].str(), tea[1].str()}) {
        // Counts characters by leaving out UTF-8 continuation bytes, whose top two bits are 10.
        // "µ" is C2 B5, so only its first byte counts.
        size_t characters = std::count_if(field.begin(), field.end(), [](char c) { return (c & 0xC0) != 0x80; });
        EXPECT_EQ(characters, 14u) << field;  // the blank after "|" and 13
    }
}

// A path or an error text with control characters, or a path far longer than any route, shows them escaped and cut.
TEST_F(LoggedApp, PathsAndErrorsFromOutsideAreEscapedAndCut) {
    // 300 bytes with the slash. The log keeps the first 256, which are the slash and 255 letters,
    // and then states the full length.
    const std::string longPath = "/" + std::string(299, 'p');
    std::string log;
    {
        Capture capture(STDOUT_FILENO);
        for (const std::string& path : {std::string("/\xC2\x9B"
                                                    "2J"),
                                        std::string("/\x9b"), longPath}) {
            auto r = testhttp::Raw(s.port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(r.ok()) << r.error().Message();
            EXPECT_EQ(r->status, 404);
        }
        EXPECT_EQ(s.Get("/refused").body, "{\"error\":\"bad \\u001b[2J value\"}") << "the reply is unchanged";
        log = capture.Finish();
    }
    EXPECT_THAT(log, HasSubstr("| GET     | /\\u009b2J" + std::string(30 - 9, ' ') + "  | Not Found\n"));
    EXPECT_THAT(log, HasSubstr("| GET     | /\\x9b" + std::string(30 - 5, ' ') + "  | Not Found\n"));
    // A path that was cut is already wider than the column, so no padding follows it.
    EXPECT_THAT(log, HasSubstr("| GET     | /" + std::string(255, 'p') + "... (300 bytes)  | Not Found\n"));
    EXPECT_THAT(log, HasSubstr("| GET     | /refused" + std::string(30 - 8, ' ') + "  | bad \\x1b[2J value\n"));
    EXPECT_EQ(log.find_first_of("\x1b\x9b"), std::string::npos) << log;
}

TEST(SendFile, MissingFileIs404WithItsName) {
    Served s;
    s.app->Get("/icon", [](http::Ctx& ctx) { return ctx.SendFile("no/such/icon.ico"); });
    s.Start();
    auto r = s.Get("/icon");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"sendfile: file no/such/icon.ico not found\"}");
}

TEST(Shutdown, RequestInProgressCompletes) {
    Served s;
    std::promise<void> started;
    s.app->Get("/slow", [&](http::Ctx& ctx) {
        // A promise can be set only once, so this handler may run for one request. The request
        // sent after the shutdown must fail before it gets here.
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ctx.Send("done");
    });
    s.Start();
    // An idle keep-alive connection does not hold the shutdown up.
    auto idle = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(idle.ok());
    auto reply = std::async(std::launch::async, [&] { return s.Get("/slow"); });
    // The shutdown must begin while the handler runs; begun earlier, it could close the listener
    // before the request got in.
    started.get_future().wait();
    auto status = s.app->Shutdown(std::chrono::seconds(5));
    EXPECT_TRUE(status.ok()) << status.error().Message();
    auto r = reply.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    EXPECT_TRUE(idle->ClosedByPeer());
    EXPECT_FALSE(testhttp::Request(s.port, "GET", "/slow").ok());  // the listener is closed
}

TEST(Shutdown, StuckRequestExceedsTheLimit) {
    Served s;
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    s.app->Get("/stuck", [&](http::Ctx& ctx) {
        started.set_value();
        // Blocks the loop's thread instead of suspending, and holds on until the test sets the
        // promise, so the request cannot end within the limit.
        released.wait();
        return ctx.Send("late");
    });
    s.Start();
    auto reply = std::async(std::launch::async, [&] { return s.Get("/stuck"); });
    started.get_future().wait();
    auto status = s.app->Shutdown(std::chrono::milliseconds(300));
    ASSERT_FALSE(status.ok());
    // Shutdown returns its error after 300 ms although the handler is still running.
    EXPECT_EQ(status.error().Message(), "context deadline exceeded");
    release.set_value();
    // Running into the limit does not cut the request off: once released, it still delivers its
    // reply.
    EXPECT_EQ(reply.get().body, "late");
}

TEST(Every, RunsOnALoopUntilShutdownWhichWaitsForTheRunInProgress) {
    auto config = httptest::TestConfig();
    config.io_threads = 1;
    Served s(config);
    std::atomic<int> runs{0};
    std::atomic<int> off_coroutine{0};
    std::atomic<bool> in_run{false};
    // One registered before Listen, one after: both run.
    s.app->Every(std::chrono::milliseconds(5), [&] {
        if (!async::OnCoroutine()) ++off_coroutine;
        // Stays true across the suspension, so the test can tell from outside whether a run has
        // begun and not ended.
        in_run = true;
        ++runs;
        async::Sleep(std::chrono::milliseconds(50));  // suspends; the loop serves meanwhile
        in_run = false;
    });
    s.app->Get("/ping", [](http::Ctx& ctx) { return ctx.Send("pong"); });
    s.Start();
    std::atomic<int> later_runs{0};
    s.app->Every(std::chrono::milliseconds(5), [&] { ++later_runs; });
    // Waits up to 10 seconds for three runs of each, which also shows that the task registered
    // after the start is picked up.
    for (int i = 0; i < 1000 && (runs < 3 || later_runs < 3); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(runs, 3);
    EXPECT_GE(later_runs, 3);
    EXPECT_EQ(off_coroutine, 0);
    EXPECT_EQ(s.Get("/ping").body, "pong");

    // Waits for a run to be in its sleep, so that the shutdown has one to wait for. If it returned
    // early, `in_run` would still be true.
    for (int i = 0; i < 1000 && !in_run; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto status = s.app->Shutdown(std::chrono::seconds(5));
    EXPECT_TRUE(status.ok()) << status.error().Message();
    EXPECT_FALSE(in_run);
    int after = runs, later_after = later_runs;
    // 100 ms would be room for 20 periods, so a timer left running would show in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs, after);
    EXPECT_EQ(later_runs, later_after);
}

}  // namespace

namespace {

// Polls `done` until it holds, for at most `limit`; whether it came to hold.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit. The steady clock keeps changes of the system time out of the wait.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the server has written anything to the connection yet.
bool Answered(int fd) {
    // With a timeout of zero this looks without waiting. A connection closed by the server is
    // readable as well and would count as answered.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

TEST(Bodies, BodiesBeyondTheBudgetWaitForRoomAndTheServerServesOnMeanwhile) {
    // Three bodies of 300000 bytes fit into the budget of 1000000; a fourth would make 1200000. So
    // 3 of the 8 clients are let in and 5 have to wait.
    constexpr size_t kBudget = 1000000, kBody = 300000, kHeld = 3, kClients = 8;
    auto config = httptest::TestConfig();
    config.body_budget = kBudget;
    Served s(config);
    s.app->Post("/upload", [](http::Ctx& ctx) { return ctx.Send(std::to_string(ctx.Body().size())); });
    s.app->Get("/health", Text("ok"));
    s.Start();
    // Returns a function, and each call of that function gives the figures of that moment.
    auto budget = s.app->BodyBudget();

    // Each client sends all of its body but the last byte, then withholds that until told to go on; the sends
    // of those that wait for room stall in their sockets meanwhile.
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<std::future<std::string>> clients;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    for (size_t i = 0; i < kClients; ++i) {
        // The shared future is copied into each client, as all of them wait for the same signal,
        // each on its own thread.
        clients.push_back(std::async(std::launch::async, [&, going]() -> std::string {
            auto connection = testhttp::Connection::Open(s.port);
            if (!connection) return "no connection";
            if (!connection->Send(head + std::string(kBody - 1, 'b'))) return "send failed";
            going.wait();
            if (!connection->Send("b")) return "send failed";
            auto reply = connection->Read();
            return reply ? reply->body : "no reply";
        }));
    }
    // No assertion ends the test before the clients are let go: their threads must end.
    EXPECT_TRUE(Eventually([&] {
        auto stats = budget();
        // The three bodies count with their full 300000 bytes although the last byte of each has
        // not been sent, so room is taken for the announced length and not for what has arrived.
        return stats.held == kHeld * kBody && stats.waits == kClients - kHeld;
    })) << "held "
        << budget().held << ", waits " << budget().waits;
    EXPECT_EQ(s.Get("/health").body, "ok");
    go.set_value();
    for (auto& client : clients) EXPECT_EQ(client.get(), std::to_string(kBody));
    auto stats = budget();
    EXPECT_EQ(stats.limit, kBudget);
    // Also covers the time after the signal, when waiting bodies moved into the room of finished
    // ones: at no point were more than three let in.
    EXPECT_EQ(stats.peak, kHeld * kBody);
    EXPECT_EQ(stats.held, 0u) << "every request gave its room back";

    // A body larger than the whole budget is read once nothing else is.
    auto large = s.Call("POST", "/upload", {}, std::string(2 * kBudget, 'l'));
    EXPECT_EQ(large.body, std::to_string(2 * kBudget));
    EXPECT_EQ(budget().held, 0u);
}

TEST(Bodies, ABodyWaitingForRoomIsClosedAtItsReadTimeLimit) {
    // The room of a body is held until its request ends: a handler that does not end holds it.
    auto config = httptest::TestConfig();
    // Room for one body of 800 bytes but not for two, so the second has to wait for as long as the
    // first is held.
    config.body_budget = 1000;
    config.read_timeout = std::chrono::milliseconds(300);
    Served s(config);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    s.app->Post("/hold", [&](http::Ctx& ctx) {
        // Waiting on a condition variable blocks its thread, so it is handed to the blocking pool.
        // On the loop it would stop the other connections there as well.
        async::Blocking([&] {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
        return ctx.Send("held");
    });
    s.Start();
    auto held = std::async(std::launch::async, [&] { return s.Call("POST", "/hold", {}, std::string(800, 'h')); });
    {
        std::unique_lock lock(mutex);
        // The first body must already hold its room, or the second could take it and nothing would
        // wait.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    auto waiting = testhttp::Connection::Open(s.port);
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(
        waiting->Send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'w')).ok());
    // The second body was sent in full, so what runs out here is the wait for room. The first
    // request is under the same limit but has been read, and its slow handler does not count
    // against it.
    EXPECT_TRUE(waiting->ClosedByPeer(30000));
    EXPECT_EQ(s.app->BodyBudget()().waits, 1u);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    EXPECT_EQ(held.get().body, "held");
}

TEST(Bodies, FormFieldsAndPartsAreBounded) {
    auto config = httptest::TestConfig();
    config.max_form_fields = 5;
    Served s(config);
    s.app->Post("/form", [](http::Ctx& ctx) -> errors::Status {
        auto form = ctx.Form();
        if (!form) return http::NewError(400, form.error().Message());
        return ctx.Send(std::to_string(form->size()));
    });
    s.Start();
    // With a file name the part is a file. The number in the field name keeps the parts distinct.
    auto part = [](int i, bool file) {
        return "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"" +
               (file ? "; filename=\"f.txt\"" : "") + "\r\n\r\nv\r\n";
    };
    auto parts = [&](int n, int files) {
        std::string body;
        // The first `files` parts are files. Five parts with two files give 3 form fields, yet all
        // five count towards the limit, so six parts are refused although only 4 are fields.
        for (int i = 0; i < n; ++i) body += part(i, i < files);
        return body + "--b--\r\n";
    };
    // Fields are counted by their separators: "a=1&&&&&" has five, which makes six fields, five of
    // them empty. A body whose escapes are malformed is held to the same count.
    struct Case {
        const char* name;
        const char* type;
        std::string body;
        std::string reply;  // the field count, or the error's text
    } cases[] = {
        {"five fields", "application/x-www-form-urlencoded", "a=1&b=2&c&d=&e=5", "5"},
        {"six fields", "application/x-www-form-urlencoded", "a=1&b=2&c&d=&e=5&f=6", "form: too many fields"},
        {"empty fields count", "application/x-www-form-urlencoded", "a=1&&&&&", "form: too many fields"},
        {"six of a text the URL grammar refuses", "application/x-www-form-urlencoded", "a=%zz&b&c&d&e&f",
         "form: too many fields"},
        {"a large body of separators", "application/x-www-form-urlencoded", std::string(200000, '&'),
         "form: too many fields"},
        {"five parts", "multipart/form-data; boundary=b", parts(5, 2), "3"},
        {"six parts, files included", "multipart/form-data; boundary=b", parts(6, 2), "multipart: too many parts"},
    };
    for (const auto& c : cases) {
        auto reply = s.Call("POST", "/form", {{"Content-Type", c.type}}, c.body);
        // The handler replies with a bare number and an error arrives as JSON, so both are brought
        // down to one text that the table can compare.
        std::string got =
            reply.status == 200 ? reply.body : boost::json::parse(reply.body).at("error").as_string().c_str();
        EXPECT_EQ(got, c.reply) << c.name;
    }
}

TEST(Bodies, LargeFormsAreParsedOffTheLoop) {
    // With every thread of the CPU pool held, large forms wait for it, while the only loop serves on.
    auto config = httptest::TestConfig();
    config.io_threads = 1;
    Served s(config);
    std::mutex mutex;
    std::condition_variable changed;
    size_t holding = 0;
    bool released = false;
    std::atomic<int> parsing{0};
    s.app->Get("/hold", [&](http::Ctx& ctx) {
        // Each of these requests occupies one thread of the pool until released, and as many are
        // sent as the pool has threads. What is handed to the pool afterwards has to queue.
        async::Blocking([&] {
            std::unique_lock lock(mutex);
            ++holding;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
        return ctx.Send("held");
    });
    s.app->Post("/form", [&](http::Ctx& ctx) -> errors::Status {
        // Counted before the form is parsed, so the number tells how many handlers have begun, not
        // how many forms are done.
        ++parsing;
        auto form = ctx.Form();
        if (!form) return http::NewError(400, form.error().Message());
        // Three letters are enough to show that the right value was parsed, and they keep the
        // reply small.
        return ctx.Send(form->begin()->second.substr(0, 3));
    });
    s.app->Get("/health", Text("ok"));
    s.Start();
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    std::vector<std::future<testhttp::Response>> holds;
    for (size_t i = 0; i < async::CpuPool().size(); ++i)
        holds.push_back(std::async(std::launch::async, [&] { return s.Get("/hold"); }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding == holds.size(); }));
    }

    // The two characters of "a=" bring the body just over the size named by the constant.
    std::string body = "a=" + std::string(http::kOffLoopBodySize, 'x');
    std::string request =
        "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<testhttp::Connection> forms;
    for (int i = 0; i < 4; ++i) {
        auto connection = testhttp::Connection::Open(s.port);
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(connection->Send(request).ok());
        forms.push_back(std::move(*connection));
    }
    // Parsed on the loop, each form would be answered before the next one's handler began.
    ASSERT_TRUE(Eventually([&] { return parsing == 4; }));
    auto health = s.Get("/health");
    EXPECT_EQ(health.body, "ok");
    // The handlers have all begun and the loop has just served "/health", so a form that needed no
    // pool thread would have had its chance to answer.
    for (auto& form : forms) EXPECT_FALSE(Answered(form.fd())) << "a large form is parsed on the CPU pool";
    // Lets the held requests end and so frees the pool. Only now can the queued forms be parsed
    // and answered.
    release();
    for (auto& form : forms) {
        auto reply = form.Read();
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->body, "xxx");
    }
    for (auto& hold : holds) EXPECT_EQ(hold.get().body, "held");
}
