#include "search/page_reader.hpp"

#include "docs/text_pages.hpp"

#include "platform/http.hpp"
#include "platform/text.hpp"
#include "search/engines.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace brind::search {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view k_not_public = "Only public web pages can be read.";
constexpr std::string_view k_stopped = "Stopped.";
constexpr std::string_view k_too_long = "That page took too long to load.";
constexpr std::string_view k_not_found = "I couldn't find that web address.";
constexpr std::string_view k_could_not_load = "I couldn't load that page.";
constexpr std::string_view k_no_answer = "the work ended without an answer";
constexpr std::string_view k_truncated_note = "\n\n[This page was longer than 5 MB; the rest was not read.]";
constexpr int k_most_redirects = 5;
constexpr std::size_t k_read_chunk = 65'536;

// A one-shot channel between a caller and one detached worker; both hold it by shared
// pointer, so whichever ends last frees it.
template <typename T>
class OneShot {
public:
    void send(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        done_ = true;
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    // Waits at most `slice`: the answer, an empty optional once closed without one, or
    // nothing yet (`ended` false).
    std::optional<T> wait(std::chrono::milliseconds slice, bool& ended) {
        std::unique_lock lock(mutex_);
        ended = cv_.wait_for(lock, slice, [&] { return done_; });
        if (ended && value_) return std::move(value_);
        return std::nullopt;
    }

private:
    std::mutex mutex_;  // guards value_ and done_
    std::condition_variable cv_;
    std::optional<T> value_;
    bool done_ = false;
};

// Closes the channel when the worker ends without sending (an exception, say).
template <typename T>
struct CloseOnExit {
    std::shared_ptr<OneShot<T>> channel;
    ~CloseOnExit() { channel->close(); }
};

bool raised(const StopToken& stop) { return stop && stop->raised(); }

template <typename T>
std::expected<T, WaitError> wait_for_worker(OneShot<T>& channel, Deadline deadline, const StopToken& stop,
                                            std::atomic<bool>* abandon) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), k_wait_slice);
        bool ended = false;
        auto answer = channel.wait(slice, ended);
        if (answer) return std::move(*answer);
        if (ended) return std::unexpected(WaitError{WaitKind::other, std::string(k_no_answer)});
        if (raised(stop)) {
            if (abandon) abandon->store(true);
            return std::unexpected(WaitError{WaitKind::interrupted, std::string(k_stopped)});
        }
        if (SteadyClock::now() >= deadline) {
            if (abandon) abandon->store(true);
            return std::unexpected(WaitError{WaitKind::timed_out, std::string(k_too_long)});
        }
    }
}

bool ipv4_private(const std::uint8_t* a) {
    const std::uint8_t b0 = a[0], b1 = a[1], b2 = a[2];
    return b0 == 0 || b0 == 10 || (b0 == 100 && (b1 & 0xC0) == 64) || b0 == 127 || (b0 == 169 && b1 == 254) ||
           (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 0 && b2 == 0) || (b0 == 192 && b1 == 0 && b2 == 2) ||
           (b0 == 192 && b1 == 168) || (b0 == 198 && (b1 & 0xFE) == 18) || (b0 == 198 && b1 == 51 && b2 == 100) ||
           (b0 == 203 && b1 == 0 && b2 == 113) || b0 >= 224;
}

bool name_refused(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.find('.') == std::string_view::npos) return true;
    for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan"})
        if (host.ends_with(suffix)) return true;
    return false;
}

std::uint16_t port_of(const url::Url& address) {
    if (auto p = address.port_number()) return *p;
    return address.scheme() == "https" ? 443 : 80;
}

std::string lossy(const std::optional<std::string>& s) { return text::lossy_utf8(s.value_or("")); }

// The text for a failed fetch: sending, or reading the body.
std::string fetch_failure_text(const http::TransferError& error, bool head_seen, Deadline deadline,
                               const std::atomic<bool>& abandon) {
    const bool late = SteadyClock::now() >= deadline;
    if (error.kind == http::ErrorKind::timed_out || (error.kind == http::ErrorKind::cancelled && late))
        return std::string(k_too_long);
    if (error.kind == http::ErrorKind::cancelled && abandon.load()) return std::string(k_stopped);
    if (head_seen) return late ? std::string(k_too_long) : std::string("The page stopped loading partway.");
    if (error.kind == http::ErrorKind::could_not_connect) return "I couldn't connect to that site.";
    return std::string(k_could_not_load);
}

