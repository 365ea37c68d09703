#pragma once
// The in-memory translation store (language id -> scope -> component -> key -> text) and the two
// translation functions. A key "component.rest" is looked up in scope "Backend" under that component; a
// key without a dot under component "be". On any miss the key itself comes back. The text then goes
// through a printf-style format step with the given arguments ("%%" becomes "%").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace i18n {

// Into the request's language (the per-request value "langID", a uint64_t; 0 when absent or of another type).
std::string T_(const http::Ctx& c, std::string_view key, const std::vector<std::string>& args = {});
// Into the given language id.
std::string T_id(uint64_t langID, std::string_view key, const std::vector<std::string>& args = {});

}  // namespace i18n
