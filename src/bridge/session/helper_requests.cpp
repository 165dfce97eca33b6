// One connection of the helper server: the request read by hand so that the checks run in a
// fixed order (route before method, the body's size before any body byte), then the answer.
#include "bridge/session/helper_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "bridge/session/preview_tools.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

constexpr std::string_view k_status_ok = "200 OK";
constexpr std::string_view k_status_accepted = "202 Accepted";
constexpr std::string_view k_status_bad_request = "400 Bad Request";
constexpr std::string_view k_status_not_found = "404 Not Found";
constexpr std::string_view k_status_not_allowed = "405 Method Not Allowed";
constexpr std::string_view k_status_too_large = "413 Payload Too Large";

constexpr std::string_view k_default_protocol_version = "2025-03-26";

// A buffered reader over the connection; every read waits at most the socket's time-out.
class HelperReader {
public:
    explicit HelperReader(int fd) : fd_(fd) {}

    enum class Line { ok, too_long, failed };

    // Bytes up to and including the first line feed, or to the end of the stream.
    Line read_line(std::string& out, std::size_t limit) {
        out.clear();
        for (;;) {
            if (pos_ == len_) {
                const int got = fill();
                if (got < 0) return Line::failed;
                if (got == 0) return Line::ok;
            }
            const char* start = buffer_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
            out.append(start, take);
            pos_ += take;
            if (out.size() > limit) return Line::too_long;
            if (nl) return Line::ok;
        }
    }

    // Exactly `count` bytes appended to `out`; false on a read failure or an early end.
    bool read_exact(std::string& out, std::size_t count) {
        while (count > 0) {
            if (pos_ == len_ && fill() <= 0) return false;
            const std::size_t take = std::min(count, len_ - pos_);
            out.append(buffer_ + pos_, take);
            pos_ += take;
            count -= take;
        }
        return true;
    }

private:
    // Bytes read, 0 at the end of the stream, -1 on an error or the time-out.
    int fill() {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return n > 0 ? 1 : 0;
        }
    }

    int fd_;
    char buffer_[k_helper_read_buffer];
    std::size_t pos_ = 0, len_ = 0;
};