std::string wait_text(const WaitError& error) {
    switch (error.kind) {
        case WaitKind::interrupted: return std::string(k_stopped);
        case WaitKind::timed_out: return std::string(k_too_long);
        case WaitKind::other: break;
    }
    return std::string(k_could_not_load);
}

std::size_t read_offset(const nlohmann::json& args) {
    const auto it = args.find("offset");
    if (it == args.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::size_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
    return 0;
}

nlohmann::json optional_text(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// One hop: the public test, then the fetch on its worker.
Result<FetchedPage> fetch_hop(const PageReaderServices& services, const url::Url& current, Deadline deadline,
                              const StopToken& stop) {
    const Resolver resolver = services.resolve;
    auto resolve = [&](const std::string& host, std::uint16_t port) {
        return resolve_host_with_deadline(resolver, host, port, deadline, stop);
    };
    auto approved = is_public_web_url(current, resolve);
    if (!approved) return fail(raised(stop) ? std::string(k_stopped) : approved.error().message());
    if (raised(stop)) return fail(std::string(k_stopped));
    if (SteadyClock::now() >= deadline) return fail(std::string(k_too_long));

    auto channel = std::make_shared<OneShot<Result<FetchedPage>>>();
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    std::thread([channel, abandon, current, ip = *approved, deadline] {
        CloseOnExit<Result<FetchedPage>> guard{channel};
        channel->send(fetch_public_page(current, ip, deadline, abandon));
    }).detach();
    auto outcome = wait_for_worker(*channel, deadline, stop, abandon.get());
    if (!outcome) return fail(wait_text(outcome.error()));
    return std::move(*outcome);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string s(text);
    IpAddress ip;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    ip.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool is_public_ip(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return !ipv4_private(b.data());
    const bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    if (zero80 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) return !ipv4_private(b.data() + 12);
    static constexpr std::uint8_t k_nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(b.begin(), b.begin() + 12, k_nat64)) return !ipv4_private(b.data() + 12);
    const unsigned g0 = b[0] << 8 | b[1], g1 = b[2] << 8 | b[3];
    if (g0 == 0x2002) return !ipv4_private(b.data() + 2);
    if (g0 < 0x2000 || g0 > 0x3FFF) return false;
    if (g0 == 0x2001 && g1 < 0x0200) return false;
    if (g0 == 0x2001 && g1 == 0x0DB8) return false;
    if (g0 == 0x3FFF && g1 < 0x1000) return false;
    return true;
}

Result<ApprovedAddress> is_public_web_url(const url::Url& address, const ResolveStep& resolve) {
    if (address.scheme() != "http" && address.scheme() != "https") return fail("Only http and https pages can be read.");
    const std::uint16_t port = port_of(address);
    std::string_view host = address.hostname();
    switch (address.host_type()) {
        case url::HostType::ipv4:
        case url::HostType::ipv6: {
            if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
            auto ip = IpAddress::parse(host);
            if (!ip || !is_public_ip(*ip)) return fail(std::string(k_not_public));
            return ApprovedAddress{*ip, port};
        }
        case url::HostType::domain: break;
        default: return fail(std::string(k_not_public));
    }
    if (name_refused(host)) return fail(std::string(k_not_public));
    auto found = resolve(std::string(host), port);
    if (!found) return fail(found.error().kind == WaitKind::timed_out ? std::string(k_too_long) : std::string(k_not_found));
    if (found->empty()) return fail(std::string(k_not_public));
    for (const auto& ip : *found)
        if (!is_public_ip(ip)) return fail(std::string(k_not_public));
    return ApprovedAddress{found->front(), port};
}

Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) return fail(gai_strerror(rc));
    std::vector<IpAddress> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        IpAddress ip;
        if (a->ai_family == AF_INET) {
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        } else if (a->ai_family == AF_INET6) {
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(ip);
    }
    freeaddrinfo(list);
    return out;
}

