// A request's head: the checks the parser leaves to us, and ReadRequest, which reads one request from memory
// as a connection reads it from its socket.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "platform/http/engine.hpp"
#include "platform/text/text.hpp"

namespace http::internal {

namespace {

// The status for the transfer codings a request names, 0 when its body is simply chunked. Unless chunked
// comes last, and only there, the body's end cannot be known (400); another coding before it is one we
// do not decode (501).
int TransferCodingStatus(std::string_view codings) {
    std::vector<std::string_view> names;
    while (!codings.empty()) {
        size_t comma = codings.find(',');
        std::string_view name = text::TrimBlanks(codings.substr(0, comma));
        if (!name.empty()) names.push_back(name);
        codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
    }
    if (names.empty() || !text::EqualFold(names.back(), "chunked")) return 400;
    names.pop_back();
    for (std::string_view name : names)
        if (text::EqualFold(text::TrimBlanks(name.substr(0, name.find(';'))), "chunked")) return 400;
    return names.empty() ? 0 : 501;
}

// A name or an IPv4 address of unreserved characters with an optional port, as nearly every Host is: an
// authority without user information as it stands.
bool PlainHost(std::string_view value) {
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    if (name.empty()) return false;
    if (!std::all_of(name.begin(), name.end(), text::Unreserved)) return false;
    if (colon == std::string_view::npos) return true;
    for (char c : value.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ValidHost(std::string_view value) {
    if (PlainHost(value)) return true;
    auto authority = boost::urls::parse_authority(value);
    return authority && !authority->has_userinfo();
}

// The request target in origin form ("/path?query", or "*" for OPTIONS); nullopt for any other form.
// An absolute-form target ("http://host/path?query") is served by its path and query.
std::optional<std::string> OriginForm(std::string_view method, std::string_view target) {
    if (target.starts_with('/')) return std::string(target);
    if (target == "*") return method == "OPTIONS" ? std::optional<std::string>("*") : std::nullopt;
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri || (uri->scheme_id() != boost::urls::scheme::http && uri->scheme_id() != boost::urls::scheme::https) ||
        uri->encoded_host().empty() || uri->has_userinfo())
        return std::nullopt;
    std::string origin = uri->encoded_path().empty() ? "/" : std::string(uri->encoded_path());
    // Only a path from the root names a resource here.
    if (!origin.starts_with('/')) return std::nullopt;
    if (uri->has_query()) origin.append("?").append(uri->encoded_query());
    return origin;
}

// Bytes held in memory as a synchronous stream, handed out a few at a time as a network would.
class MemoryStream {
  public:
    explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}
    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min<size_t>(rest_.size(), 61)));
        rest_.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    std::string_view rest_;
};

}  // namespace

int RefusalStatus(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
    return 0;
}

bool SkipEmptyLines(beast::flat_buffer& buffer) {
    const char* data = static_cast<const char*>(buffer.data().data());
    size_t n = 0;
    while (n + 1 < buffer.size() && data[n] == '\r' && data[n + 1] == '\n') n += 2;
    buffer.consume(n);
    return buffer.size() == 0 || (buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r');
}

void LimitParser(RequestParser& parser, const AppConfig& config) {
    // Reads take at most this much at once (none would never end), and the parser counts it in 32 bits.
    assert(config.read_buffer_size > 0 && config.read_buffer_size <= std::numeric_limits<std::uint32_t>::max());
    parser.header_limit(static_cast<std::uint32_t>(config.read_buffer_size));
    parser.body_limit(config.body_limit);
}

int CheckHead(const RequestMessage& message, std::string& target, bool& close_after) {
    std::string codings;
    size_t coding_fields = 0, length_fields = 0, host_fields = 0;
    std::string_view host;
    for (const auto& field : message) {
        switch (field.name()) {
            case bhttp::field::transfer_encoding:
                codings.append(coding_fields++ == 0 ? "" : ",").append(field.value());
                break;
            case bhttp::field::content_length:
                // The parser has refused differing lengths; a repeated one is refused as well.
                if (++length_fields > 1 || field.value().find(',') != std::string_view::npos) return 400;
                break;
            case bhttp::field::host:
                host = field.value();
                ++host_fields;
                break;
            default:
                break;
        }
    }
    // Transfer-Encoding outranks Content-Length (the parser refuses the two with chunked together).
    if (coding_fields > 0) {
        if (int status = TransferCodingStatus(codings); status != 0) return status;
        // An HTTP/1.0 recipient may not have framed the message the same way.
        if (message.version() < 11) close_after = true;
    }
    if (host_fields > 1 || (host_fields == 0 && message.version() >= 11) || (host_fields == 1 && !ValidHost(host)))
        return 400;
    auto origin = OriginForm(message.method_string(), message.target());
    if (!origin) return 400;
    target = std::move(*origin);
    return 0;
}

HeaderList HeadFields(const RequestMessage& message) {
    HeaderList fields;
    for (const auto& field : message) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return fields;
}

void FillRequest(RequestMessage& message, std::string target, bool refused, HeaderList head, Request& request) {
    request.method = std::string(message.method_string());
    request.target = target.empty() ? std::string(message.target()) : std::move(target);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.headers = std::move(head);
    if (!refused) request.body = std::move(message.body());
}

int ReadRequest(std::string_view bytes, const AppConfig& config, Request& request) {
    MemoryStream stream(bytes);
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (SkipEmptyLines(buffer)) {
        size_t n = stream.read_some(buffer.prepare(config.read_buffer_size), ec);
        if (ec) return -1;
        buffer.commit(n);
    }
    RequestParser parser;
    LimitParser(parser, config);
    size_t head_bytes = bhttp::read_header(stream, buffer, parser, ec);
    if (!ec && head_bytes > config.read_buffer_size) ec = bhttp::error::header_limit;
    HeaderList head = HeadFields(parser.get());
    std::string target;
    bool close_after = false;
    int refused = 0;
    if (ec) {
        if ((refused = RefusalStatus(ec)) == 0) return -1;
    } else if ((refused = CheckHead(parser.get(), target, close_after)) == 0) {
        bhttp::read(stream, buffer, parser, ec);
        if (ec && (refused = RefusalStatus(ec)) == 0) return -1;
    }
    FillRequest(parser.get(), std::move(target), refused != 0, std::move(head), request);
    return refused;
}

}  // namespace http::internal
