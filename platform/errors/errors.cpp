/*
 * Builds reference-counted error nodes and walks the chain they form. Each factory fills a fresh
 * node, then hands it over as const, so copies of an Error share it and wrapping only links to the
 * cause's node. Lookups go from the outermost node along the cause links until one matches or the
 * chain ends.
 */
#include "platform/errors/errors.hpp"

namespace errors {

Error Error::New(std::string message) {
    auto impl = std::make_shared<Impl>();
    impl->message = std::move(message);
    return Error(std::move(impl));
}

Error Error::Named(std::string message) {
    auto impl = std::make_shared<Impl>();
    impl->message = std::move(message);
    // The node's own address is unique while it lives, so named errors with equal text stay
    // distinct.
    impl->identity = impl.get();
    return Error(std::move(impl));
}

Error Error::WithCode(int code, std::string message) {
    auto impl = std::make_shared<Impl>();
    impl->message = std::move(message);
    impl->code = code;
    return Error(std::move(impl));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
    auto impl = std::make_shared<Impl>();
    auto at = format.find("%w");
    if (at == std::string_view::npos) {
        impl->message = std::string(format);
    } else {
        impl->message.reserve(format.size() + cause.Message().size());
        // "load: %w" around "timeout" has at = 6 and gives "load: timeout".
        impl->message.append(format.substr(0, at)).append(cause.Message()).append(format.substr(at + 2));
    }
    impl->cause = cause.impl_;
    return Error(std::move(impl));
}

bool Error::Is(const Error& target) const {
    // Unnamed nodes all have a null identity and would otherwise match each other.
    if (target.impl_->identity == nullptr) return false;
    for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.get()) {
        if (e->identity == target.impl_->identity) return true;
    }
    return false;
}

std::optional<int> Error::Code() const {
    for (const Impl* e = impl_.get(); e != nullptr; e = e->cause.get()) {
        // Tests presence, not value, so a code of 0 counts too.
        if (e->code) return e->code;
    }
    return std::nullopt;
}

std::optional<Error> Error::Cause() const {
    if (!impl_->cause) return std::nullopt;
    return Error(impl_->cause);
}

std::string Sprintv(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        // A "%v" left over once the values run out is copied literally.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'v' && next != values.end()) {
            out.append(*next++);
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

}  // namespace errors
