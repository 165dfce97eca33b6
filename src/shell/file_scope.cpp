// The file scope and the "brind-media" scheme that serves it to the page.
#include "shell/file_scope.hpp"

#include "shell/detail.hpp"
#include "shell/shell.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace brind::shell {

namespace {

constexpr const char* k_media_host = "localhost";
// The embedded page's origin, the only one that may read files of the scope.
constexpr std::string_view k_page_origin = "brind://app";
// A bounded range is read into memory; a longer one is answered with its first part,
// which a 206 answer may do (the client asks again for the rest).
constexpr std::uint64_t k_max_bounded_read = 8ull * 1024 * 1024;
// A file of the scope is only ever data for the page: never a document with scripts.
constexpr const char* k_media_csp = "default-src 'none'; sandbox";

using Headers = std::vector<std::pair<std::string, std::string>>;

void respond(WebKitURISchemeRequest* request, GInputStream* body, std::uint64_t length, int status,
             const std::string& mime, const Headers& extra) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", k_media_csp);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(k_page_origin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Accept-Ranges, Content-Range, Content-Length");
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, std::string bytes, int status, const std::string& mime,
                   const Headers& extra = {}) {
    std::size_t size = bytes.size();
    GBytes* data = g_bytes_new(bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    respond(request, stream, size, status, mime, extra);
    g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request, int status, std::string text) {
    respond_bytes(request, std::move(text), status, "text/plain");
}

// The file path a brind-media URI names; nothing when the URI is not one of ours.
std::optional<std::string> requested_path(const char* uri_text) {
    GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_ENCODED_PATH, nullptr);
    if (!uri) return std::nullopt;
    std::optional<std::string> out;
    const char* host = g_uri_get_host(uri);
    if (host && std::string_view(host) == k_media_host) {
        // Unescaping refuses an escaped NUL; an escaped "/" stays a plain "/" of the path.
        if (gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
            if (path[0] == '/') out = path;
            g_free(path);
        }
    }
    g_uri_unref(uri);
    return out;
}

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

// Serves the part of an open file the request asks for; takes the descriptor.
void serve_file(WebKitURISchemeRequest* request, int fd, const std::string& path, const char* range_header) {
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return refuse(request, 404, "Not Found");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string mime = detail::mime_type_for(path);
    const detail::RangeAnswer range = detail::parse_byte_range(range_header ? range_header : "", size);
    if (range.kind == detail::RangeAnswer::unsatisfiable) {
        close(fd);
        return respond_bytes(request, "", 416, mime, {{"Content-Range", "bytes */" + std::to_string(size)}});
    }
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    if (range.kind == detail::RangeAnswer::part) {
        first = range.first;
        last = range.last;
    }
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    const int status = range.kind == detail::RangeAnswer::part ? 206 : 200;

    if (last + 1 < size) {
        // A range that stops before the end: read it, so nothing past it is sent.
        const std::uint64_t take = std::min(length, k_max_bounded_read);
        std::string bytes(take, '\0');
        std::uint64_t got = 0;
        while (got < take) {
            ssize_t n = pread(fd, bytes.data() + got, take - got, static_cast<off_t>(first + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        close(fd);
        bytes.resize(got);
        if (got == 0) return respond_bytes(request, "", 416, mime, {{"Content-Range", "bytes */" + std::to_string(size)}});
        return respond_bytes(request, std::move(bytes), status, mime,
                             {{"Content-Range", content_range(first, first + got - 1, size)}});
    }
    // To the end of the file: stream it from the descriptor.
    if (first > 0 && lseek(fd, static_cast<off_t>(first), SEEK_SET) < 0) {
        close(fd);
        return refuse(request, 404, "Not Found");
    }
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);  // takes the descriptor
    Headers extra;
    if (status == 206) extra.push_back({"Content-Range", content_range(first, last, size)});
    respond(request, stream, length, status, mime, extra);
    g_object_unref(stream);
}

void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    const FileScope& scope = **static_cast<std::shared_ptr<FileScope>*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS")
        return respond_bytes(request, "", 204, "text/plain",
                             {{"Access-Control-Allow-Methods", "GET, HEAD"},
                              {"Access-Control-Allow-Headers", "Range"}});
    if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
        return refuse(request, 405, "Method Not Allowed");
    auto path = requested_path(webkit_uri_scheme_request_get_uri(request));
    if (!path) return refuse(request, 404, "Not Found");
    auto fd = scope.open_allowed(*path);
    if (!fd) return refuse(request, 403, "Forbidden");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
    serve_file(request, *fd, *path, range);
}

// Reads a decimal byte position; nothing on anything else or on overflow.
std::optional<std::uint64_t> position(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string media_uri(const fs::path& path) {
    gchar* escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
    std::string out = std::string(k_media_scheme) + "://" + k_media_host + escaped;
    g_free(escaped);
    return out;
}

Result<fs::path> FileScope::allow_file(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return fail(Error(path.string() + " cannot be found", Error(ec.message())));
    // The canonical path has no links left: a link put there since is not followed.
    struct stat st{};
    if (lstat(real.c_str(), &st) != 0) return fail(os_error(real.string() + " cannot be found", errno));
    if (!S_ISREG(st.st_mode)) return fail(real.string() + " is not a regular file");
    std::lock_guard lock(mutex_);
    files_.insert_or_assign(real.string(), Identity{st.st_dev, st.st_ino});
    return real;
}

Result<int> FileScope::open_allowed(std::string_view path) const {
    Identity want;
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) return fail("not in the file scope");
        want = it->second;
    }
    const std::string name(path);
    // No link is followed and no FIFO can block the open: the file is judged by what was
    // opened, so a swap between the check and the read cannot slip another file in.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(os_error(name + " is gone", errno));
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != want.device || st.st_ino != want.inode) {
        close(fd);
        return fail(name + " was replaced since it was allowed");
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool FileScope::contains(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return files_.find(path) != files_.end();
}

namespace detail {

RangeAnswer parse_byte_range(std::string_view header, std::uint64_t size) {
    constexpr RangeAnswer whole{RangeAnswer::whole, 0, 0};
    constexpr RangeAnswer unsatisfiable{RangeAnswer::unsatisfiable, 0, 0};
    header = trim_blanks(header);
    constexpr std::string_view k_unit = "bytes=";
    // Another unit, or several ranges, are ignored: the whole file is an allowed answer.
    if (!header.starts_with(k_unit)) return whole;
    std::string_view spec = trim_blanks(header.substr(k_unit.size()));
    if (spec.find(',') != std::string_view::npos) return whole;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = trim_blanks(spec.substr(0, dash)), b = trim_blanks(spec.substr(dash + 1));
    if (a.empty()) {  // the last n bytes
        auto n = position(b);
        if (!n) return whole;
        if (*n == 0 || size == 0) return unsatisfiable;
        return {RangeAnswer::part, size > *n ? size - *n : 0, size - 1};
    }
    auto first = position(a);
    if (!first) return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto end = position(b);
        if (!end || *end < *first) return whole;
        last = std::min(*end, last);
    }
    if (*first >= size) return unsatisfiable;
    return {RangeAnswer::part, *first, last};
}

void register_media_scheme(WebKitWebContext* context, std::shared_ptr<FileScope> scope) {
    webkit_web_context_register_uri_scheme(context, k_media_scheme, serve_media,
                                           new std::shared_ptr<FileScope>(std::move(scope)),
                                           [](gpointer p) { delete static_cast<std::shared_ptr<FileScope>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_media_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_media_scheme);
}

}  // namespace detail

}  // namespace brind::shell
