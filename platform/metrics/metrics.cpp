#include "platform/metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <prometheus/text_serializer.h>

#include "platform/memory/memory.hpp"

namespace metrics {

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>()) {}

prometheus::Family<prometheus::Counter>& Registry::Counter(const std::string& name, const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Gauge>& Registry::Gauge(const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Histogram>& Registry::Histogram(const std::string& name, const std::string& help) {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(*registry_);
}

void Registry::OnCollect(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex_);
    hooks_.push_back(std::move(hook));
}

std::string Registry::Serialize() {
    {
        // Hooks only read counters and /proc; one scrape at a time keeps the mirrors consistent.
        std::lock_guard lock(hooks_mutex_);
        for (const auto& hook : hooks_) hook();
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
}

namespace {

// Entries of a /proc directory (without "." and "..").
double countEntries(const char* directory) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return 0;
    double n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

// User and system CPU time of all the process's threads, in seconds.
double cpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The soft descriptor limit (the server raises it at start, so it is read at collection).
double maxDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<double>(limit.rlim_cur);
}

// When the process started, in seconds since the epoch: its start in clock ticks after boot
// (/proc/self/stat, field 22) plus the boot time (/proc/stat, "btime"); 0 when either cannot be read.
double startTimeSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    size_t name_end = line.rfind(')');  // the command name may hold blanks and parentheses
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(line.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field < 22; ++field) fields >> skipped;
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return 0;
    std::ifstream system_stat("/proc/stat");
    for (std::string key; system_stat >> key;) {
        if (key == "btime") {
            unsigned long long boot = 0;
            if (!(system_stat >> boot)) return 0;
            return static_cast<double>(boot) +
                   static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
        std::getline(system_stat, key);
    }
    return 0;
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
    auto& resident = registry.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.").Add({});
    auto& fds = registry.Gauge("process_open_fds", "Number of open file descriptors.").Add({});
    auto& max_fds = registry.Gauge("process_max_fds", "Maximum number of open file descriptors.").Add({});
    auto& threads = registry.Gauge("process_threads", "Number of operating-system threads.").Add({});
    auto& cpu =
        registry.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.").Add({});
    registry.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
        .Add({})
        .Set(startTimeSeconds());
    registry.OnCollect([&resident, &fds, &max_fds, &threads, cpu_mirror = std::make_shared<CounterMirror>(cpu)] {
        resident.Set(static_cast<double>(memory::Resident()));
        fds.Set(countEntries("/proc/self/fd") - 1);  // not the one that lists them
        max_fds.Set(maxDescriptors());
        threads.Set(countEntries("/proc/self/task"));
        cpu_mirror->Update(cpuSeconds());
    });
}

void CounterMirror::Update(double total) {
    if (total < seen_) seen_ = 0;
    if (total > seen_) counter_.Increment(total - seen_);
    seen_ = total;
}

}  // namespace metrics
