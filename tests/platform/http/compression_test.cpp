/*
 * Runs two servers with the same routes and files, one with compression switched on and one
 * without, and sends each request to both. The reply of the plain server is the reference: a
 * compressed body must unpack to it, and a body left alone must equal it byte for byte. The
 * fixture writes the files and registers the routes before it starts either server. One table of
 * targets and Accept-Encoding values then covers the choice, and a few requests after it cover
 * shared bodies and HEAD.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "platform/http/http.hpp"
#include "tests/platform/http/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using httptest::Served;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Gunzip(std::string_view data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib take a gzip wrapper and nothing else, so a bare
    // deflate or zlib stream is reported as a failure instead of unpacking.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return "(inflateInit failed)";
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    // A stream cut short ends the loop too: once there is no input left to work on, inflate stops
    // returning Z_OK.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    // Bytes left after the end of the stream count as a failure. The text returned then differs
    // from the expected body, so the caller's comparison fails and shows why.
    return result == Z_STREAM_END && stream.avail_in == 0 ? out : "(not one whole gzip stream)";
}

std::string Text(size_t bytes) {
    std::string text;
    // Adds whole lines until there is enough, then cuts to the exact size, which lets the routes
    // sit on either side of the threshold: 1024 bytes are compressed, 1023 are not.
    for (size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + " of a reply that compresses\n";
    text.resize(bytes);
    return text;
}

class Compression : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        root = fs::temp_directory_path() / ("kelt-compression-" + std::to_string(::getpid()));
        fs::create_directories(root);
        std::ofstream(root / "page.html", std::ios::binary) << Text(5000);
        std::ofstream(root / "tiny.html", std::ios::binary) << "<p>tiny</p>";
        for (Served* s : {&on, &off}) {
            s->app->Get("/text", [](http::Ctx& c) { return c.Send(Text(1024)); });
            s->app->Get("/short", [](http::Ctx& c) { return c.Send(Text(1023)); });
            s->app->Get("/image", [](http::Ctx& c) {
                c.SetHeader("Content-Type", "image/png");
                return c.Send(Text(4000));
            });
            s->app->Get("/tagged", [](http::Ctx& c) {
                c.SetHeader("Vary", "Origin");
                c.SetHeader("ETag", "\"v1\"");
                return c.JSONShared(std::make_shared<const std::string>("[\"" + Text(3000) + "\"]"));
            });
            s->app->Get("/encoded", [](http::Ctx& c) {
                c.SetHeader("Content-Encoding", "br");
                return c.Send(Text(4000));
            });
            s->app->Get("/*", http::Static(root.string()));
        }
        on.Start();
        off.Start();
    }
    void TearDown() override { fs::remove_all(root); }

    static http::AppConfig WithCompression() {
        http::AppConfig config = httptest::TestConfig();
        config.compression = true;
        return config;
    }

    fs::path root;
    Served on{WithCompression()};
    Served off;
};

// Which replies go compressed, to whom, and that their bytes are the reply's own.
TEST_F(Compression, RepliesOfAKilobyteAndMoreToClientsThatAcceptGzip) {
    struct Case {
        const char* target;
        const char* acceptEncoding;
        bool compressed;
        // True also for replies left uncompressed when another Accept-Encoding would have changed
        // them; false when the reply is the same for every client.
        bool vary;
    };
    const Case cases[] = {
        {"/text", "gzip", true, true},
        {"/text", "deflate, gzip;q=0.5", true, true},
        {"/text", "GZIP", true, true},
        {"/text", "x-gzip", true, true},
        {"/text", "*", true, true},
        {"/text", "gzip;q=0", false, true},
        {"/text", "gzip; q=0.000, *", false, true},
        {"/text", "*;q=0", false, true},
        {"/text", "br, deflate", false, true},
        {"/text", "", false, true},
        {"/short", "gzip", false, false},
        {"/image", "gzip", false, false},
        {"/encoded", "gzip", false, false},
        {"/page.html", "gzip", true, true},
        {"/tiny.html", "gzip", false, false},
        {"/tagged", "gzip", true, true},
    };
    for (const auto& c : cases) {
        Headers headers;
        // An empty string stands for a request without the header, not for a header with an empty
        // value.
        if (*c.acceptEncoding) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
        std::string name = std::string(c.target) + " " + c.acceptEncoding;
        auto plain = off.Get(c.target, headers);
        auto r = on.Get(c.target, headers);
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(plain.Header("Content-Encoding"), c.target == std::string("/encoded") ? "br" : "") << name;
        EXPECT_EQ(plain.Header("Vary"), c.target == std::string("/tagged") ? "Origin" : "") << name;
        EXPECT_EQ(r.Header("Content-Encoding"), c.compressed ? "gzip" : plain.Header("Content-Encoding")) << name;
        // Searched for rather than compared, because "/tagged" has "Origin" in the same value.
        EXPECT_EQ(r.Header("Vary").find("Accept-Encoding") != std::string::npos, c.vary) << name;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << name;
        if (c.compressed) {
            EXPECT_LT(r.body.size(), plain.body.size()) << name;
            EXPECT_EQ(Gunzip(r.body), plain.body) << name;
        } else {
            EXPECT_EQ(r.body, plain.body) << name;
        }
    }
    // One Vary line, the handler's value kept; the tag of the compressed bytes is weak, and the same for every
    // reply of the shared body.
    auto tagged = on.Get("/tagged", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(tagged.Headers("Vary"), (std::vector<std::string>{"Origin, Accept-Encoding"}));
    EXPECT_EQ(tagged.Header("ETag"), "W/\"v1\"");
    EXPECT_EQ(on.Get("/tagged", {{"Accept-Encoding", "gzip"}}).body, tagged.body);
    EXPECT_EQ(on.Get("/tagged").Header("ETag"), "\"v1\"");

    auto head = on.Call("HEAD", "/page.html", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.Header("Content-Length"),
              on.Get("/page.html", {{"Accept-Encoding", "gzip"}}).Header("Content-Length"));
}

}  // namespace
