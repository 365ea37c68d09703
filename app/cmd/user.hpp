#pragma once
// kelt-server -user: the operator's look at and hand on the accounts, over the configured database; the
// listener is never started.

#include <string>
#include <vector>

namespace user {

// args: what follows -user (the action and its arguments). Prints to stdout, problems to stderr; exit status 0
// when the action was done, 1 otherwise.
int Run(const std::vector<std::string>& args);

}  // namespace user
