#include "mcp/sign_in_return.hpp"

#include "mcp/address_rules.hpp"
#include "mcp/mcp_commands.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace brind::mcp {
namespace {

constexpr std::string_view k_title_success = "Signed in";
constexpr std::string_view k_title_failure = "Sign-in did not finish";
constexpr std::string_view k_waiting_text = "Waiting for the sign-in.";
constexpr std::string_view k_stale_text = "This sign-in link is out of date. Start it again from BRINDLEMARSH.";
constexpr std::string_view k_success_text = "You can close this tab and go back to BRINDLEMARSH.";
constexpr std::string_view k_no_code_text = "No sign-in code came back. Start it again from BRINDLEMARSH.";
constexpr std::string_view k_other_server_text = "This sign-in came back from another server. Start it again from BRINDLEMARSH.";

constexpr std::string_view k_page_template =
    "<!doctype html><meta charset=utf-8><title>BRINDLEMARSH</title>"
    "<body style=\"font-family:system-ui,sans-serif;display:grid;place-items:center;height:90vh;margin:0;"
    "background:#f7f7f8;color:#191a1c\"><div style=\"text-align:center\"><h2 style=\"margin:0 0 8px\">{TITLE}</h2>"
    "<p style=\"margin:0;color:#5f6368\">{TEXT}</p></div>";

Error os_failure(int errnum) { return Error(os_error_text(errnum)); }

Result<void> set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0)
        return fail(os_failure(errno));
    return {};
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

