#pragma once
// Errors are values. A Result<T> holds either the value or an Error whose outermost
// message is the sentence the user (or the model) sees; the causes beneath it are kept
// for logs and for the long form.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brind {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // A new error that puts `outer` over this one: "open /x" over "No such file or directory".
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

    // The message followed by each cause, joined by ": ".
    std::string long_form() const {
        std::string out = message_;
        for (const Error* c = cause(); c; c = c->cause()) {
            out += ": ";
            out += c->message();
        }
        return out;
    }

private:
    std::string message_;
    std::shared_ptr<Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An Error from the current errno-style code, with `what` as the outer message.
Error os_error(std::string what, int errnum);
// The operating system's text for an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);

namespace detail {
template <typename T, typename E>
T&& result_value(std::expected<T, E>&& r) { return std::move(r).value(); }
template <typename E>
void result_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace brind

// Propagates the error of any std::expected out of the calling function, its error type
// kept (the caller's result converts it, as Error converts to a provider error); otherwise
// yields the value.
//   auto text = TRY(read_file(path));
#define TRY(...)                                                                  \
    ({                                                                            \
        auto _brind_try_result = (__VA_ARGS__);                                   \
        if (!_brind_try_result) [[unlikely]]                                      \
            return std::unexpected(std::move(_brind_try_result).error());         \
        ::brind::detail::result_value(std::move(_brind_try_result));             \
    })

// Like TRY, but puts a context message over the error: TRY_CTX(open(p), "open " + p).
#define TRY_CTX(expr, ...)                                                        \
    ({                                                                            \
        auto _brind_try_result = (expr);                                          \
        if (!_brind_try_result) [[unlikely]]                                      \
            return std::unexpected(                                               \
                std::move(_brind_try_result).error().context(__VA_ARGS__));       \
        ::brind::detail::result_value(std::move(_brind_try_result));             \
    })
