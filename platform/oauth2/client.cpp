// The HTTP requests of the OAuth 2.0 client over libcurl: one easy handle per request, no shared state
// beyond the library's one-time global initialisation.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/async/async.hpp"
#include "platform/oauth2/oauth2.hpp"

namespace oauth2 {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Outbound requests at once; each holds one thread for at most its time limits.
constexpr size_t kTransferThreads = 64;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
    std::string body;
    size_t limit = 0;
    bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->body.size() + n > sink->limit) {
        sink->overflow = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

// Runs one request. body == nullptr means GET.
errors::Result<Response> perform(std::string_view url, const std::string* body, curl_slist* headers,
                                 const Limits& limits) {
    globalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return errors::Error::New("http client: cannot create a request handle");
    CURL* h = easy.get();
    const std::string target(url);
    Sink sink;
    sink.limit = limits.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    // The transfer blocks: it runs on a pool of its own, so a slow server holds neither a loop nor the
    // threads that other routes' blocking work needs; a request beyond the pool's size waits for a thread.
    static async::ThreadPool& transfers = *new async::ThreadPool(kTransferThreads);
    CURLcode rc;
    try {
        rc = transfers.Run([h] { return curl_easy_perform(h); });
    } catch (const async::Abandoned&) {
        return errors::Error::New("http client: not sent, the client has gone");
    }
    if (sink.overflow) return errors::Error::New("http client: response body too large");
    if (rc != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        return errors::Error::New("http client: " + text);
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
        response.content_type = content_type;
    }
    response.body = std::move(sink.body);
    return response;
}

}  // namespace

errors::Result<Response> PostForm(std::string_view url, const Values& form, const Limits& limits) {
    const std::string body = EncodeForm(form);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    if (!headers) return errors::Error::New("http client: out of memory");
    if (curl_slist_append(headers.get(), "Accept: application/json") == nullptr) {
        return errors::Error::New("http client: out of memory");
    }
    return perform(url, &body, headers.get(), limits);
}

errors::Result<Response> GetWithBearer(std::string_view url, std::string_view token, const Limits& limits) {
    const std::string authorization = "Authorization: Bearer " + std::string(token);
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, authorization.c_str()));
    if (!headers) return errors::Error::New("http client: out of memory");
    return perform(url, nullptr, headers.get(), limits);
}

}  // namespace oauth2
