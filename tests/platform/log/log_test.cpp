/*
 * Checks log output as it arrives at the process's standard streams. The format tests set a format
 * and level, capture standard error and look at the text or parse it as JSON lines. The
 * BufferedOutput tests replace standard output with a small pipe whose reader they can hold back,
 * which forces the choice between waiting and dropping lines. The remaining tests call the
 * functions for escaping, cutting and accepting outside values directly. Format, level, drop
 * counts and standard streams belong to the whole process, so tests restore them or compare
 * differences.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/http/http.hpp"
#include "tests/support/capture/capture.hpp"

namespace {

// A line that does not parse fails the test but is left out of the result, so callers check the
// count before they use an index.
std::vector<boost::json::object> parseLines(const std::string& text) {
    std::vector<boost::json::object> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        EXPECT_FALSE(ec) << line;
        if (!ec && v.is_object()) lines.push_back(v.as_object());
    }
    return lines;
}

class LogFormat : public ::testing::Test {
  protected:
    // Puts back text at level info after each test. TextLinesShowNoControlCharacterFromOutside
    // depends on this, as it logs without calling Configure.
    void TearDown() override { logging::Configure(logging::Format::Text, logging::Level::Info); }
};

TEST_F(LogFormat, TextLinesDropBelowTheLevel) {
    logging::Configure(logging::Format::Text, logging::Level::Warn);
    testcapture::Capture err(STDERR_FILENO);
    logging::Info("hidden");
    logging::Debug("hidden too");
    logging::Warn("shown", {{"key", "a b"}});
    // Plain lines bypass the level and appear even though it is set to Warn.
    logging::Plain("plain lines have no level");
    std::string text = err.Finish();
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN shown key=\"a b\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" plain lines have no level\n"), std::string::npos) << text;
}

TEST_F(LogFormat, JSONLinesCarryTheirFieldsAndTheRequestsFields) {
    logging::Configure(logging::Format::JSON, logging::Level::Debug);
    testcapture::Capture err(STDERR_FILENO);
    // The newline at the end must not reach "msg", which is expected to be just "started".
    logging::Plain("started\n");
    {
        boost::json::object request{{"request_id", "r-1"}, {"path", "/x"}};
        // The scope gets a pointer, so the request object is declared first and outlives it. Lines
        // logged after this block must no longer carry the request's fields.
        logging::RequestScope scope(&request);
        // The line's own field wins over the request's field of the same name.
        logging::Error("failed", {{"error", "a \"quoted\"\nline"}, {"path", "own"}});
        logging::Debug("detail");
    }
    logging::Warn("after the request");
    auto lines = parseLines(err.Finish());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["msg"], "started");
    EXPECT_FALSE(lines[0].contains("request_id"));
    EXPECT_EQ(lines[1]["level"], "error");
    EXPECT_EQ(lines[1]["error"], "a \"quoted\"\nline");
    EXPECT_EQ(lines[1]["path"], "own");
    EXPECT_EQ(lines[1]["request_id"], "r-1");
    EXPECT_EQ(lines[2]["level"], "debug");
    EXPECT_EQ(lines[2]["request_id"], "r-1");
    EXPECT_FALSE(lines[3].contains("request_id"));
    for (auto& line : lines) {
        // Only the shape is checked, as the value depends on the clock: a dash after the year and
        // a 'T' after the ten characters of the date.
        std::string time(line["time"].as_string());
        EXPECT_EQ(time[4], '-') << time;
        EXPECT_EQ(time[10], 'T') << time;
    }
}

// Points standard output at a pipe of one page whose reading the test controls; Restore() points it back,
// and the reader sees the end once everything written is read.
class PipedStdout {
  public:
    PipedStdout() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        read_end_ = ends[0];
        // Sends text still held by stdio to the real output; flushed later, it would end up in the
        // pipe among the lines under test.
        std::fflush(stdout);
        // Keeps the real output for Restore(). Once ends[1] is closed below, descriptor 1 is the
        // pipe's only write end here, so replacing it is what gives the reader its end of file.
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
    }
    // The order matters: joining the reader before Restore() would wait for an end of file that
    // never comes, and the read end has to stay open until the thread is done with it.
    ~PipedStdout() {
        Restore();
        StopReading();
        ::close(read_end_);
    }
    void StartReading() {
        reader_ = std::thread([this] {
            char buf[4096];
            // Goes on after data or an interrupted read; end of file (0) and any other error end
            // the loop.
            for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
                if (n > 0) text_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    void Restore() {
        // -1 marks the output as restored already, so the destructor can follow an explicit call
        // without closing the descriptor twice.
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // Everything read, once Restore() closed the pipe.
    std::string StopReading() {
        // The reader thread appends to text_ without a lock, so the text may be read only after
        // the join.
        if (reader_.joinable()) reader_.join();
        return text_;
    }

  private:
    int read_end_ = -1;
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string numberedLine(int writer, int n) {
    std::string line = "writer " + std::to_string(writer) + " line " + std::to_string(n) + " ";
    line.resize(99, '.');
    return line + "\n";
}

TEST(BufferedOutput, LinesFromManyThreadsStayWholeAndInOrderAndAllAreWrittenAtTheEnd) {
    constexpr int kWriters = 4;
    constexpr int kLines = 3000;
    PipedStdout out;
    // Has to start before the writers: 4 * 3000 lines of 100 bytes are 1.2 MB, more than the 1 MB
    // buffer, and none may be dropped.
    out.StartReading();
    {
        logging::BufferedOutput buffered(1 << 20);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([w] {
                for (int n = 0; n < kLines; ++n) logging::Write(logging::Stream::Out, numberedLine(w, n));
            });
        }
        // All lines are handed over before the block ends. Destroying the buffered output then has
        // to write the rest, which is why standard output is restored only after the block.
        for (auto& t : writers) t.join();
    }
    out.Restore();
    auto lines = splitLines(out.StopReading());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
    // The next line number expected from each writer. Lines of different writers may mix freely;
    // only the order within one writer is fixed.
    int next[kWriters] = {};
    for (const auto& line : lines) {
        // The digit after "writer ", which works while there are at most ten writers.
        int w = line[7] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << line;
        ASSERT_EQ(line + "\n", numberedLine(w, next[w])) << "whole and in order";
        ++next[w];
    }
}

TEST(BufferedOutput, AStoppedReaderHoldsNoWriterAndTheDroppedLinesAreCountedAndReported) {
    constexpr int kLines = 2000;  // 200 KB: far more than the pipe and the buffer hold
    // The counter runs for the whole process, so only the difference belongs to this test.
    const uint64_t dropped_before = logging::Dropped().out;
    PipedStdout out;
    uint64_t dropped = 0;
    {
        logging::BufferedOutput buffered(4096);
        // Nobody reads yet, so each Write has to return without waiting for room; a blocking one
        // would hang the test here, as reading starts only after the loop.
        for (int n = 0; n < kLines; ++n) logging::Write(logging::Stream::Out, numberedLine(0, n));
        dropped = logging::Dropped().out - dropped_before;
        out.StartReading();
        // Gets the backlog out while the reader runs, so that the line written next finds room and
        // is not dropped.
        logging::Flush();
        logging::Write(logging::Stream::Out, numberedLine(1, 0));  // after the output moved again
    }
    out.Restore();
    std::string text = out.StopReading();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(logging::Dropped().out - dropped_before, dropped) << "nothing dropped once the output moved";

    const std::regex report(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: (\d+) lines? dropped while the output was blocked$)");
    uint64_t reported = 0;
    size_t reports = 0;
    int next = 0;
    bool last_seen = false;
    std::smatch m;
    for (const auto& line : splitLines(text)) {
        if (std::regex_match(line, m, report)) {
            EXPECT_GT(next, 0) << "a report follows the lines written before its drops";
            reported += std::stoull(m[1].str());
            ++reports;
        } else if (line + "\n" == numberedLine(1, 0)) {
            last_seen = true;
        } else {
            // Lines written are whole; the ones missing are exactly those dropped.
            ASSERT_EQ(line.substr(0, 9), "writer 0 ") << line;
            int n = std::stoi(line.substr(line.find("line ") + 5));
            ASSERT_GE(n, next) << "in order";
            next = n + 1;
        }
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_TRUE(last_seen);
    // The lines of writer 0 that were not dropped, the one line of writer 1 and the reports must
    // account for everything read.
    EXPECT_EQ(splitLines(text).size(), kLines - dropped + 1 + reports);
}

// What a value from outside looks like in a text line: printable text as it is, every control character escaped,
// a long value cut at a character boundary and followed by its length.
TEST(LogValue, ControlCharactersAreEscapedAndLongValuesCut) {
    struct Case {
        const char* name;
        std::string text;
        char quote;
        size_t limit;
        std::string shown;
    } cases[] = {
        {"printable", "Zo\xC3\xAB \xE4\xB8\xAD \xF0\x9F\x98\x80 /a-b?c", 0, 256,
         "Zo\xC3\xAB \xE4\xB8\xAD \xF0\x9F\x98\x80 /a-b?c"},
        {"ESC, BEL, NUL, DEL", std::string("\x1b[2J\x07\0\x7f", 7), 0, 256, "\\x1b[2J\\x07\\x00\\x7f"},
        {"line breaks and tabs", "a\r\nb\tc", 0, 256, "a\\r\\nb\\tc"},
        {"C1 as UTF-8",
         "\xC2\x9B"
         "31m\xC2\x85",
         0, 256, "\\u009b31m\\u0085"},
        {"bytes that are no UTF-8", "\x9b\xC3(\xE0\x80\x80\xED\xA0\x80\xF4\x90\x80\x80", 0, 256,
         "\\x9b\\xc3(\\xe0\\x80\\x80\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"quoted", "it's a \\ here", '\'', 256, "'it\\'s a \\\\ here'"},
        {"unquoted backslash", "a\\b", 0, 256, "a\\b"},
        {"at the limit", std::string(8, 'x'), 0, 8, std::string(8, 'x')},
        {"over it", std::string(9, 'x'), '\'', 8, "'xxxxxxxx'... (9 bytes)"},
        {"a character across the cut", "xxxxxx\xE4\xB8\xAD", 0, 8, "xxxxxx... (9 bytes)"},
        {"escapes of the kept part only", "\x1b\x1b\x1b", 0, 2, "\\x1b\\x1b... (3 bytes)"},
    };
    for (const auto& c : cases) {
        // Existing text shows that AppendValue adds to the buffer instead of replacing it.
        std::string out = "> ";
        logging::AppendValue(out, c.text, c.quote, c.limit);
        EXPECT_EQ(out, "> " + c.shown) << c.name;
    }
    // The limit here is 256 bytes, and the length reported is that of the whole text, 300 + 1.
    EXPECT_EQ(logging::Bounded(std::string(300, 'y') + "\x1b"), std::string(256, 'y') + "... (301 bytes)");
    EXPECT_EQ(logging::Bounded("\x1b[2J"), "\x1b[2J") << "JSON lines escape by themselves";
}

TEST_F(LogFormat, TextLinesShowNoControlCharacterFromOutside) {
    testcapture::Capture err(STDERR_FILENO);
    logging::Warn("peer", {{"peer",
                            "\xC2\x9B"
                            "2J"},
                           {"quoted", "a \x1b[2J"}});
    // The newline belongs to the outside value here, so it is escaped and cannot start a log line
    // of its own.
    logging::Plain("Register error: ", "user \x1b]0;owned\x07 exists\n" + std::string(2000, 'z'));
    std::string text = err.Finish();
    EXPECT_NE(text.find(" WARN peer peer=\\u009b2J quoted=\"a \\x1b[2J\"\n"), std::string::npos) << text;
    // The value is cut at 1024 bytes. Its text before the 'z' run takes 23 bytes, newline
    // included, which leaves 1001 of the 2000 and a reported length of 2023.
    EXPECT_NE(text.find(" Register error: user \\x1b]0;owned\\x07 exists\\n" + std::string(1024 - 23, 'z') +
                        "... (2023 bytes)\n"),
              std::string::npos)
        << text;
    // \xC2 is the lead byte of a C1 control in UTF-8, so finding none shows that U+009B did not
    // get through raw.
    EXPECT_EQ(text.find_first_of("\x1b\x07\xC2"), std::string::npos) << text;
}

TEST(RequestID, OnlyShortPrintableTokensAreTakenFromOutside) {
    // The length limit is inclusive: 64 characters pass and 65 do not. Blanks, quotes,
    // backslashes, line breaks and non-ASCII letters are refused outright, not escaped.
    struct Case {
        std::string id;
        bool accepted;
    } cases[] = {
        {"abc", true},
        {"0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true},
        {"trace:1/2+3=4@x_y.z", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"with blank", false},
        {"quote\"", false},
        {"line\r\nInjected: 1", false},
        {"ümlaut", false},
        {"back\\slash", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::AcceptableRequestID(c.id), c.accepted) << c.id;
}

}  // namespace
