// The request log: one line per request on standard output.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/timefmt/timefmt.hpp"

namespace http {
namespace {

// The time of day shared by every line, refreshed twice a second instead of formatted per request.
// "HH:MM:SS" is exactly eight bytes, so it lives in one atomic word: readers never wait.
class ClockText {
  public:
    static ClockText& Instance() {
        static ClockText* clock = new ClockText();  // lives as long as the process, like its thread
        return *clock;
    }
    std::string Current() const {
        uint64_t packed = packed_.load(std::memory_order_relaxed);
        char text[sizeof packed];
        std::memcpy(text, &packed, sizeof packed);
        return std::string(text, sizeof text);
    }

  private:
    ClockText() {
        Refresh();
        std::thread([this] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                Refresh();
            }
        }).detach();
    }
    void Refresh() {
        std::string text = timefmt::TimeOfDay(timefmt::Clock::now());
        text.resize(sizeof(uint64_t), ' ');
        uint64_t packed;
        std::memcpy(&packed, text.data(), sizeof packed);
        packed_.store(packed, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> packed_{0};
};

bool UseColour() {
    if (::isatty(STDOUT_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || std::strcmp(no_colour, "1") != 0;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kWhite = "\x1b[97m";

std::string_view StatusColour(int status) {
    if (status >= 200 && status < 300) return kGreen;
    if (status >= 300 && status < 400) return kBlue;
    if (status >= 400 && status < 500) return kYellow;
    return kRed;
}

std::string_view MethodColour(std::string_view method) {
    if (method == "GET") return kCyan;
    if (method == "POST") return kGreen;
    if (method == "PUT") return kYellow;
    if (method == "DELETE") return kRed;
    if (method == "PATCH") return kWhite;
    if (method == "HEAD") return kMagenta;
    if (method == "OPTIONS") return kBlue;
    return kReset;
}

// Appends `s` padded with blanks to `width` columns, right- or left-aligned, as "{:>N}" and "{:<N}" would.
// Text of ASCII and two-byte characters (one column each, as in durations) is padded here; anything else
// goes through fmt, which knows the characters that take two columns.
void AppendPadded(std::string& out, std::string_view s, size_t width, bool right) {
    size_t columns = 0;
    for (size_t i = 0; i < s.size(); ++i, ++columns) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            ++i;
            continue;
        }
        if (right) {
            fmt::format_to(std::back_inserter(out), "{:>{}}", s, width);
        } else {
            fmt::format_to(std::back_inserter(out), "{:<{}}", s, width);
        }
        return;
    }
    if (right && columns < width) out.append(width - columns, ' ');
    out += s;
    if (!right && columns < width) out.append(width - columns, ' ');
}

struct LogState {
    App* app;
    bool colour;
    std::once_flag width_once;
    size_t width = 15;
};

// The request's own fields (id, method, path, address) come from the log's request scope.
void writeJSONLine(Ctx& ctx, const errors::Status& result, std::chrono::nanoseconds elapsed) {
    int status = ctx.ResponseStatus() == 0 ? 200 : ctx.ResponseStatus();
    boost::json::object fields;
    fields["status"] = status;
    fields["duration"] = timefmt::FormatDuration(elapsed);
    fields["duration_ms"] = std::chrono::duration<double, std::milli>(elapsed).count();
    if (!result) fields["error"] = logging::Bounded(result.error().Message(), logging::kMessageBytes);
    fields["method"] = ctx.Method();
    fields["path"] = logging::Bounded(ctx.Path());
    fields["ip"] = ctx.IP();
    logging::WriteJSON(logging::Stream::Out, status >= 500 ? "error" : "info", "request", fields);
}

}  // namespace

Handler RequestLog(App& app) {
    auto state = std::make_shared<LogState>();
    state->app = &app;
    state->colour = UseColour();
    ClockText::Instance();  // start the clock now, not at the first request
    return [state](Ctx& ctx) -> errors::Status {
        std::call_once(state->width_once, [&] { state->width = std::max<size_t>(state->app->LongestRoutePath(), 15); });
        auto start = std::chrono::steady_clock::now();
        errors::Status result = ctx.Next();  // an exception passes by: no line for a crashed request
        if (!result) {
            const ErrorHandler& handler = state->app->GetErrorHandler();
            errors::Status handled = handler ? handler(ctx, result.error()) : errors::Status(result.error());
            if (!handled) ctx.Status(500);
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (logging::CurrentFormat() == logging::Format::JSON) {
            writeJSONLine(ctx, result, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
            return errors::Ok();
        }

        thread_local std::string line;
        line.clear();
        int status = ctx.ResponseStatus() == 0 ? 200 : ctx.ResponseStatus();
        std::string duration = timefmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
        char digits[16];
        std::string_view status_text(digits, std::to_chars(digits, digits + sizeof digits, status).ptr - digits);
        // "clock | status | duration | ip | method | path " and " | error", with colours around the status, the
        // method and the error on a terminal.
        // The status and the method with the separators around them; on a terminal, coloured blanks inside.
        auto column = [&](std::string_view colour, std::string_view text, size_t width, bool right) {
            if (state->colour) {
                line += " |";
                line += colour;
                line += ' ';
            } else {
                line += " | ";
            }
            AppendPadded(line, text, width, right);
            if (state->colour) {
                line += ' ';
                line += kReset;
                line += "| ";
            } else {
                line += " | ";
            }
        };
        line += ClockText::Instance().Current();
        column(StatusColour(status), status_text, 3, true);
        AppendPadded(line, duration, 13, true);
        line += " | ";
        AppendPadded(line, ctx.IP(), 15, true);
        column(MethodColour(ctx.Method()), ctx.Method(), 7, false);
        // The path and the error come from outside: cut when long, control characters escaped.
        thread_local std::string path;
        path.clear();
        logging::AppendValue(path, ctx.Path());
        AppendPadded(line, path, state->width, false);
        line += ' ';
        if (!result) {
            if (state->colour) line += kRed;
            line += " | ";
            logging::AppendValue(line, result.error().Message(), 0, logging::kMessageBytes);
            if (state->colour) line += kReset;
        }
        line += '\n';
        logging::Write(logging::Stream::Out, line);
        return errors::Ok();
    };
}

}  // namespace http
