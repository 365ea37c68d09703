/*
 * Launches a server binary as a child process in a scratch directory and lets a test watch, signal
 * and reap it. Process::Start lays out the directory, environment and spawn actions, then polls
 * until the child accepts connections. Output goes to files that are read whole on each call, so
 * waiting for a text is polling as well. Running() and Wait() share pid_ and status_: whichever
 * reaps the child stores its exit status and sets pid_ to -1, after which no signal is sent.
 * Separate helpers pick ports, hold silent connections, read metrics and run shell commands.
 */
#include "tests/support/server_process/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace testserver {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset and yields the fallback.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// Reads to the end of the stream instead of asking for a size, which also suits the /proc tables,
// whose reported size is 0. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Probes with a real connection that is closed at once, so the server sees a client that connects
// and says nothing.
bool accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Folds both kinds of ending into one number, as shells do: exit(3) gives 3, and a death by
// SIGKILL (9) gives 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string SourceDir() { return envOr("KELT_SOURCE_DIR", KELT_DEFAULT_SOURCE_DIR); }
std::string BuildDir() { return envOr("KELT_BUILD_DIR", KELT_DEFAULT_BUILD_DIR); }

uint16_t FreePort() {
    // The kernel may hand a port out again as soon as it is let go: two servers of one test, started one after
    // the other, would then be given the same port, and the second would find the first listening there.
    static std::mutex mutex;
    // Grows for the life of the process and is guarded by the mutex, so tests running in several
    // threads do not share a port either.
    static std::set<uint16_t> handed_out;
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 asks the kernel to choose; getsockname then reads back what it chose.
        addr.sin_port = 0;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        ::close(fd);
        // A port of 0 means bind or getsockname failed, and that is returned at once. A port given
        // out earlier fails the insert, so the loop asks the kernel again, up to 100 times.
        if (port == 0 || handed_out.insert(port).second) return port;
    }
    return 0;
}

