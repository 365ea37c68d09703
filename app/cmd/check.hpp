#pragma once
// kelt-server -check: the configuration as a start loads it, the database and the tables the server uses,
// and the mail server's greeting when mail is on. One line per check on standard output.

namespace check {

// Runs every check; the exit status: 0 when all pass, 1 otherwise.
int Run();

}  // namespace check
