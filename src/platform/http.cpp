#include "platform/http.hpp"

#include "platform/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace brind::http {
namespace {

using Clock = std::chrono::steady_clock;
using HeadFn = std::function<bool(const Response&)>;
using ChunkFn = std::function<bool(std::string_view)>;

// How often a running transfer looks at its cancel flag and its limits.
constexpr std::chrono::milliseconds k_poll_interval{100};
// Idle multi handles kept for reuse; each holds the open connections of its last transfers.
constexpr std::size_t k_max_idle_multis = 8;

std::string lower(std::string_view s) { return text::ascii_lower(s); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string send_error_text(const std::string& url) { return "error sending request for url (" + url + ")"; }
std::string body_error_text(const std::string& url) { return "error reading response body from url (" + url + ")"; }
std::string redirect_error_text(const std::string& url) { return "error following redirect for url (" + url + ")"; }

// ---- library set-up ---------------------------------------------------------------

// DNS answers and TLS sessions are shared by every transfer. Connections are not put in
// the share: libcurl does not support one connection cache used by concurrent threads.
// They are pooled through reused multi handles instead (see MultiPool).
struct Library {
    CURLcode init = CURLE_OK;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

Library& library() {
    // Immortal: a transfer on a detached thread may still be running at exit.
    static Library* lib = [] {
        auto* l = new Library;
        l->init = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (l->init != CURLE_OK) return l;
        l->share = curl_share_init();
        if (!l->share) return l;
        curl_share_setopt(l->share, CURLSHOPT_USERDATA, l);
        curl_share_setopt(l->share, CURLSHOPT_LOCKFUNC,
                          +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                              static_cast<Library*>(user)->locks[data].lock();
                          });
        curl_share_setopt(l->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
            static_cast<Library*>(user)->locks[data].unlock();
        });
        curl_share_setopt(l->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(l->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return l;
    }();
    return *lib;
}

Result<Library*> ready_library() {
    Library& lib = library();
    if (lib.init != CURLE_OK)
        return fail(Error("the HTTP client could not start", Error(curl_easy_strerror(lib.init))));
    if (!lib.share) return fail("the HTTP client could not start");
    return &lib;
}

class MultiPool {
public:
    static MultiPool& instance() {
        static auto* pool = new MultiPool;  // immortal, like the library
        return *pool;
    }
    CURLM* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURLM* m = idle_.back();
                idle_.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    void give(CURLM* m) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < k_max_idle_multis) {
                idle_.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }

private:
    std::mutex mutex_;
    std::vector<CURLM*> idle_;
};


struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// ---- URLs and redirects -----------------------------------------------------------

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

std::optional<Origin> origin_of(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return Origin{lower(url_part(u.get(), CURLUPART_SCHEME)), lower(url_part(u.get(), CURLUPART_HOST)),
                  url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The Location of a redirect resolved against the address that sent it; only http and https.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::nullopt;
    const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string out = url_part(u.get(), CURLUPART_URL);
    if (out.empty()) return std::nullopt;
    return out;
}

// Headers that prove who the caller is; they never follow a redirect to another origin.
bool is_credential(std::string_view name) {
    const std::string n = lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
           n.find("api-key") != std::string::npos || n.find("api_key") != std::string::npos ||
           n.find("apikey") != std::string::npos;
}

bool describes_body(std::string_view name) {
    const std::string n = lower(name);
    return n == "content-type" || n == "content-length" || n == "content-encoding" || n == "transfer-encoding";
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    auto bad_char = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    for (const auto& [name, value] : headers) {
        const bool name_ok = !name.empty() && std::none_of(name.begin(), name.end(), [&](char c) {
            return bad_char(c) || c == ':' || c == ' ' || c == '\t';
        });
        if (!name_ok) return fail("a request header name is not valid");
        if (std::any_of(value.begin(), value.end(), bad_char))
            return fail("the request header " + name + " is not valid");
    }
    return {};
}

// ---- one exchange ------------------------------------------------------------------

struct Hop {
    std::string url;
    bool follow_redirects = true;
    HeadFn* on_head = nullptr;
    ChunkFn* on_chunk = nullptr;

    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool head_seen = false;    // a final (non-1xx) head is in
    bool redirecting = false;  // ... and it sends us elsewhere; its body is skipped
    bool stopped_by_caller = false;
    std::optional<Error> callback_error;
    Clock::time_point last_byte;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string connect_to;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> connect_to_list{nullptr, curl_slist_free_all};

    std::optional<std::string> location() const {
        for (const auto& [n, v] : headers)
            if (n == "location") return v;
        return std::nullopt;
    }
};

// A status line starts a head: the headers of an earlier (1xx) head are dropped.
void read_status_line(Hop& hop, std::string_view line) {
    hop.headers.clear();
    hop.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos)
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            hop.status = hop.status * 10 + (line[i] - '0');
}

void read_header_line(Hop& hop, std::string_view line) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
        hop.headers.back().second += " ";
        hop.headers.back().second += trim(line);  // an obsolete folded continuation
        return;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        hop.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

// The final head is complete: a redirect is followed, any other head goes to the caller's
// on_head. False when the transfer is to stop (the caller said so, or its callback threw).
bool head_complete(Hop& hop) {
    hop.head_seen = true;
    if (hop.follow_redirects && is_redirect_status(hop.status) && hop.location()) {
        hop.redirecting = true;
        return true;
    }
    if (!hop.on_head || !*hop.on_head) return true;
    Response head;
    head.status = hop.status;
    head.headers = hop.headers;
    head.final_url = hop.url;
    try {
        if (!(*hop.on_head)(head)) {
            hop.stopped_by_caller = true;
            return false;
        }
    } catch (const std::exception& e) {
        hop.callback_error = Error(body_error_text(hop.url), Error(e.what()));
        return false;
    } catch (...) {
        hop.callback_error = Error(body_error_text(hop.url));
        return false;
    }
    return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    hop.last_byte = Clock::now();
    if (hop.head_seen) return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        read_status_line(hop, line);
        return n;
    }
    if (!line.empty()) {
        read_header_line(hop, line);
        return n;
    }
    // The blank line: the head is complete. An interim 1xx head is followed by another.
    if (hop.status >= 100 && hop.status < 200) return n;
    return head_complete(hop) ? n : 0;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    hop.last_byte = Clock::now();
    if (hop.redirecting) return n;
    if (!hop.on_chunk) {
        hop.body.append(data, n);
        return n;
    }
    try {
        if (*hop.on_chunk && !(*hop.on_chunk)(std::string_view(data, n))) {
            hop.stopped_by_caller = true;
            return 0;
        }
    } catch (const std::exception& e) {
        hop.callback_error = Error(body_error_text(hop.url), Error(e.what()));
        return 0;
    } catch (...) {  // nothing may unwind through libcurl
        hop.callback_error = Error(body_error_text(hop.url));
        return 0;
    }
    return n;
}

struct Outgoing {
    std::string url;
    std::string method;
    std::string body;
    bool has_body = true;
    std::vector<std::pair<std::string, std::string>> headers;
};

using Transfer = std::expected<void, TransferError>;

// Where and how the transfer connects: the pool, protocols, keep-alive, proxy, a fixed
// address, certificates, buffer and connect timeout.
void set_connection_options(CURL* e, Library& lib, const Request& req, Hop& hop) {
    if (!req.connect_address) curl_easy_setopt(e, CURLOPT_SHARE, lib.share);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl decodes
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);   // redirects are followed below
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (req.tcp_keepalive_idle.count() > 0)
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(req.tcp_keepalive_idle.count()));
    if (req.keep_idle_connection.count() > 0)
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(req.keep_idle_connection.count()));
    // Without CURLOPT_PROXY libcurl reads http_proxy, https_proxy, ALL_PROXY and NO_PROXY
    // (and their lower-case forms) from the environment; the empty text turns that off.
    if (!req.use_proxy) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    if (req.connect_address) {
        // Any host and port of this transfer goes to the address, on the same port.
        const bool v6 = req.connect_address->find(':') != std::string::npos;
        hop.connect_to = "::" + (v6 ? "[" + *req.connect_address + "]" : *req.connect_address) + ":";
        hop.connect_to_list.reset(curl_slist_append(nullptr, hop.connect_to.c_str()));
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, hop.connect_to_list.get());
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    if (req.receive_buffer_bytes > 0)
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                         static_cast<long>(std::min<std::size_t>(req.receive_buffer_bytes, CURL_MAX_READ_SIZE)));
    if (req.connect_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
}

