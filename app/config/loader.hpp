#pragma once
// The generic environment loader behind config::load(): a section record is described by a table of its fields
// (name, env annotation, how to store a value), walked in declaration order. Also the .env file reader.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace config {

// An env annotation split at its first comma: "KEY", "KEY,default", ",default" or "KEY," (empty default).
struct EnvTag {
    std::string key;                          // may be empty: the field's own name is used then
    std::optional<std::string> defaultValue;  // absent when the annotation has no comma
};
EnvTag parseEnvTag(std::string_view tag);

namespace detail {
errors::Status setFlag(bool& field, std::string_view value, std::string_view key);
errors::Status setDuration(std::chrono::nanoseconds& field, std::string_view value, std::string_view key);
errors::Status setInteger(int64_t& field, std::string_view value, std::string_view key, int64_t min, int64_t max);
void setList(std::vector<std::string>& field, std::string_view value);
errors::Error unsupported(std::string_view format, std::string_view kind, std::string_view key);

template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};

// The kind names used in "unsupported" errors.
template <class T>
constexpr std::string_view kindName() {
    if constexpr (std::is_same_v<T, float>)
        return "float32";
    else if constexpr (std::is_same_v<T, double>)
        return "float64";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
        return "int64";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        constexpr std::string_view names[] = {"int8", "int16", "int32", "int64"};
        return names[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        constexpr std::string_view names[] = {"uint8", "uint16", "uint32", "uint64"};
        return names[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
    } else if constexpr (std::is_pointer_v<T>)
        return "ptr";
    else if constexpr (isVector<T>::value)
        return "slice";
    else if constexpr (std::is_class_v<T>)
        return "struct";
    else
        return "unknown";
}
}  // namespace detail

// Converts value according to the field's kind and stores it; key only names the setting in error texts.
// A failed conversion leaves the field as it was and reads "env KEY: reason".
template <class T>
errors::Status setValue(T& field, std::string_view value, std::string_view key) {
    if constexpr (std::is_same_v<T, bool>) {
        return detail::setFlag(field, value, key);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return detail::setDuration(field, value, key);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t v = 0;
        auto st = detail::setInteger(v, value, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (st) field = static_cast<T>(v);
        return st;
    } else if constexpr (std::is_same_v<T, std::string>) {
        field.assign(value);
        return errors::Ok();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        detail::setList(field, value);
        return errors::Ok();
    } else if constexpr (detail::isVector<T>::value) {
        return detail::unsupported("unsupported slice type %v for env %v", detail::kindName<typename T::value_type>(),
                                   key);
    } else {
        return detail::unsupported("unsupported type %v for env %v", detail::kindName<T>(), key);
    }
}

// One field of a section record: a plain setting (set) or a nested record (loadNested).
template <class S>
struct Field {
    std::string_view name;  // the field's own name, the key when the annotation names none
    std::string_view tag;   // the env annotation; empty when the field has none
    std::function<errors::Status(S&, std::string_view value, std::string_view key)> set;
    std::function<errors::Status(S&)> loadNested;
};

template <class S>
using Fields = std::vector<Field<S>>;

// A plain setting stored in member.
template <class S, class T>
Field<S> Setting(T S::*member, std::string_view name, std::string_view tag = {}) {
    return Field<S>{name, tag,
                    [member](S& record, std::string_view value, std::string_view key) {
                        return setValue(record.*member, value, key);
                    },
                    nullptr};
}

// Fills one record from the environment, field by field in table order. The first failure ends the record at
// once: later fields are not touched, not even from their defaults.
template <class S>
errors::Status loadStruct(S& record, const Fields<S>& fields);

// A nested record loaded with its own table; its annotation is not consulted.
template <class S, class T>
Field<S> Nested(T S::*member, std::string_view name, const Fields<T>& fields) {
    return Field<S>{name, {}, nullptr, [member, &fields](S& record) { return loadStruct(record.*member, fields); }};
}

// Looks a key up in the process environment; present-but-empty counts as found.
std::optional<std::string> lookupEnv(const std::string& key);

template <class S>
errors::Status loadStruct(S& record, const Fields<S>& fields) {
    for (const auto& field : fields) {
        if (field.loadNested) {
            if (auto st = field.loadNested(record); !st) return st;
            continue;
        }
        EnvTag tag = parseEnvTag(field.tag);
        if (tag.key.empty()) tag.key.assign(field.name);
        std::optional<std::string> value = lookupEnv(tag.key);
        if (!value) value = std::move(tag.defaultValue);
        if (!value) continue;
        if (auto st = field.set(record, *value, tag.key); !st) return st;
    }
    return errors::Ok();
}

// Loads the section record at dst with the given table.
template <class S>
errors::Status loadEnv(S* dst, const Fields<S>& fields) {
    if (dst == nullptr) return errors::Error::New("dst must be pointer to struct");
    return loadStruct(*dst, fields);
}

// The statements of a .env text in file order (a key given twice keeps its first place and its last value).
// Fails as a whole on a malformed key, an unterminated quoted value or a value that expansion makes longer
// than 64 KiB; the reason never repeats a value.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
errors::Result<EnvPairs> parseDotenv(std::string_view text);

// Reads the .env file at path and puts each of its keys that the environment lacks into the environment.
// Nothing is applied when the file cannot be read or parsed.
errors::Status applyDotenv(const std::string& path);

}  // namespace config