double Metric(const std::string& text, const std::string& name) {
    // The newline before the name and the space after it pin a whole name: looking for "hits"
    // matches neither "hits_total 4" nor "my_hits 4", nor a series with labels. The same two
    // characters are the 2 added below to reach the value.
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

SilentListener::SilentListener(bool share_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each early return leaves port_ at 0, which tells the caller that the setup failed. The
    // descriptor, if there is one, stays in fd_ for the destructor to close.
    if (fd_ < 0) return;
    int on = 1;
    // SO_REUSEPORT has to be set before bind, because the kernel checks it when another socket
    // binds the same port.
    if (share_port && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
    }
}

SilentListener::~SilentListener() {
    for (int peer : peers_) ::close(peer);
    if (fd_ >= 0) ::close(fd_);
}

bool SilentListener::AcceptOne(std::chrono::milliseconds limit) {
    // accept4 alone could block forever, so poll bounds the wait first. A time-out (0) and a poll
    // error (-1) both end in false.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    // Keeping the descriptor is what keeps the client hanging: closing it here would show the
    // client an end of stream. The destructor closes them all.
    peers_.push_back(peer);
    return true;
}

std::vector<uint16_t> ListeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    // If the process is gone or its directory cannot be opened, ec makes the iteration empty and
    // the result has no ports.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // Descriptors of sockets link to a text such as "socket:[12345]". Dropping the 8
        // characters in front and the closing bracket leaves 14 - 9 = 5 characters, "12345". A
        // descriptor closed since the listing sets ec and is passed over.
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<uint16_t> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(readFile(table));
        std::string line;
        std::getline(in, line);  // the column names
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // The inode is the only link between a row and a process, since the tables list
            // sockets of other processes too.
            if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
            // The address is written in hex as "0100007F:1F90"; the part after the last colon is
            // the port, here 0x1F90 = 8080. Sockets sharing a port have a row each, so a port can
            // appear more than once in the result.
            ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

std::vector<std::pair<std::string, std::string>> DatabaseEnv(const sql::Options& db) {
    return {{"DB_HOST", db.host},
            {"DB_PORT", std::to_string(db.port)},
            {"DB_USER", db.user},
            {"DB_PASSWORD", db.password},
            {"DB_NAME", db.database}};
}

errors::Result<std::unique_ptr<Process>> Process::Start(Options options) {
    // The constructor is private, so std::make_unique cannot be used. Owning the object from the
    // start means that any error return below runs the destructor, which removes the directory and
    // kills a child already spawned.
    std::unique_ptr<Process> p(new Process());
    const std::string binary =
        options.binary.empty() ? (fs::path(BuildDir()) / "app" / "cmd" / "kelt-server").string() : options.binary;
    if (::access(binary.c_str(), X_OK) != 0) return errors::Error::New("kelt-server not found at " + binary);

    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "kelt-e2e-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return errors::Error::New("mkdtemp: " + std::string(strerror(errno)));
    p->base_dir_ = pattern;
    // The server runs one level below base_dir_, which keeps the two log files out of its working
    // directory.
    p->work_dir_ = pattern + "/run";
    fs::create_directories(p->work_dir_, ec);
    if (ec) return errors::Error::New("work directory: " + ec.message());
    if (options.with_assets) {
        const fs::path src(SourceDir());
        fs::create_directory_symlink(src / "assets", fs::path(p->work_dir_) / "assets", ec);
        // Each call resets ec when it succeeds, so a step may run only if the one before it
        // worked; otherwise an earlier error would be lost. The app/api directory is a real one
        // because making a link does not create its parents.
        if (!ec) {
            fs::create_directories(fs::path(p->work_dir_) / "app" / "api", ec);
            fs::create_directory_symlink(src / "app" / "api" / "swagger",
                                         fs::path(p->work_dir_) / "app" / "api" / "swagger", ec);
        }
        if (!ec) fs::create_directory_symlink(src / "db", fs::path(p->work_dir_) / "db", ec);
        if (ec) return errors::Error::New("linking the assets: " + ec.message());
    }
    if (options.dotenv) {
        std::ofstream file(fs::path(p->work_dir_) / ".env", std::ios::binary);
        file << *options.dotenv;
        if (!file) return errors::Error::New("writing .env failed");
    }

    bool port_given = false;
    for (const auto& [key, value] : options.env) {
        if (key == "SERVER_PORT") {
            port_given = true;
            p->port_ = static_cast<uint16_t>(std::atoi(value.c_str()));
        }
    }
    // A server the test waits for binds a port of the kernel's choosing, read back from the process, so that
    // no other process can take it between a choice made here and the bind. One that may never listen gets a
    // port that was free a moment ago.
    const bool port_chosen_by_server = !port_given && options.wait_until_listening;
    if (!port_given) {
        p->port_ = port_chosen_by_server ? 0 : FreePort();
        options.env.emplace_back("SERVER_PORT", std::to_string(p->port_));
    }
    for (const char* inherited : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // A value from the test wins over the inherited one, and a variable unset here stays unset
        // in the child.
        bool set = false;
        for (const auto& entry : options.env) set = set || entry.first == inherited;
        const char* v = std::getenv(inherited);
        if (!set && v != nullptr) options.env.emplace_back(inherited, v);
    }

    // envp points into these strings, so the vector must be complete before the first pointer is
    // taken: growing it could move the strings and leave the pointers dangling.
    std::vector<std::string> env_text;
    for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = binary;
    std::vector<char*> argv{argv0.data()};
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out_path = p->base_dir_ + "/stdout.log";
    const std::string err_path = p->base_dir_ + "/stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // With a descriptor of the caller's, no stdout.log is created, so Stdout() returns an empty
    // string and WaitForStdout() finds nothing.
    if (options.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, p->work_dir_.c_str());
    // The actions run in the order they were added. This one must follow the dup2 above, which
    // still needs stdout_fd open; it then keeps the test's other descriptors from leaking into the
    // server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive exec. Without this reset, a test runner that blocks or
    // ignores SIGTERM would pass that on to the server, and Stop() could wait forever.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&p->pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and does not report through errno. Setting pid_
    // back to -1 keeps the destructor from waiting for a child that does not exist.
    if (rc != 0) {
        p->pid_ = -1;
        return errors::Error::New("posix_spawn: " + std::string(strerror(rc)));
    }

    if (!options.wait_until_listening) return p;
    const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
    // The port is first discovered, when it is not known yet, and then probed with a connection.
    // The limit is checked after an attempt, so even a start_limit of 0 gets one try.
    while (p->port_ == 0 || !accepts(p->port_)) {
        if (p->port_ == 0) {
            // Every loop of the server listens on the one port.
            const std::vector<uint16_t> ports = ListeningPorts(p->pid_);
            if (!ports.empty()) {
                p->port_ = ports.front();
                continue;
            }
        }
        // Running() has just reaped the child, so status_ is already filled in for the message.
        if (!p->Running()) {
            return errors::Error::New("kelt-server exited with status " + std::to_string(p->status_) +
                                      " before listening; stderr:\n" + p->Stderr());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return errors::Error::New("kelt-server did not accept on port " + std::to_string(p->port_) + "; stderr:\n" +
                                      p->Stderr());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p;
}

RunOutcome RunToExit(Options options) {
    // Waiting for a port would turn a normal quick exit into an error of Start.
    options.wait_until_listening = false;
    auto p = Process::Start(std::move(options));
    if (!p) return {.status = -1, .out = {}, .err = p.error().Message()};
    RunOutcome outcome;
    outcome.status = (*p)->Wait();
    outcome.out = (*p)->Stdout();
    outcome.err = (*p)->Stderr();
    return outcome;
}

std::string Process::Stdout() const { return readFile(base_dir_ + "/stdout.log"); }
std::string Process::Stderr() const { return readFile(base_dir_ + "/stderr.log"); }

bool Process::Running() {
    if (pid_ < 0) return false;
    int raw = 0;
    // WNOHANG makes this a poll: the pid means the child has ended and is now reaped, 0 means it
    // still runs. An error counts as not running.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(raw);
        // Once reaped, the pid may be given to an unrelated process, so it is forgotten here.
        // Signal() and Wait() check for this.
        pid_ = -1;
        return false;
    }
    return r == 0;
}

void Process::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

// May be called again after the exit: pid_ is then -1 and the stored status is returned without
// waiting. If waitpid fails, status_ keeps its earlier value, initially -1.
int Process::Wait() {
    if (pid_ > 0) {
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) status_ = decodeStatus(raw);
        pid_ = -1;
    }
    return status_;
}

bool Process::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Running() reaps the child when it ends, so a later Wait() returns the status at once.
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int Process::Stop(int signal) {
    if (Running()) Signal(signal);
    return Wait();
}

void Process::StopAndReport(bool failed) {
    // Stopping first lets the report include what the server writes while it shuts down.
    Stop();
    if (failed) std::fprintf(stderr, "--- server stderr ---\n%s\n", Stderr().c_str());
}

namespace {

bool waitForText(Process& process, std::string (Process::*read)() const, const std::string& text,
                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((process.*read)().find(text) == std::string::npos) {
        if (!process.Running() || std::chrono::steady_clock::now() > deadline) {
            // Reads once more, because the text may have been written between the last read and
            // the exit or the deadline.
            return (process.*read)().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
    return waitForText(*this, &Process::Stderr, text, limit);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
    return waitForText(*this, &Process::Stdout, text, limit);
}

Process::~Process() {
    if (Running()) {
        Signal(SIGKILL);
        Wait();
    }
    if (!base_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(base_dir_, ec);  // does not follow the asset links
    }
}

ShellOutcome Shell(const std::string& command) {
    ShellOutcome r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    // The loop above has read to the end of the output first, so the command cannot block on a
    // full pipe while pclose waits for it.
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace testserver