void answer_sign_in_page(int connection, bool success, std::string_view text) {
    const std::string page = sign_in_page_html(success, text);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    std::string_view rest = answer;
    while (!rest.empty()) {
        const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the browser went away: nothing to tell it
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool superseded(std::uint64_t generation) { return sign_in_generation().load() != generation; }

// The bytes up to and including the first line feed, or what arrived of them within the read
// limit. Read failures end the reading; the line is then what came. None when a newer
// generation began meanwhile: a connection that says nothing must not hold a cancel up for
// the whole read limit, so the counter is looked at as often as in the idle wait.
std::optional<std::string> read_request_line(int connection, std::uint64_t generation) {
    const auto deadline = std::chrono::steady_clock::now() + k_return_read_limit;
    std::string line;
    char buffer[8192];
    while (line.find('\n') == std::string::npos && line.size() < k_return_line_bytes) {
        if (superseded(generation)) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{connection, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, k_sign_in_poll).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
    if (!text::is_valid_utf8(line)) return std::string();
    return line;
}

// The second word of the line, words being separated by Unicode white space.
std::string_view request_target(std::string_view line) {
    std::size_t pos = 0;
    int word = 0;
    while (pos < line.size()) {
        while (pos < line.size()) {
            auto c = text::decode_char(line, pos);
            if (!text::is_unicode_space(c.value)) break;
            pos += c.len;
        }
        const std::size_t start = pos;
        while (pos < line.size()) {
            auto c = text::decode_char(line, pos);
            if (text::is_unicode_space(c.value)) break;
            pos += c.len;
        }
        if (pos > start && ++word == 2) return line.substr(start, pos - start);
    }
    return {};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX escapes are decoded.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Name to value; the last value of a repeated name counts.
std::map<std::string, std::string> callback_parameters(std::string_view query) {
    std::map<std::string, std::string> out;
    for (std::string_view pair : text::split(query, "&")) {
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        out[std::move(name)] = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    return out;
}

// What one connection to the return address decides.
struct Visit {
    enum class Kind { go_on, code, failed } kind = Kind::go_on;
    std::string value;  // the code, or the failure's text
};

Visit serve_connection(int connection, std::string_view expected_state, std::optional<std::string_view> expected_issuer,
                       std::uint64_t generation) {
    const auto read = read_request_line(connection, generation);
    if (!read) return {Visit::Kind::failed, std::string(k_sign_in_cancelled)};
    const std::string& line = *read;
    auto parsed = url::parse("http://127.0.0.1" + std::string(request_target(line)));
    if (!parsed) return {};
    if (parsed->pathname() != "/callback") {
        answer_sign_in_page(connection, false, k_waiting_text);
        return {};
    }
    const auto params = callback_parameters(parsed->query().value_or(""));
    auto get = [&](const char* name) -> const std::string* {
        auto it = params.find(name);
        return it == params.end() ? nullptr : &it->second;
    };
    const std::string* state = get("state");
    if (!state || *state != expected_state) {
        answer_sign_in_page(connection, false, k_stale_text);
        return {};
    }
    // A code that names another issuer was meant for another server's sign-in (a mix-up):
    // it must never reach this server's token endpoint.
    if (const std::string* iss = get("iss"); iss && expected_issuer && *iss != *expected_issuer) {
        answer_sign_in_page(connection, false, k_other_server_text);
        return {Visit::Kind::failed, std::string(k_sign_in_server_mismatch)};
    }
    if (const std::string* error = get("error")) {
        const std::string* description = get("error_description");
        const std::string message = description ? *description : *error;
        answer_sign_in_page(connection, false, message + ". You can close this tab.");
        return {Visit::Kind::failed, "the sign-in was refused: " + message};
    }
    if (const std::string* code = get("code")) {
        answer_sign_in_page(connection, true, k_success_text);
        return {Visit::Kind::code, *code};
    }
    answer_sign_in_page(connection, false, k_no_code_text);
    return {Visit::Kind::failed, "no sign-in code came back"};
}

}  // namespace

std::string sign_in_page_html(bool success, std::string_view text) {
    std::string page(k_page_template);
    page.replace(page.find("{TITLE}"), 7, success ? k_title_success : k_title_failure);
    page.replace(page.find("{TEXT}"), 6, escape_html(text));
    return page;
}

Result<ReturnAddress> open_return_address() {
    const Error refused("could not open the sign-in return address");
    process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(refused);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
        return fail(refused);
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_failure(errno));
    ReturnAddress out;
    out.port = ntohs(addr.sin_port);
    out.redirect_uri = "http://127.0.0.1:" + std::to_string(out.port) + "/callback";
    out.listener = std::move(fd);
    return out;
}

Result<void> open_sign_in_page(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || !(parsed->scheme() == "https" || is_loopback_http_address(address)))
        return fail("this connector's sign-in page is not a web address, so it was not opened");
    process::SpawnOptions options;
    options.argv = {"xdg-open", std::string(address)};
    options.out = process::SpawnOptions::Stdio::inherit;
    options.err = process::SpawnOptions::Stdio::inherit;
    auto child = process::spawn(std::move(options));
    if (!child) return fail("could not open the browser");
    (*child)->detach();  // reaped in the background; what the browser does is not followed
    return {};
}

Result<std::string> wait_for_oauth_callback(const ReturnAddress& address, std::string_view expected_state,
                                            std::uint64_t generation, std::optional<std::string_view> expected_issuer) {
    const int listener = address.listener.get();
    TRY(set_nonblocking(listener, true));
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_sign_in_wait;
    if (superseded(generation)) return fail(std::string(k_sign_in_cancelled));
    for (;;) {
        if (clock.mono() > deadline) return fail(std::string(k_sign_in_timed_out));
        process::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) return fail(os_failure(err));
            clock.sleep_for(k_sign_in_poll, nullptr);
        } else {
            TRY(set_nonblocking(connection.get(), false));
            Visit visit = serve_connection(connection.get(), expected_state, expected_issuer, generation);
            if (visit.kind == Visit::Kind::code) return std::move(visit.value);
            if (visit.kind == Visit::Kind::failed) return fail(std::move(visit.value));
        }
        if (superseded(generation)) return fail(std::string(k_sign_in_cancelled));
    }
}

}  // namespace brind::mcp
