#pragma once
// An App served on a loopback port for the duration of a test, and a capture of standard output.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "platform/http/http.hpp"
#include "tests/support/http_client/http_client.hpp"

namespace httptest {

// The JSON error reply the application uses: the error's status (else 500) and {"error": message}.
inline errors::Status JsonErrorHandler(http::Ctx& ctx, const errors::Error& error) {
    ctx.Status(error.Code().value_or(500));
    return ctx.JSON(boost::json::object{{"error", error.Message()}});
}

inline http::AppConfig TestConfig() {
    http::AppConfig config;
    config.error_handler = JsonErrorHandler;
    config.io_threads = 2;
    return config;
}

class Served {
  public:
    explicit Served(http::AppConfig config = TestConfig()) : app(std::make_unique<http::App>(std::move(config))) {}
    // Call after the routes are registered.
    void Start() {
        auto port_or = app->Listen("127.0.0.1", 0);
        ASSERT_TRUE(port_or.ok()) << port_or.error().Message();
        port = *port_or;
    }
    testhttp::Response Get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Call("GET", target, std::move(headers));
    }
    testhttp::Response Call(std::string_view method, std::string_view target,
                            std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
        auto response = testhttp::Request(port, method, target, std::move(headers), body);
        EXPECT_TRUE(response.ok()) << method << " " << target << ": " << (response ? "" : response.error().Message());
        return response ? *response : testhttp::Response{};
    }

    std::unique_ptr<http::App> app;
    uint16_t port = 0;
};

}  // namespace httptest
