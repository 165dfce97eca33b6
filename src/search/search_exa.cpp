#include "search/search_exa.hpp"

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "search/search_hosts.hpp"
#include "search/web_search.hpp"

#include <mutex>
#include <vector>

namespace brind::search {
namespace {

using Instant = std::chrono::steady_clock::time_point;

struct ExaPause {
    std::mutex mutex;  // guards until
    std::optional<Instant> until;
};

ExaPause& exa_pause() {
    static auto* p = new ExaPause;  // immortal: searches may run while the process ends
    return *p;
}

bool exa_paused() {
    auto& p = exa_pause();
    std::lock_guard lock(p.mutex);
    return p.until && runtime::clock().mono() < *p.until;
}

// A line without its line feed and without a carriage return before it.
std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto piece : text::split(text, "\n")) out.push_back(without_cr(piece));
    return out;
}

bool is_reply_to_request(const nlohmann::json& message) {
    if (!message.is_object()) return false;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer() || *id != 1) return false;
    return message.contains("result") || message.contains("error");
}

std::optional<nlohmann::json> reply_in(std::string_view text) {
    auto parsed = json::parse_strict(text::trim(text));
    if (!parsed || !is_reply_to_request(*parsed)) return std::nullopt;
    return std::move(*parsed);
}

bool is_error_reply(const nlohmann::json& reply) {
    if (reply.contains("error")) return true;
    const auto result = reply.find("result");
    return result != reply.end() && result->is_object() && result->contains("isError") &&
           (*result)["isError"] == true;
}

std::string reply_text(const nlohmann::json& reply) {
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return {};
    const auto content = result->find("content");
    if (content == result->end() || !content->is_array()) return {};
    std::vector<std::string> parts;
    for (const auto& element : *content)
        if (element.is_object() && element.contains("text") && element["text"].is_string())
            parts.push_back(element["text"].get<std::string>());
    return text::join(parts, "\n");
}

}  // namespace

nlohmann::json exa_request(const std::string& query, unsigned max) {
    return nlohmann::json{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "web_search_exa"}, {"arguments", {{"query", query}, {"numResults", max}}}}},
    };
}

std::optional<nlohmann::json> exa_reply(std::string_view body) {
    for (auto line : lines_of(body))
        if (line.starts_with("data:"))
            if (auto reply = reply_in(line.substr(5))) return reply;
    return reply_in(body);
}

std::optional<nlohmann::json> exa_block_item(std::string_view block) {
    const auto lines = lines_of(block);
    const std::string title(text::trim(lines.empty() ? std::string_view() : lines.front()));
    std::string address;
    std::string snippet;
    bool in_snippet = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::string_view trimmed = text::trim(line);
        if (line.starts_with("URL: ")) {
            address = std::string(text::trim(line.substr(5)));
        } else if (line.starts_with("Highlights:") || line.starts_with("Text:")) {
            in_snippet = true;
        } else if (trimmed == "---") {
            break;
        } else if (!in_snippet || trimmed == "..." || trimmed.empty()) {
            continue;
        } else {
            if (!snippet.empty()) snippet.push_back(' ');
            snippet += trimmed;
        }
    }
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    if (!web || title.empty()) return std::nullopt;
    return nlohmann::json{
        {"title", title}, {"url", address}, {"snippet", std::string(text::take_chars(snippet, k_exa_snippet_chars))}};
}

nlohmann::json exa_items(std::string_view text, unsigned max) {
    constexpr std::string_view k_title = "Title: ";
    nlohmann::json items = nlohmann::json::array();
    for (auto block : text::split(text, std::string("\n") + std::string(k_title))) {
        while (block.starts_with(k_title)) block.remove_prefix(k_title.size());
        if (items.size() >= max) break;
        if (auto item = exa_block_item(block)) items.push_back(std::move(*item));
    }
    return items;
}

void back_off_exa(std::chrono::seconds pause) {
    auto& p = exa_pause();
    std::lock_guard lock(p.mutex);
    p.until = runtime::clock().mono() + pause;
}

void reset_exa_pause_for_tests() {
    auto& p = exa_pause();
    std::lock_guard lock(p.mutex);
    p.until.reset();
}

std::expected<ExaAnswer, ExaNoAnswer> post_exa_search(const nlohmann::json& request, const runtime::CancelToken& stop,
                                                      const ExaOptions& options) {
    http::Request req;
    req.method = "POST";
    req.url = search_hosts().exa + "/mcp?tools=web_search_exa";
    req.headers = {{"Accept", "application/json, text/event-stream"},
                   {"Content-Type", "application/json"},
                   {"User-Agent", std::string(k_exa_user_agent)}};
    req.body = json::to_compact(request);
    req.total_timeout = options.request_limit;
    std::optional<long> status;
    std::string body;
    auto done = http::exchange(
        req,
        [&](const http::Response& head) {
            status = head.status;
            return true;
        },
        [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        },
        http::Cancel(stop.get()));
    if (!done) {
        if (done.error().kind == http::ErrorKind::cancelled || stop_raised(stop))
            return std::unexpected(ExaNoAnswer::stopped);
        // A status line that came in with a body that could not be read: the body counts as empty.
        if (!status) return std::unexpected(ExaNoAnswer::failed);
        return ExaAnswer{*status, {}};
    }
    return ExaAnswer{done->status, text::lossy_utf8(body)};
}

std::optional<nlohmann::json> search_exa(const std::string& query, unsigned max, const runtime::CancelToken& stop,
                                         const ExaOptions& options) {
    if (exa_paused()) return std::nullopt;
    auto answer = post_exa_search(exa_request(query, max), stop, options);
    if (!answer) {
        // One run's stop says nothing about the endpoint: it must not pause it for every run.
        if (answer.error() == ExaNoAnswer::failed) back_off_exa(k_exa_failure_pause);
        return std::nullopt;
    }
    if (answer->status == 429 || answer->body.find(k_exa_rate_limit_marker) != std::string::npos) {
        back_off_exa(k_exa_rate_limit_pause);
        return std::nullopt;
    }
    if (answer->status != 200) {
        back_off_exa(k_exa_failure_pause);
        return std::nullopt;
    }
    auto reply = exa_reply(answer->body);
    if (!reply || is_error_reply(*reply)) return std::nullopt;
    nlohmann::json items = exa_items(reply_text(*reply), max);
    if (items.empty()) return std::nullopt;
    return nlohmann::json{{"ok", true}, {"query", query}, {"results", std::move(items)}};
}

}  // namespace brind::search
