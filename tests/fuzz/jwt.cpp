// JWT validation with a fixed key. Nothing is accepted but a token in base64url whose header has no
// "crit", whose signature is the HMAC of its first two parts under the algorithm its header names, and
// whose time claims hold; and a payload signed here validates to itself.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.hpp"
#include "platform/jwt/jwt.hpp"

namespace {

constexpr std::string_view kKey = "fuzzing-key-0123456789";

// Computed with OpenSSL directly rather than through the project's helper.
std::string Mac(const EVP_MD* md, std::string_view input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

void CheckAccepted(std::string_view token, const boost::json::object& payload, double now) {
    size_t first = token.find('.');
    size_t second = token.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) std::abort();
    auto headerText = crypto::Base64URLDecode(token.substr(0, first));
    auto signature = crypto::Base64URLDecode(token.substr(second + 1));
    if (!headerText || !signature) std::abort();
    boost::system::error_code ec;
    boost::json::value header = boost::json::parse(*headerText, ec);
    if (ec || !header.is_object() || header.get_object().contains("crit")) std::abort();
    const auto* alg = header.get_object().if_contains("alg");
    if (alg == nullptr || !alg->is_string()) std::abort();
    const EVP_MD* md = nullptr;
    if (alg->get_string() == "HS256") md = EVP_sha256();
    if (alg->get_string() == "HS384") md = EVP_sha384();
    if (alg->get_string() == "HS512") md = EVP_sha512();
    if (md == nullptr || Mac(md, token.substr(0, second)) != *signature) std::abort();
    for (std::string_view claim : {"exp", "nbf"}) {
        const auto* at = payload.if_contains(claim);
        if (at == nullptr || at->is_null()) continue;
        if (!at->is_number()) std::abort();
        double when = at->to_number<double>();
        if (claim == "exp" ? !(now < when) : now < when) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const double nowSeconds = 1700000000.0;

    // The input as a token.
    if (auto payload = jwt::Validate(input, kKey, now)) CheckAccepted(input, *payload, nowSeconds);

    // The input as a payload: signed here, it validates unless its time claims refuse it, and gives the
    // same object back.
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(input, ec);
    if (ec || !value.is_object()) return 0;
    auto token = jwt::SignHS256(input, kKey);
    if (!token) std::abort();
    auto payload = jwt::Validate(*token, kKey, now);
    const auto& object = value.get_object();
    bool timed = (object.contains("exp") && !object.at("exp").is_null()) ||
                 (object.contains("nbf") && !object.at("nbf").is_null());
    if (!payload) {
        if (!timed) std::abort();
        return 0;
    }
    // Compared as text: the parser reads some number texts ("0e400000") as NaN, which equals nothing.
    if (boost::json::serialize(*payload) != boost::json::serialize(object)) std::abort();
    CheckAccepted(*token, *payload, nowSeconds);
    // The same token under another key is refused.
    if (jwt::Validate(*token, "another-key", now)) std::abort();
    return 0;
}
