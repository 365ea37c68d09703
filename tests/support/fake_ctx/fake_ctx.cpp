/*
 * Looks up request values in the fake's public maps and writes the reply into its public members,
 * so a test fills the one side, runs the code under test and checks the other. A lookup that finds
 * nothing gives an empty or null value, except Form(), which gives an error. The reply's headers
 * live in one ordered list shared by the methods that set, add, remove and find them.
 */
#include "tests/support/fake_ctx/fake_ctx.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/json.hpp>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace testctx {

std::optional<std::string> FakeCtx::QueryValue(std::string_view key) const {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::string FakeCtx::Cookie(std::string_view name) const {
    auto it = cookies.find(name);
    return it == cookies.end() ? std::string() : it->second;
}

std::string_view FakeCtx::Header(std::string_view name) const {
    // Only the name asked for is lowered, so an entry stored under "Content-Type" is not found;
    // store it as "content-type".
    auto it = headers.find(text::AsciiLower(name));
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

errors::Result<http::FormValues> FakeCtx::Form() const {
    if (!form) return errors::Error::New("no form in a fake request");
    return *form;
}

const std::any* FakeCtx::Local(std::string_view key) const {
    auto it = locals.find(key);
    // The pointer leads into the map: setting the same key again changes the value it points to.
    return it == locals.end() ? nullptr : &it->second;
}

void FakeCtx::SetHeader(std::string_view name, std::string_view value) {
    // Removing first leaves a single entry for the name, placed at the end of the list. AddHeader
    // alone keeps repeats, as several Set-Cookie lines need.
    RemoveHeader(name);
    AddHeader(name, value);
}

void FakeCtx::AddHeader(std::string_view name, std::string_view value) {
    responseHeaders.emplace_back(std::string(name), std::string(value));
}

void FakeCtx::RemoveHeader(std::string_view name) {
    std::erase_if(responseHeaders, [&](const auto& h) { return text::EqualFold(h.first, name); });
}

std::string FakeCtx::ResponseHeader(std::string_view name) const {
    for (const auto& [n, v] : responseHeaders) {
        if (text::EqualFold(n, name)) return v;
    }
    return {};
}

errors::Status FakeCtx::Send(std::string b) {
    responseBody = std::move(b);
    return errors::Ok();
}

errors::Status FakeCtx::JSON(const boost::json::value& value) {
    SetHeader("Content-Type", "application/json; charset=utf-8");
    responseBody = json::Serialize(value);
    return errors::Ok();
}

errors::Status FakeCtx::Redirect(std::string_view location, int s) {
    status = s;
    SetHeader("Location", location);
    responseBody.clear();
    return errors::Ok();
}

errors::Status FakeCtx::SendFile(std::string_view p) {
    return errors::Error::WithCode(404, "sendfile: file " + std::string(p) + " not found");
}

void FakeCtx::ResetResponse() {
    // Headers are kept: only the status and the body go back to their starting values.
    status = 200;
    responseBody.clear();
}

errors::Status FakeCtx::Next() {
    // Counted before the handler runs, so the call shows even when next is unset or fails.
    ++nextCalls;
    return next ? next(*this) : errors::Ok();
}

http::App& FakeCtx::Application() { std::abort(); }  // no application behind a fake request

}  // namespace testctx
