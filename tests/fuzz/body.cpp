// Request bodies as the sign-in endpoints decode them (JSON, URL-encoded and multipart forms), through the
// framework's own request context. The input's first line is the Content-Type, the rest the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/delivery/web/api/public/auth.hpp"
#include "platform/http/http.hpp"
#include "platform/http/internal.hpp"

namespace {

const std::vector<std::string_view> kKeys = {"email", "password", "token", "refresh_token"};

// Built on the first call and shared by all later inputs, so route setup is paid once. The pointer
// is never deleted, so no destructor runs at exit.
http::App& TheApp() {
    static http::App* app = [] {
        auto* a = new http::App();
        a->Post("/body", [](http::Ctx& c) -> errors::Status {
            auto fields = publicapi::DecodeBody(c, kKeys);
            // A body that fails to decode is a normal outcome; only a key outside kKeys aborts.
            if (!fields) return fields.error();
            for (const auto& [key, value] : *fields) {
                bool listed = false;
                for (std::string_view k : kKeys) listed = listed || k == key;
                if (!listed) std::abort();
            }
            c.Status(204);
            return {};
        });
        return a;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    http::internal::Request request;
    request.method = "POST";
    // Must match the route registered in TheApp, or the handler is not reached.
    request.target = request.path = "/body";
    request.ip = "127.0.0.1";
    // Only the first newline splits: "a/b\n\nx" gives type "a/b" and body "\nx". A leading newline
    // gives an empty Content-Type, while input without one sends no such header.
    if (newline != std::string_view::npos) {
        request.headers.emplace_back("Content-Type", std::string(input.substr(0, newline)));
        request.body = std::string(input.substr(newline + 1));
    } else {
        request.body = std::string(input);
    }
    // Computed after both branches have set the body, so the length matches it; empty input gives
    // "0".
    request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    http::internal::Dispatch(TheApp(), std::move(request));
    return 0;
}