std::expected<std::vector<IpAddress>, WaitError> resolve_host_with_deadline(const Resolver& resolver,
                                                                            const std::string& host, std::uint16_t port,
                                                                            Deadline deadline, const StopToken& stop) {
    if (raised(stop)) return std::unexpected(WaitError{WaitKind::interrupted, std::string(k_stopped)});
    if (SteadyClock::now() >= deadline) return std::unexpected(WaitError{WaitKind::timed_out, std::string(k_too_long)});
    using Answer = std::expected<std::vector<IpAddress>, WaitError>;
    auto channel = std::make_shared<OneShot<Answer>>();
    std::thread([channel, resolver, host, port] {
        CloseOnExit<Answer> guard{channel};
        auto found = resolver(host, port);
        if (found) channel->send(std::move(*found));
        else channel->send(std::unexpected(WaitError{WaitKind::other, found.error().message()}));
    }).detach();
    auto answer = wait_for_worker(*channel, deadline, stop, nullptr);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(*answer);
}

Result<FetchedPage> fetch_public_page(const url::Url& address, const ApprovedAddress& approved, Deadline deadline,
                                      const std::shared_ptr<std::atomic<bool>>& abandon) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return fail(std::string(k_too_long));
    http::Request req;
    req.url = std::string(address.href());
    req.headers = {{"Accept", std::string(k_page_accept)}, {"User-Agent", std::string(k_desktop_user_agent)}};
    req.follow_redirects = false;
    req.use_proxy = false;
    req.connect_address = approved.ip.to_string();
    req.connect_timeout = left;
    req.head_timeout = std::chrono::milliseconds(0);
    req.total_timeout = left;

    FetchedPage page;
    bool head_seen = false;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
        page.status = static_cast<std::uint16_t>(head.status);
        if (auto l = head.header("location")) page.location = lossy(l);
        if (auto t = head.header("content-type")) page.content_type = lossy(t);
        if (page.status < 200 || page.status > 299) return false;  // the body is never read
        if (abandon->load()) return false;
        page.body.reserve(std::min<std::size_t>(k_read_chunk, k_page_body_limit));
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (page.body.size() + chunk.size() > k_page_body_limit) {
            page.body.append(chunk.substr(0, k_page_body_limit - page.body.size()));
            page.truncated = true;
            return false;
        }
        page.body.append(chunk);
        return !abandon->load();
    };
    http::Cancel cancel([abandon, deadline] { return abandon->load() || SteadyClock::now() >= deadline; });
    auto done = http::exchange(req, on_head, on_chunk, cancel);
    if (!done) return fail(fetch_failure_text(done.error(), head_seen, deadline, *abandon));
    if (abandon->load() && !page.truncated) return fail(std::string(k_stopped));
    return page;
}

TextWindow text_window(std::string_view text, std::size_t offset) {
    auto page = docs::paginate_text(text, offset);
    return {std::move(page.text), page.more};
}

Result<nlohmann::json> read_page(const PageReaderServices& services, const nlohmann::json& args, const StopToken& stop) {
    const Deadline deadline = SteadyClock::now() + services.deadline;
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
        return fail("missing string argument 'url'");
    const std::string given(text::trim(args["url"].get_ref<const std::string&>()));
    if (given.empty()) return fail("missing string argument 'url'");
    const std::size_t offset = read_offset(args);
    auto parsed = url::parse(given);
    if (!parsed) return fail("That doesn't look like a web address; it should start with http:// or https://.");
    if (raised(stop)) return fail(std::string(k_stopped));

    url::Url current = std::move(*parsed);
    FetchedPage page;
    for (int redirects = 0;; ++redirects) {
        page = TRY(fetch_hop(services, current, deadline, stop));
        const bool redirect = page.status == 301 || page.status == 302 || page.status == 303 || page.status == 307 ||
                              page.status == 308;
        if (redirect && page.location) {
            if (redirects == k_most_redirects) return fail("That page sent me around too many times.");
            auto next = url::join(current, *page.location);
            if (!next) return fail("That page sent me to an address I can't use.");
            current = std::move(*next);
            if (raised(stop)) return fail(std::string(k_stopped));
            continue;
        }
        if (page.status < 200 || page.status > 299)
            return fail("That page didn't load: the site answered " + std::to_string(page.status) + ".");
        break;
    }
    PageText converted = TRY(html_to_text(page, services.read_pdf));
    if (page.truncated) converted.text += k_truncated_note;
    TextWindow window = text_window(converted.text, offset);
    return nlohmann::json{
        {"url", std::string(current.href())}, {"title", optional_text(converted.title)},
        {"text", std::move(window.piece)},     {"authors", converted.meta.authors},
        {"date", optional_text(converted.meta.date)}, {"site", optional_text(converted.meta.site)},
        {"offset", offset},                    {"more", window.more},
    };
}

}  // namespace brind::search