void set_method_and_body(CURL* e, const Outgoing& out) {
    const std::string method = out.method.empty() ? std::string("GET") : out.method;
    const bool send_body = out.has_body && (!out.body.empty() || (method != "GET" && method != "HEAD" &&
                                                                  method != "DELETE" && method != "OPTIONS"));
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !send_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
        else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (send_body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, out.body.c_str());
        }
    }
}

// The request's headers as libcurl's list, kept in `header_list` for the transfer's life.
Result<void> set_headers(CURL* e, const Outgoing& out, SlistPtr& header_list) {
    curl_slist* list = nullptr;
    bool has_expect = false;
    for (const auto& [name, value] : out.headers) {
        has_expect = has_expect || iequals(name, "expect");
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            return fail(Error(send_error_text(out.url), Error("out of memory")));
        }
        list = next;
    }
    // A large body would otherwise wait for "100 Continue" from servers that never send it.
    if (!has_expect) list = curl_slist_append(list, "Expect:");
    header_list.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return {};
}

Result<EasyPtr> make_easy(Library& lib, const Outgoing& out, const Request& req, Hop& hop, SlistPtr& header_list) {
    EasyPtr easy(curl_easy_init());
    if (!easy) return fail(Error(send_error_text(out.url), Error("could not create a transfer")));
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, out.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    set_connection_options(e, lib, req, hop);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    set_method_and_body(e, out);
    if (auto headers = set_headers(e, out, header_list); !headers) return fail(std::move(headers).error());
    return easy;
}

