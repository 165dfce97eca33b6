#pragma once
// One call of the page's invoke(name, args): what the shell hands to the back end's
// command handler. Kept free of GTK so that the command layer and its tests need no display.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brind::shell {

// How a call settles: a JSON value, or an error value (the error text as a JSON string).
// Results are ordered JSON so that a record reaches the page in its declared field order;
// a map built as nlohmann::json converts with its keys in byte order.
struct ReplyOutcome {
    bool ok = true;
    nlohmann::ordered_json value;  // the result, or the error text as a JSON string
};

// The one-shot reply handle of an invocation. It may be moved to any thread; the first
// settle wins and later ones are ignored. The sink is supplied by whoever delivers the
// call (the shell posts the outcome to the main thread; tests record it).
class Reply {
public:
    using Sink = std::function<void(ReplyOutcome)>;

    Reply() = default;
    explicit Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

    void ok(nlohmann::ordered_json value) { settle({true, std::move(value)}); }
    void error(const std::string& text) { settle({false, nlohmann::ordered_json(text)}); }
    void settle(ReplyOutcome outcome) {
        if (!state_ || state_->settled.exchange(true)) return;
        if (state_->sink) state_->sink(std::move(outcome));
    }
    bool settled() const { return state_ && state_->settled.load(); }
    bool valid() const { return state_ != nullptr; }

private:
    struct State {
        std::atomic<bool> settled{false};
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string name;  // compared byte for byte
    // A JSON value (normally an object keyed by argument name) or a raw byte payload.
    std::variant<nlohmann::json, std::vector<std::uint8_t>> payload = nlohmann::json::object();
    std::string webview_label;  // label of the calling web view ("main", ...)
    Reply reply;
};

// The back end's handler for every invocation the shell does not answer itself. It returns
// false only for a name it does not know, without using the reply; the shell then settles
// the call with "Command {name} not found".
using CommandHandler = std::function<bool(Invocation&&)>;

}  // namespace brind::shell
