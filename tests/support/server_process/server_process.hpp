#pragma once
// Starts the real kelt-server binary for black-box tests: a clean environment (only what the test
// passes, plus PATH, TZ and the sanitizer options), a fresh temporary working directory that links the
// checkout's assets/, app/api/swagger and db/ (the schema migrations), a port of the kernel's choosing (unless
// the test sets SERVER_PORT), and standard output and standard error captured to files.
//
// The binary is KELT_BUILD_DIR/app/cmd/kelt-server unless the options name another; the assets come from
// KELT_SOURCE_DIR. Both fall back to the build and source trees this library was configured in.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace testserver {

struct Options {
    std::vector<std::pair<std::string, std::string>> env;
    // Another kelt-server binary (an installed one, say); empty: the build tree's.
    std::string binary;
    bool with_assets = true;
    // Written to .env in the working directory before the start, when set.
    std::optional<std::string> dotenv;
    // Command-line arguments after the program name.
    std::vector<std::string> args;
    // When false, Start returns right after the process is spawned (for runs that exit on their own).
    bool wait_until_listening = true;
    // When set, the process's standard output (a pipe the test reads) instead of the file Stdout() reads.
    int stdout_fd = -1;
    // How long Start waits for the port to accept.
    std::chrono::milliseconds start_limit{60000};
};

class Process {
  public:
    static errors::Result<std::unique_ptr<Process>> Start(Options options);

    uint16_t Port() const { return port_; }
    // Everything the process wrote so far.
    std::string Stdout() const;
    std::string Stderr() const;
    const std::string& WorkDir() const { return work_dir_; }
    pid_t Pid() const { return pid_; }
    bool Running();

    // Sends a signal without waiting.
    void Signal(int signal);
    // Waits for the exit; the exit status, or 128 + the signal number when a signal ended it.
    int Wait();
    // Waits at most limit for the process to end; false when it is still running then.
    bool WaitForExit(std::chrono::milliseconds limit);
    // Sends signal (when still running), then Wait().
    int Stop(int signal = SIGTERM);
    // Stop(), then, when failed (a test of the suite failed), the process's standard error on ours: the
    // server's own account of the failure.
    void StopAndReport(bool failed);

    // Waits until standard error (or output) holds text; false when the limit passes or the process ends
    // first. The server writes its log lines a moment after the request that logs them is answered.
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

  private:
    Process() = default;
    pid_t pid_ = -1;
    int status_ = -1;
    uint16_t port_ = 0;
    std::string base_dir_;
    std::string work_dir_;
};

// A loopback TCP port that accepts connections (the kernel completes them) and never says a word: a
// database or a mail server that hangs. With share_port, the socket is bound with SO_REUSEPORT, as each loop
// of a running server binds its own.
class SilentListener {
  public:
    explicit SilentListener(bool share_port = false);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 0 when the socket could not be set up.
    uint16_t Port() const { return port_; }
    // Waits for a client and takes its connection (kept open, silent); false when none came within limit.
    bool AcceptOne(std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
    std::vector<int> peers_;
    uint16_t port_ = 0;
};

// What a run that exits on its own (-check, -migrate, -user ...) printed, and its exit status (-1 when it did
// not start).
struct RunOutcome {
    int status = -1;
    std::string out;
    std::string err;
};
// Starts the process with options (wait_until_listening is ignored) and waits for it to exit.
RunOutcome RunToExit(Options options);

// The TCP ports the process listens on: its sockets that the kernel's tables show listening.
std::vector<uint16_t> ListeningPorts(pid_t pid);

// Environment entries that point the server at a testdb database.
std::vector<std::pair<std::string, std::string>> DatabaseEnv(const sql::Options& db);

// A loopback port that was free a moment ago, and never one it returned before in this process: for a peer
// that must not answer. A server that listens gets its port from the kernel instead (see Start).
uint16_t FreePort();

// The value of the unlabelled series name in a /metrics text; -1 when absent.
double Metric(const std::string& text, const std::string& name);

// What a shell command printed (standard error joined to standard output) and its exit status (-1 when
// it did not exit normally).
struct ShellOutcome {
    int status = -1;
    std::string output;
};
// Runs a command line with /bin/sh and waits for it. Build it from the test's own paths, never from input.
ShellOutcome Shell(const std::string& command);
// text in single quotes, for a command line (text holds no single quote).
std::string Quoted(const std::string& text);

// The checkout (KELT_SOURCE_DIR or the configured source tree) and the build tree (KELT_BUILD_DIR ...).
std::string SourceDir();
std::string BuildDir();

}  // namespace testserver
