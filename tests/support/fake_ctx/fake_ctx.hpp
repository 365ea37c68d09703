/*
 * Keeps a request and its reply as plain public members behind the http::Ctx interface. A test
 * sets the upper group of members before the call, the code under test reads them through the
 * overrides, and the test then inspects the lower group. No call order is enforced, and a later
 * write to the status or the body replaces the earlier one.
 */
#pragma once
// An http::Ctx without a connection, for unit tests of code that reads the request, stores per-request
// values and writes a reply. Next() runs the handler given as next (success when none).

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace testctx {

// A fresh object is a GET of "/" with no headers, cookies or form, and its reply starts at status
// 200 with an empty body.
class FakeCtx : public http::Ctx {
  public:
    std::string method = "GET";
    std::string path = "/";
    // std::less<> lets find() take a string_view directly, without building a string for the
    // lookup.
    std::map<std::string, std::string, std::less<>> query;
    std::map<std::string, std::string, std::less<>> cookies;
    std::map<std::string, std::string, std::less<>> headers;  // lower-case names
    std::string body;
    std::optional<http::FormValues> form;  // what Form() gives; an error when unset
    http::Handler next;                    // what Next() runs

    // Values are type-erased, so a reader has to any_cast to exactly the type that was stored.
    std::map<std::string, std::any, std::less<>> locals;
    int status = 200;
    // A list of pairs rather than a map, so that repeated names and their order survive.
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::string responseBody;
    int nextCalls = 0;

    std::string_view Method() const override { return method; }
    std::string_view Path() const override { return path; }
    // The query map is not joined on: with path "/a" and x=1 in query this still gives "/a".
    std::string_view OriginalURL() const override { return path; }
    std::string_view RoutePath() const override { return path; }
    std::optional<std::string> QueryValue(std::string_view key) const override;
    std::string Cookie(std::string_view name) const override;
    std::string_view Header(std::string_view name) const override;
    std::string_view Body() const override { return body; }
    errors::Result<http::FormValues> Form() const override;
    std::string_view IP() const override { return "127.0.0.1"; }

    void SetLocal(std::string key, std::any value) override { locals[std::move(key)] = std::move(value); }
    const std::any* Local(std::string_view key) const override;

    Ctx& Status(int s) override {
        status = s;
        // Returning the object itself allows chains such as Status(404).Send(text).
        return *this;
    }
    int ResponseStatus() const override { return status; }
    void SetHeader(std::string_view name, std::string_view value) override;
    void AddHeader(std::string_view name, std::string_view value) override;
    void RemoveHeader(std::string_view name) override;
    std::string ResponseHeader(std::string_view name) const override;
    const std::string& ResponseBody() const override { return responseBody; }
    errors::Status Send(std::string b) override;
    errors::Status JSON(const boost::json::value& value) override;
    errors::Status Redirect(std::string_view location, int s = 302) override;
    errors::Status SendFile(std::string_view path) override;
    void ResetResponse() override;
    errors::Status Next() override;
    http::App& Application() override;
};

}  // namespace testctx
