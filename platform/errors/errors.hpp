#pragma once
// Errors are values: an Error carries a message, an optional wrapped cause, an optional identity (for the
// named errors that callers compare against) and an optional numeric code (for example an HTTP status).
// Result<T> holds either a T or an Error.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errors {

class Error {
public:
    // A plain error with the given text.
    static Error New(std::string message);
    // A named error: a process-wide constant compared by identity with Is().
    static Error Named(std::string message);
    // An error that carries a numeric code (framework errors carry the HTTP status here).
    static Error WithCode(int code, std::string message);
    // Wraps cause: format holds one "%w", which prints the cause's message; Is() still finds the cause.
    static Error Wrap(std::string_view format, const Error& cause);

    const std::string& Message() const { return impl_->message; }
    // True when this error or one it wraps (transitively) is the same named error as target.
    bool Is(const Error& target) const;
    // The first code found along the chain of wrapped errors.
    std::optional<int> Code() const;
    // The directly wrapped error, if any.
    std::optional<Error> Cause() const;

private:
    struct Impl {
        std::string message;
        std::shared_ptr<const Impl> cause;
        const void* identity = nullptr;
        std::optional<int> code;
    };
    explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Replaces each "%v" in format, in order, by the given texts (the "%v" of the error vocabulary).
std::string Sprintv(std::string_view format, std::initializer_list<std::string_view> values);

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace errors
