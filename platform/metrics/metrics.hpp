#pragma once
// A registry of counters, gauges and histograms written out in the Prometheus text format. Counters and
// gauges update atomically; adding a labelled series takes a short lock and no I/O. Values that mirror
// state kept elsewhere (pool counts, process figures) are refreshed by collect hooks just before output.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace metrics {

class Registry {
  public:
    Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    prometheus::Family<prometheus::Counter>& Counter(const std::string& name, const std::string& help);
    prometheus::Family<prometheus::Gauge>& Gauge(const std::string& name, const std::string& help);
    prometheus::Family<prometheus::Histogram>& Histogram(const std::string& name, const std::string& help);

    // Runs before every Serialize(), in the order added.
    void OnCollect(std::function<void()> hook);

    // Every series in the text exposition format (version 0.0.4).
    std::string Serialize();

  private:
    std::shared_ptr<prometheus::Registry> registry_;
    std::mutex hooks_mutex_;
    std::vector<std::function<void()>> hooks_;
};

// The content type of Serialize()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds process_resident_memory_bytes, process_open_fds, process_max_fds, process_threads and
// process_cpu_seconds_total, read at collection, and process_start_time_seconds.
void AddProcessMetrics(Registry& registry);

// Raises a counter that mirrors a total kept elsewhere to that total (a total that went down, because
// its source was replaced, starts the mirror again from there).
class CounterMirror {
  public:
    explicit CounterMirror(prometheus::Counter& counter) : counter_(counter) {}
    void Update(double total);

  private:
    prometheus::Counter& counter_;
    double seen_ = 0;
};

}  // namespace metrics