struct HelperRequestHead {
    std::string method;
    std::string path;
    std::string host;
    std::string authorization;
    bool origin_seen = false;
    std::uint64_t content_length = 0;
    bool chunked = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// An unsigned number in `base` (10 or 16) with an optional leading "+"; nothing for empty
// text, a sign alone, any other character or a value beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

void write_helper_response(int fd, std::string_view status, const std::optional<std::string>& body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\n";
    if (body) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (body) out += *body;
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The request line and headers; nothing when the connection is to be closed unanswered.
std::optional<HelperRequestHead> read_request_head(HelperReader& reader) {
    HelperRequestHead head;
    std::string line;
    if (reader.read_line(line, k_helper_line_limit) != HelperReader::Line::ok) return std::nullopt;
    if (!text::is_valid_utf8(line)) return std::nullopt;
    {
        std::size_t i = 0;
        auto word = [&]() {
            while (i < line.size() && is_space(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            return line.substr(start, i - start);
        };
        head.method = word();
        head.path = word();
    }
    for (std::size_t count = 0;; ++count) {
        if (count > k_helper_header_limit) return std::nullopt;
        if (reader.read_line(line, k_helper_line_limit) != HelperReader::Line::ok) return std::nullopt;
        if (!text::is_valid_utf8(line)) return std::nullopt;
        if (text::trim(line).empty()) break;  // the empty line, or the end of the stream
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = text::ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
        const std::string_view value = text::trim(std::string_view(line).substr(colon + 1));
        if (name == "host") head.host = std::string(value);
        else if (name == "origin") head.origin_seen = true;
        else if (name == "content-length") head.content_length = parse_unsigned(value, 10).value_or(0);
        else if (name == "transfer-encoding") head.chunked = head.chunked || text::ascii_lower(value).find("chunked") != std::string::npos;
        else if (name == "authorization") head.authorization = std::string(value);
    }
    return head;
}

// The token of an "Authorization: Bearer {token}" value; empty for any other form.
std::string_view bearer_token(std::string_view value) {
    constexpr std::string_view scheme = "bearer ";
    if (value.size() < scheme.size() || text::ascii_lower(value.substr(0, scheme.size())) != scheme) return {};
    return text::trim(value.substr(scheme.size()));
}

// The chat of a routed request: "/mcp/{session}" with the token in the bearer header, or
// "/mcp/{token}/{session}" for a caller that cannot send a header.
std::optional<std::string> route_request(const HelperRequestHead& head, std::string_view server_token,
                                         std::uint16_t port) {
    constexpr std::string_view prefix = "/mcp/";
    std::string_view path = head.path;
    if (path.size() < prefix.size() || !path.starts_with(prefix)) return std::nullopt;
    const std::string port_text = std::to_string(port);
    if (head.host != "127.0.0.1:" + port_text && head.host != "localhost:" + port_text) return std::nullopt;
    if (head.origin_seen) return std::nullopt;
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return check_helper_route(server_token, bearer_token(head.authorization), path);
    return check_helper_route(server_token, path.substr(0, slash), path.substr(slash + 1));
}

struct ChunkedBody {
    enum class Outcome { body, status, failed } outcome = Outcome::body;
    std::string body;
    std::string_view status;
};

ChunkedBody read_chunked_body(HelperReader& reader) {
    ChunkedBody out;
    std::string line;
    auto failed = [&] {
        out.outcome = ChunkedBody::Outcome::failed;
        return out;
    };
    auto status = [&](std::string_view s) {
        out.outcome = ChunkedBody::Outcome::status;
        out.status = s;
        return out;
    };
    for (;;) {
        const auto read = reader.read_line(line, k_helper_line_limit);
        if (read == HelperReader::Line::failed) return failed();
        if (read == HelperReader::Line::too_long) return status(k_status_bad_request);
        if (line.empty()) return status(k_status_bad_request);  // the end of the stream
        std::string_view size_text = text::trim(line);
        if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
        const auto size = parse_unsigned(text::trim(size_text), 16);
        if (!size) return status(k_status_bad_request);
        if (*size == 0) {
            for (;;) {  // trailers
                const auto trailer = reader.read_line(line, k_helper_line_limit);
                if (trailer != HelperReader::Line::ok) return failed();
                if (text::trim(line).empty()) return out;
            }
        }
        if (*size > k_helper_body_limit - out.body.size()) return status(k_status_too_large);
        if (!reader.read_exact(out.body, static_cast<std::size_t>(*size))) return failed();
        if (reader.read_line(line, k_helper_line_limit) != HelperReader::Line::ok) return failed();
    }
}

nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string_view message) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<nlohmann::json> helper_mcp_call(const nlohmann::json& request, const std::string& session_id) {
    if (!request.is_object()) return std::nullopt;
    const auto id_it = request.find("id");
    if (id_it == request.end() || id_it->is_null()) return std::nullopt;
    const nlohmann::json& id = *id_it;
    const auto method_it = request.find("method");
    const std::string method = method_it != request.end() && method_it->is_string() ? method_it->get<std::string>() : "";
    const nlohmann::json params = request.contains("params") ? request.at("params") : nlohmann::json(nullptr);
    if (method == "ping") return rpc_result(id, nlohmann::json::object());
    if (method == "initialize") {
        nlohmann::json version = std::string(k_default_protocol_version);
        if (params.is_object() && params.contains("protocolVersion") && params.at("protocolVersion").is_string())
            version = params.at("protocolVersion");
        return rpc_result(id, {{"protocolVersion", version},
                               {"capabilities", {{"tools", nlohmann::json::object()}}},
                               {"serverInfo", {{"name", "brindlemarsh"}, {"version", "0.1.0"}}}});
    }
    if (method == "tools/list") return rpc_result(id, {{"tools", preview_tool_defs()}});
    if (method == "tools/call") {
        const nlohmann::json* name = params.is_object() && params.contains("name") ? &params.at("name") : nullptr;
        if (!name || !name->is_string() || !is_preview_tool(name->get<std::string>()))
            return rpc_error(id, -32602, "Unknown tool");
        const nlohmann::json args = params.contains("arguments") ? params.at("arguments") : nlohmann::json(nullptr);
        return rpc_result(id, call_preview_tool(name->get<std::string>(), args, session_id));
    }
    return rpc_error(id, -32601, "Method not found");
}

void serve_helper_connection(int connection, const std::string& server_token, std::uint16_t port) {
    process::UniqueFd fd(connection);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(k_helper_receive_timeout.count());
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return;
    HelperReader reader(fd.get());
    const auto head = read_request_head(reader);
    if (!head) return;
    const auto session = route_request(*head, server_token, port);
    if (!session) return write_helper_response(fd.get(), k_status_not_found, std::nullopt);
    if (head->method != "POST") return write_helper_response(fd.get(), k_status_not_allowed, std::nullopt);
    std::string body;
    if (head->chunked) {
        auto chunked = read_chunked_body(reader);
        if (chunked.outcome == ChunkedBody::Outcome::failed) return;
        if (chunked.outcome == ChunkedBody::Outcome::status)
            return write_helper_response(fd.get(), chunked.status, std::nullopt);
        body = std::move(chunked.body);
    } else {
        if (head->content_length > k_helper_body_limit)
            return write_helper_response(fd.get(), k_status_too_large, std::nullopt);
        if (!reader.read_exact(body, static_cast<std::size_t>(head->content_length))) return;
    }
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_discarded()) return write_helper_response(fd.get(), k_status_bad_request, std::nullopt);
    const auto answer = helper_mcp_call(request, *session);
    if (!answer) return write_helper_response(fd.get(), k_status_accepted, std::nullopt);
    write_helper_response(fd.get(), k_status_ok, answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace brind::bridge
