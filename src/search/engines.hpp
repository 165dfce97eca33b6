#pragma once
// The keyless search: one engine's ordinary HTML result page fetched over HTTPS with a
// desktop browser's identity and cut into result items. Each search runs on a plain thread of
// its own that owns what it touches (the channel, the query, the stop flag) through shared
// pointers, so a caller that stopped listening can leave it running.

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"

namespace brind::search {

inline constexpr std::string_view k_desktop_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view k_engine_bing = "Bing";
inline constexpr std::string_view k_engine_duckduckgo = "DuckDuckGo";

// Result items, or the error text of a failed search.
using EngineItems = std::expected<nlohmann::json, std::string>;

struct EngineOutcome {
    std::string engine;  // as handed to the worker
    EngineItems outcome;
};

// An unbounded channel of outcomes with any number of senders and one receiver. It closes
// when the last sender is gone; a sender whose receiver is gone drops its message.
class OutcomeChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<OutcomeChannel> channel);
        Sender(const Sender& other);
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        void send(EngineOutcome outcome) const;

    private:
        std::shared_ptr<OutcomeChannel> channel_;
    };

    // The next outcome, or nothing once every sender is gone and nothing is left.
    std::optional<EngineOutcome> receive();

private:
    std::mutex mutex_;  // guards queue_ and senders_
    std::condition_variable cv_;
    std::deque<EngineOutcome> queue_;
    int senders_ = 0;
};

// One search against Bing (any name but "DuckDuckGo") or DuckDuckGo: at most 10 items, or
// the error text. Blocks the calling thread for the whole search.
EngineItems search_engines_over_http(const std::string& engine, const std::string& query,
                                     const runtime::CancelToken& stop);

// A worker's body: the search, then exactly one outcome on the channel. Never throws.
void run_engine_search_thread(std::string engine, std::string query, runtime::CancelToken stop,
                              OutcomeChannel::Sender sender);

// Starts the worker on a detached plain thread.
void start_engine_worker(std::string engine, std::string query, runtime::CancelToken stop,
                         const OutcomeChannel::Sender& sender);

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(long status);

// Members form-encoded: "&" between them, spaces as "+", other reserved bytes as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace brind::search
