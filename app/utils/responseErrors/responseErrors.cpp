#include "app/utils/responseErrors/responseErrors.hpp"

#include "app/utils/i18n/i18n.hpp"

namespace responseErrors {
namespace {

constexpr Entry kInternal{nullptr, "error.err_internal_server_error", 500};

// An error's chain holds at most one named error (only a wrapper has a cause), so the first row that
// matches is the only one.
const Entry& entryOf(const errors::Error& err) {
    for (const Entry& entry : kErrors) {
        if (err.Is(*entry.error)) return entry;
    }
    return kInternal;
}

}  // namespace

std::string GetErrorCode(const http::Ctx& c, const errors::Error& err) {
    const Entry& entry = entryOf(err);
    if (entry.key.empty()) return entry.error->Message();
    return i18n::T_(c, entry.key);
}

int GetErrorStatus(const errors::Error& err) { return entryOf(err).status; }

}  // namespace responseErrors