struct Limits {
    Clock::time_point total_deadline = Clock::time_point::max();
};

ErrorKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timed_out;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return ErrorKind::could_not_connect;
        default: return ErrorKind::other;
    }
}

// The limit of the hop that has passed by `now` (the head's, the whole request's, the idle
// one's), or nothing; `wait` is shortened to end at the next one to pass.
std::optional<TransferError> passed_limit(const Hop& hop, const Request& req, const Limits& limits,
                                          Clock::time_point start, Clock::time_point now,
                                          std::chrono::milliseconds& wait) {
    auto until = [&](Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1), wait);
    };
    if (!hop.head_seen && req.head_timeout.count() > 0) {
        if (now - start >= req.head_timeout)
            return TransferError(Error("the server did not answer within " + duration_text(req.head_timeout)),
                                 ErrorKind::timed_out);
        until(start + req.head_timeout);
    }
    if (limits.total_deadline != Clock::time_point::max()) {
        if (now >= limits.total_deadline)
            return TransferError(Error("the request did not finish within " + duration_text(req.total_timeout)),
                                 ErrorKind::timed_out);
        until(limits.total_deadline);
    }
    if (hop.head_seen && req.idle_timeout.count() > 0) {
        if (now - hop.last_byte >= req.idle_timeout)
            return TransferError(Error("the server sent nothing for " + duration_text(req.idle_timeout)),
                                 ErrorKind::timed_out);
        until(hop.last_byte + req.idle_timeout);
    }
    return std::nullopt;
}

// How a hop that libcurl finished came out.
Transfer finished_hop(CURLM* multi, CURL* easy, Hop& hop, const Request& req) {
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
    if (hop.callback_error) return std::unexpected(TransferError(std::move(*hop.callback_error)));
    if (hop.stopped_by_caller || rc == CURLE_OK) return {};
    if (rc == CURLE_OPERATION_TIMEDOUT)  // only the connect limit is left to libcurl
        return std::unexpected(TransferError(
            Error(send_error_text(hop.url), Error("could not connect within " + duration_text(req.connect_timeout))),
            ErrorKind::timed_out));
    std::string detail = hop.errbuf[0] ? std::string(hop.errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(TransferError(
        Error(hop.head_seen ? body_error_text(hop.url) : send_error_text(hop.url), Error(std::move(detail))),
        hop.head_seen ? ErrorKind::other : kind_of(rc)));
}

Transfer run_hop(CURLM* multi, CURL* easy, Hop& hop, const Request& req, const Limits& limits,
                 const Cancel& cancel) {
    if (cancel.raised()) return std::unexpected(TransferError(Error(std::string(k_cancelled)), ErrorKind::cancelled));
    const auto start = Clock::now();
    hop.last_byte = start;
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK)
        return fail(Error(send_error_text(hop.url), Error(curl_multi_strerror(mc))));
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi, easy};
    // A raised run flag interrupts the poll below at once.
    runtime::CancelCallback wake(cancel.run_flag(), [multi] { curl_multi_wakeup(multi); });

    while (true) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
            return std::unexpected(TransferError(Error(send_error_text(hop.url), Error(curl_multi_strerror(mc)))));
        if (running == 0) break;
        if (cancel.raised()) return std::unexpected(TransferError(Error(std::string(k_cancelled)), ErrorKind::cancelled));
        std::chrono::milliseconds wait = k_poll_interval;
        if (auto stop = passed_limit(hop, req, limits, start, Clock::now(), wait)) return std::unexpected(std::move(*stop));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    return finished_hop(multi, easy, hop, req);
}

