// Replies compressed for the clients that accept gzip (AppConfig::compression).

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/async/async.hpp"
#include "platform/http/internal.hpp"
#include "platform/text/text.hpp"

namespace http::internal {

namespace {

// Below this a reply is sent as it is: the saving would not pay for the work and the header.
constexpr size_t kSmallest = 1024;

// Shared bodies are compressed once for many replies, so harder; the others for one reply each, so fast.
constexpr int kSharedLevel = Z_DEFAULT_COMPRESSION;
constexpr int kOwnedLevel = Z_BEST_SPEED;

// Types whose bytes compress; images, fonts and archives that are compressed already are left as they are.
bool Compressible(std::string_view content_type) {
    std::string_view type = text::TrimBlanks(content_type.substr(0, content_type.find(';')));
    if (type.size() > 5 && text::EqualFold(type.substr(0, 5), "text/")) return true;
    constexpr std::array<std::string_view, 10> kTypes = {"application/json", "application/javascript",
                                                         "application/xml",  "application/wasm",
                                                         "image/svg+xml",    "image/x-icon",
                                                         "image/bmp",        "font/ttf",
                                                         "font/otf",         "application/vnd.ms-fontobject"};
    return std::any_of(kTypes.begin(), kTypes.end(), [&](std::string_view t) { return text::EqualFold(type, t); });
}

std::string_view HeaderOf(const HeaderList& headers, std::string_view name) {
    for (const auto& [header, value] : headers)
        if (text::EqualFold(header, name)) return value;
    return {};
}

}  // namespace

bool AcceptsGzip(const HeaderList& request_headers) {
    // The q-value of gzip, else of "*"; absent: not accepted.
    double gzip = -1, any = -1;
    for (const auto& [header, value] : request_headers) {
        if (!text::EqualFold(header, "Accept-Encoding")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            size_t semi = item.find(';');
            std::string_view coding = text::TrimBlanks(item.substr(0, semi));
            double q = 1;
            while (semi != std::string_view::npos) {
                item = item.substr(semi + 1);
                semi = item.find(';');
                std::string_view param = text::TrimBlanks(item.substr(0, semi));
                if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                    std::string number(text::TrimBlanks(param.substr(2)));
                    char* end = nullptr;
                    q = std::strtod(number.c_str(), &end);
                    if (end == number.c_str()) q = 0;
                }
            }
            if (text::EqualFold(coding, "gzip") || text::EqualFold(coding, "x-gzip")) {
                gzip = std::max(gzip, q);
            } else if (coding == "*") {
                any = std::max(any, q);
            }
        }
    }
    return (gzip >= 0 ? gzip : any) > 0;
}

std::optional<std::string> Gzip(std::string_view data, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

std::shared_ptr<const std::string> Compressor::SharedGzip(const std::shared_ptr<const std::string>& body) {
    {
        std::lock_guard lock(mutex_);
        auto it = bodies_.find(body.get());
        if (it != bodies_.end() && it->second.source.lock() == body) return it->second.gzip;
    }
    auto compress = [&] { return Gzip(*body, kSharedLevel); };
    auto gzip = body->size() > kOffLoopBodySize ? async::Blocking(compress) : compress();
    // Not smaller: kept as the body itself, so that the next reply does not try again.
    auto kept = gzip && gzip->size() < body->size() ? std::make_shared<const std::string>(std::move(*gzip)) : body;
    std::lock_guard lock(mutex_);
    // Bodies that are gone (a reload, a file read again) go with their compressed form.
    if (bodies_.size() >= 2 * live_) {
        std::erase_if(bodies_, [](const auto& entry) { return entry.second.source.expired(); });
        live_ = std::max<size_t>(bodies_.size(), 16);
    }
    bodies_[body.get()] = Entry{body, kept};
    return kept;
}

void Compressor::Apply(const HeaderList& request_headers, Response& response) {
    if (!BodyAllowed(response.status) || response.Body().size() < kSmallest) return;
    std::string_view type = HeaderOf(response.headers, "Content-Type");
    if (!Compressible(type.empty() ? std::string_view("text/plain") : type)) return;
    if (!HeaderOf(response.headers, "Content-Encoding").empty()) return;
    // Every reply that could be compressed says so, the ones sent as they are too, for the caches on the way.
    bool vary = false;
    for (auto& [name, value] : response.headers) {
        if (!text::EqualFold(name, "Vary")) continue;
        vary = true;
        value += ", Accept-Encoding";
        break;
    }
    if (!vary) response.headers.emplace_back("Vary", "Accept-Encoding");
    if (!AcceptsGzip(request_headers)) return;

    std::shared_ptr<const std::string> gzip;
    try {
        if (response.shared_body) {
            gzip = SharedGzip(response.shared_body);
            if (gzip == response.shared_body) return;
        } else {
            auto compress = [&] { return Gzip(response.body, kOwnedLevel); };
            auto made = response.body.size() > kOffLoopBodySize ? async::Blocking(compress) : compress();
            if (!made || made->size() >= response.body.size()) return;
            response.body = std::move(*made);
        }
    } catch (const async::Abandoned&) {
        return;  // the client is gone: nobody reads the reply
    }
    if (gzip) {
        response.body.clear();
        response.shared_body = std::move(gzip);
    }
    response.headers.emplace_back("Content-Encoding", "gzip");
    // The compressed bytes are another representation: a strong tag would claim they are the same bytes.
    for (auto& [name, value] : response.headers) {
        if (text::EqualFold(name, "ETag") && !value.starts_with("W/")) value.insert(0, "W/");
    }
}

}  // namespace http::internal
