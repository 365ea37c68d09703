/*
 * Turns environment text into typed field values for the loader templates. parseEnvTag splits an
 * annotation into key and default, lookupEnv fetches the text, and the functions in detail convert
 * it. A converter that can fail writes its field after the whole text has been accepted, and wraps
 * its reason with the key.
 */
#include "app/config/loader.hpp"

#include <cstdlib>

#include "platform/timefmt/timefmt.hpp"

namespace config {

namespace {

errors::Error conversionFailed(std::string_view key, const errors::Error& reason) {
    return errors::Error::Wrap("env " + std::string(key) + ": %w", reason);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

EnvTag parseEnvTag(std::string_view tag) {
    EnvTag out;
    // Later commas belong to the default: "HOSTS,a,b" gives the key "HOSTS" and the default "a,b".
    auto comma = tag.find(',');
    if (comma == std::string_view::npos) {
        out.key.assign(tag);
    } else {
        out.key.assign(tag.substr(0, comma));
        out.defaultValue.emplace(tag.substr(comma + 1));
    }
    return out;
}

std::optional<std::string> lookupEnv(const std::string& key) {
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(value);
}

namespace detail {

errors::Status setFlag(bool& field, std::string_view value, std::string_view key) {
    // Exact spellings: "tRUE", "yes" and the empty string are refused.
    if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True") {
        field = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" ||
               value == "False") {
        field = false;
    } else {
        return conversionFailed(key, errors::Error::New("invalid flag \"" + std::string(value) + "\""));
    }
    return errors::Ok();
}

errors::Status setDuration(std::chrono::nanoseconds& field, std::string_view value, std::string_view key) {
    auto parsed = timefmt::ParseDuration(value);
    if (!parsed) return conversionFailed(key, parsed.error());
    field = *parsed;
    return errors::Ok();
}

errors::Status setInteger(int64_t& field, std::string_view value, std::string_view key, int64_t min, int64_t max) {
    auto invalid = [&] {
        return conversionFailed(key, errors::Error::New("invalid integer \"" + std::string(value) + "\""));
    };
    std::string_view digits = value;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Catches both the empty value and a lone sign.
    if (digits.empty()) return invalid();
    // Accumulate the magnitude unsigned so that the most negative value still fits.
    const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    uint64_t magnitude = 0;
    // Remembered instead of returned at once, so that a bad character further on is still reported
    // as an invalid integer and not as out of range.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude cannot wrap. For int8 the limit is 127:
        // after 12, a digit 7 passes because (127 - 7) / 10 is 12, while a digit 8 gives 11 and
        // overflows.
        if (magnitude > (limit - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
    }
    if (overflow) {
        return conversionFailed(key, errors::Error::New("integer \"" + std::string(value) + "\" out of range"));
    }
    // Negates by way of magnitude - 1, because the magnitude of the lowest int64_t does not fit
    // the signed type. For 128 this is -127 - 1 = -128.
    field =
        negative ? (magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1) : static_cast<int64_t>(magnitude);
    return errors::Ok();
}

void setList(std::vector<std::string>& field, std::string_view value) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty pieces are dropped, so "a, ,b," gives a and b. The last piece sets start to size + 1,
    // which ends the loop.
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view piece = value.substr(start, end - start);
        while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    field = std::move(out);
}

errors::Error unsupported(std::string_view format, std::string_view kind, std::string_view key) {
    return errors::Error::New(errors::Sprintv(format, {kind, key}));
}

}  // namespace detail

}  // namespace config
