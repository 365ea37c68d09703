#pragma once
// Shared between the package's source files and its tests only.

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace smtp {

struct Reply {
    int code = 0;
    std::string message;  // the texts of all reply lines, joined with "\n"
};

// Folds the lines of one (possibly multi-line) reply, each without its line break, into a Reply.
class ReplyReader {
  public:
    // An error for a first line that does not begin with a three-digit code and " " or "-".
    errors::Status Add(std::string_view line);
    // The last line of the reply has been added.
    bool Done() const { return !first_ && !continued_; }
    const Reply& Result() const { return reply_; }

  private:
    Reply reply_;
    bool first_ = true;
    bool continued_ = false;
};

}  // namespace smtp