// A multi handle for one request: one from the pool, or for a pinned request one of its own,
// so that its connection and its DNS entry go when it ends.
struct MultiHandle {
    bool pooled;
    CURLM* multi;
    explicit MultiHandle(bool pool) : pooled(pool), multi(pool ? MultiPool::instance().take() : curl_multi_init()) {}
    MultiHandle(const MultiHandle&) = delete;
    MultiHandle& operator=(const MultiHandle&) = delete;
    ~MultiHandle() {
        if (!multi) return;
        if (pooled) MultiPool::instance().give(multi);
        else curl_multi_cleanup(multi);
    }
};

std::expected<Response, TransferError> execute(const Request& req, HeadFn* on_head, ChunkFn* on_chunk,
                                               const Cancel& cancel) {
    Library* lib = TRY(ready_library());
    TRY(check_headers(req.headers));
    Limits limits;
    if (req.total_timeout.count() > 0) limits.total_deadline = Clock::now() + req.total_timeout;

    Outgoing out{req.url, req.method, req.body, true, req.headers};
    MultiHandle lease(!req.connect_address);
    if (!lease.multi) return fail(Error(send_error_text(out.url), Error("could not create a transfer")));

    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.url = out.url;
        hop.follow_redirects = req.follow_redirects && !req.connect_address;
        hop.on_head = on_head;
        hop.on_chunk = on_chunk;
        SlistPtr header_list;
        EasyPtr easy = TRY(make_easy(*lib, out, req, hop, header_list));
        TRY(run_hop(lease.multi, easy.get(), hop, req, limits, cancel));

        if (!hop.redirecting) {
            Response response;
            response.status = hop.status;
            response.headers = std::move(hop.headers);
            response.body = std::move(hop.body);
            char* effective = nullptr;
            curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
            response.final_url = effective ? std::string(effective) : out.url;
            return response;
        }

        if (redirects >= req.max_redirects)
            return fail(Error(redirect_error_text(out.url), Error("too many redirects")));
        auto next = resolve_location(out.url, *hop.location());
        if (!next)
            return fail(Error(redirect_error_text(out.url),
                              Error("the redirect does not lead to a valid http or https address")));
        if (origin_of(out.url) != origin_of(*next))
            std::erase_if(out.headers, [](const auto& h) { return is_credential(h.first); });
        const bool to_get = hop.status == 303 ? out.method != "HEAD"
                                              : (hop.status == 301 || hop.status == 302) && out.method == "POST";
        if (to_get) {
            out.method = "GET";
            out.has_body = false;
            out.body.clear();
            std::erase_if(out.headers, [](const auto& h) { return describes_body(h.first); });
        }
        out.url = std::move(*next);
    }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& [n, v] : headers)
        if (n == want) return v;
    return std::nullopt;
}

namespace {
Result<Response> without_kind(std::expected<Response, TransferError> r) {
    if (!r) return fail(std::move(r.error().error));
    return std::move(*r);
}
}  // namespace

Result<Response> send(const Request& request, const Cancel& cancel) {
    return without_kind(execute(request, nullptr, nullptr, cancel));
}

Result<Response> stream(const Request& request, std::function<bool(const Response& head)> on_head,
                        std::function<bool(std::string_view chunk)> on_chunk, const Cancel& cancel) {
    // A null on_chunk still streams: the body is read and dropped, never gathered.
    if (!on_chunk) on_chunk = [](std::string_view) { return true; };
    return without_kind(execute(request, &on_head, &on_chunk, cancel));
}

std::expected<Response, TransferError> exchange(const Request& request, std::function<bool(const Response& head)> on_head,
                                                std::function<bool(std::string_view chunk)> on_chunk,
                                                const Cancel& cancel) {
    return execute(request, on_head ? &on_head : nullptr, on_chunk ? &on_chunk : nullptr, cancel);
}

std::string url_encode_component(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 15]);
        }
    }
    return out;
}

}  // namespace brind::http
