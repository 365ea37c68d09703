#include "platform/metrics/metrics.hpp"

#include <dirent.h>

#include <sstream>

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

}  // namespace

void AddProcessMetrics(Registry& registry) {
    auto& resident = registry.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.").Add({});
    auto& fds = registry.Gauge("process_open_fds", "Number of open file descriptors.").Add({});
    auto& threads = registry.Gauge("process_threads", "Number of operating-system threads.").Add({});
    registry.OnCollect([&resident, &fds, &threads] {
        resident.Set(static_cast<double>(memory::Resident()));
        fds.Set(countEntries("/proc/self/fd") - 1);  // not the one that lists them
        threads.Set(countEntries("/proc/self/task"));
    });
}

void CounterMirror::Update(double total) {
    if (total < seen_) seen_ = 0;
    if (total > seen_) counter_.Increment(total - seen_);
    seen_ = total;
}

}  // namespace metrics
