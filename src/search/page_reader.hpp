#pragma once
// The read_page tool: one public web page or PDF on the web, as readable text with its title
// and metadata, at most 30,000 characters per call. Only http and https addresses whose host
// resolves to public internet addresses only are opened; the connection goes to the address
// that passed the test, and every redirect hop is tested again. One deadline covers the call;
// the blocking steps run on detached worker threads the caller polls in 100 ms slices, so the
// tool answers on time and on a stop even when a lookup or a server hangs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "docs/text_pages.hpp"

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "search/page_text.hpp"

namespace brind::search {

inline constexpr std::chrono::seconds k_read_page_deadline{20};
inline constexpr std::chrono::milliseconds k_wait_slice{100};
inline constexpr std::size_t k_page_body_limit = 5'242'880;
inline constexpr std::size_t k_text_window_chars = docs::k_text_page_chars;
inline constexpr std::string_view k_page_accept =
    "text/html,application/xhtml+xml,application/pdf;q=0.9,text/plain;q=0.8,*/*;q=0.1";

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    // Dotted or RFC 5952 text; nothing when `text` is neither form.
    static std::optional<IpAddress> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

bool is_public_ip(const IpAddress& address);

struct ApprovedAddress {
    IpAddress ip;
    std::uint16_t port = 0;
};

// Why a wait for a worker ended without its answer.
enum class WaitKind : std::uint8_t { interrupted, timed_out, other };
struct WaitError {
    WaitKind kind;
    std::string text;
};

using Deadline = std::chrono::steady_clock::time_point;
// The system resolver's step: the addresses of (host, port), or an error.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// A resolve step bound to its caller's limits.
using ResolveStep = std::function<std::expected<std::vector<IpAddress>, WaitError>(const std::string& host, std::uint16_t port)>;

// The approved address of a URL, or the refusal's text.
Result<ApprovedAddress> is_public_web_url(const url::Url& address, const ResolveStep& resolve);

using StopToken = runtime::CancelToken;

// The resolver on a worker thread, waited for in slices against the deadline and the stop.
std::expected<std::vector<IpAddress>, WaitError> resolve_host_with_deadline(const Resolver& resolver,
                                                                            const std::string& host, std::uint16_t port,
                                                                            Deadline deadline, const StopToken& stop);

// The system resolver (getaddrinfo).
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// One GET of `address` on a connection to `approved`, redirects not followed; the body (2xx
// only) is read up to 5 MiB. The error is the text for the model.
Result<FetchedPage> fetch_public_page(const url::Url& address, const ApprovedAddress& approved, Deadline deadline,
                                      const std::shared_ptr<std::atomic<bool>>& abandon);

// The piece of `text` that starts `offset` characters in, at most 30,000 characters long, and
// how many characters follow it.
struct TextWindow {
    std::string piece;
    std::size_t more = 0;
};
TextWindow text_window(std::string_view text, std::size_t offset);

struct PageReaderServices {
    Resolver resolve = system_resolve;
    // Set-up fills read_pdf with the documents module's PDF reader child; while it is empty,
    // PDF pages are answered with k_no_pdf_reader.
    PdfReader read_pdf;
    std::chrono::milliseconds deadline = k_read_page_deadline;
};

// The tool: {"authors", "date", "more", "offset", "site", "text", "title", "url"} or the error
// text for the model.
Result<nlohmann::json> read_page(const PageReaderServices& services, const nlohmann::json& args, const StopToken& stop);

}  // namespace brind::search
