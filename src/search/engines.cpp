#include "search/engines.hpp"

#include "platform/http.hpp"
#include "search/page_decode.hpp"
#include "search/result_parsers.hpp"
#include "search/search_hosts.hpp"

#include <chrono>
#include <thread>

namespace brind::search {
namespace {

constexpr std::size_t k_engine_items = 10;
constexpr std::chrono::seconds k_engine_limit{20};
constexpr int k_engine_redirects = 10;

struct EngineRow {
    std::string_view word;  // as it appears in the error texts
    std::string url;
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    bool duckduckgo;
};

EngineRow engine_row(const std::string& engine, const std::string& query) {
    const SearchHosts hosts = search_hosts();
    if (engine == k_engine_duckduckgo) return {k_engine_duckduckgo, hosts.duckduckgo + "/html/", {{"q", query}}, {}, true};
    return {k_engine_bing,
            hosts.bing + "/search",
            {{"q", query}, {"setlang", "en"}},
            {{"Accept-Language", "en-US,en;q=0.9"}},
            false};
}

bool accepted(const EngineRow& row, long status) {
    if (status < 200 || status > 299) return false;
    return !(row.duckduckgo && status == 202);
}

// The page text, or the error text of the fetch.
std::expected<std::string, std::string> fetch_engine_page(const EngineRow& row, const runtime::CancelToken& stop) {
    http::Request req;
    req.url = row.url + "?" + form_encode(row.members);
    req.headers = row.extra_headers;
    req.headers.emplace_back("User-Agent", std::string(k_desktop_user_agent));
    req.total_timeout = k_engine_limit;
    req.head_timeout = std::chrono::milliseconds(0);
    req.follow_redirects = true;
    req.max_redirects = k_engine_redirects;

    long status = 0;
    bool head_seen = false;
    std::string content_type;
    std::string body;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
        status = head.status;
        content_type = head.header("content-type").value_or("");
        return accepted(row, status);
    };
    auto on_chunk = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    auto done = http::exchange(req, on_head, on_chunk, http::Cancel(stop.get()));
    if (!done) {
        if (done.error().kind == http::ErrorKind::cancelled) return std::unexpected(std::string(http::k_cancelled));
        if (head_seen) return std::unexpected("web search read failed: " + done.error().error.long_form());
        return std::unexpected("web search could not reach " + std::string(row.word) + ": " + done.error().error.long_form());
    }
    if (!accepted(row, status))
        return std::unexpected(std::string(row.word) + " answered with status " + status_with_reason(status));
    return decode_page_bytes(body, content_type, true);
}

}  // namespace

OutcomeChannel::Sender::Sender(std::shared_ptr<OutcomeChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->senders_;
}

OutcomeChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

OutcomeChannel::Sender::~Sender() {
    std::lock_guard lock(channel_->mutex_);
    if (--channel_->senders_ == 0) channel_->cv_.notify_all();
}

void OutcomeChannel::Sender::send(EngineOutcome outcome) const {
    std::lock_guard lock(channel_->mutex_);
    channel_->queue_.push_back(std::move(outcome));
    channel_->cv_.notify_all();
}

std::optional<EngineOutcome> OutcomeChannel::receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    EngineOutcome next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

EngineItems search_engines_over_http(const std::string& engine, const std::string& query,
                                     const runtime::CancelToken& stop) {
    const EngineRow row = engine_row(engine, query);
    if (stop && stop->raised()) return std::unexpected(std::string(http::k_cancelled));
    auto page = fetch_engine_page(row, stop);
    if (!page) return std::unexpected(std::move(page.error()));
    return row.duckduckgo ? parse_duckduckgo_results(*page, k_engine_items) : parse_bing_results(*page, k_engine_items);
}

void run_engine_search_thread(std::string engine, std::string query, runtime::CancelToken stop,
                              OutcomeChannel::Sender sender) {
    EngineItems outcome = std::unexpected(engine + " sent a page the search could not read");
    try {
        outcome = search_engines_over_http(engine, query, stop);
    } catch (...) {
        // the fault's own text stays here: the model gets the sentence above
    }
    sender.send({std::move(engine), std::move(outcome)});
}

void start_engine_worker(std::string engine, std::string query, runtime::CancelToken stop,
                         const OutcomeChannel::Sender& sender) {
    std::thread(run_engine_search_thread, std::move(engine), std::move(query), std::move(stop), sender).detach();
}

std::string status_with_reason(long status) {
    static constexpr std::pair<long, std::string_view> k_reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
        {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
        {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : k_reasons)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status) + " <unknown status code>";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& members) {
    auto encode = [](std::string_view s) {
        std::string out = http::url_encode_component(s);
        // url_encode_component writes a space as %20; the form encoding writes "+".
        std::string form;
        form.reserve(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out.compare(i, 3, "%20") == 0) {
                form.push_back('+');
                i += 2;
            } else {
                form.push_back(out[i]);
            }
        }
        return form;
    };
    std::string out;
    for (const auto& [name, value] : members) {
        if (!out.empty()) out.push_back('&');
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

}  // namespace brind::search
