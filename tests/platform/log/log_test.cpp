#include "platform/log/log.hpp"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/http/http.hpp"
#include "tests/support/capture/capture.hpp"

namespace {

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
    void TearDown() override { logging::Configure(logging::Format::Text, logging::Level::Info); }
};

TEST_F(LogFormat, TextLinesDropBelowTheLevel) {
    logging::Configure(logging::Format::Text, logging::Level::Warn);
    testcapture::Capture err(STDERR_FILENO);
    logging::Info("hidden");
    logging::Debug("hidden too");
    logging::Warn("shown", {{"key", "a b"}});
    logging::Plain("plain lines have no level");
    std::string text = err.Finish();
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN shown key=\"a b\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" plain lines have no level\n"), std::string::npos) << text;
}

TEST_F(LogFormat, JSONLinesCarryTheirFieldsAndTheRequestsFields) {
    logging::Configure(logging::Format::JSON, logging::Level::Debug);
    testcapture::Capture err(STDERR_FILENO);
    logging::Plain("started\n");
    {
        boost::json::object request{{"request_id", "r-1"}, {"path", "/x"}};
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
        std::string time(line["time"].as_string());
        EXPECT_EQ(time[4], '-') << time;
        EXPECT_EQ(time[10], 'T') << time;
    }
}

TEST(RequestID, OnlyShortPrintableTokensAreTakenFromOutside) {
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
