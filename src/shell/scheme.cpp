// The embedded page, served from the GResource bundle compiled into the binary through
// the "brind" URI scheme (brind://app/index.html), every response with the policy header.
#include "shell/detail.hpp"
#include "shell/shell.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <utility>

extern "C" GResource* brind_web_get_resource(void);

namespace brind::shell {

namespace {

constexpr const char* k_resource_prefix = "/com/tessevarn/brindlemarsh/web";
constexpr const char* k_scheme = "brind";
constexpr const char* k_host = "app";

void finish(WebKitURISchemeRequest* request, GBytes* body, int status, const std::string& mime,
            const std::string& csp) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const std::string& csp = *static_cast<const std::string*>(data);
    std::optional<std::string> resource;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        const char* host = g_uri_get_host(uri);
        if (host && std::string_view(host) == k_host) resource = detail::asset_resource_path(g_uri_get_path(uri));
        g_uri_unref(uri);
    }
    GBytes* body = nullptr;
    if (resource)
        body = g_resource_lookup_data(brind_web_get_resource(), resource->c_str(),
                                      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!body) {
        static constexpr char k_not_found[] = "Not Found";
        GBytes* text = g_bytes_new_static(k_not_found, sizeof k_not_found - 1);
        finish(request, text, 404, "text/plain", csp);
        g_bytes_unref(text);
        return;
    }
    finish(request, body, 200, detail::mime_type_for(*resource), csp);
    g_bytes_unref(body);
}

}  // namespace

std::optional<std::string> embedded_asset(std::string_view path) {
    auto resource = detail::asset_resource_path(path);
    if (!resource) return std::nullopt;
    GBytes* body = g_resource_lookup_data(brind_web_get_resource(), resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!body) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::string out(data ? data : "", data ? size : 0);
    g_bytes_unref(body);
    return out;
}

const std::string& default_csp() {
    static const std::string csp =
        "default-src 'self' brind:; script-src 'self' brind:; style-src 'self' brind: 'unsafe-inline'; "
        "img-src 'self' brind: brind-media: data: blob:; media-src 'self' brind-media: blob:; "
        "connect-src 'self' brind: brind-media: ipc:; object-src 'none'; "
        "base-uri 'none'; frame-ancestors 'none'";
    return csp;
}

namespace detail {

std::optional<std::string> asset_resource_path(std::string_view uri_path) {
    while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
    if (uri_path.empty()) uri_path = "index.html";
    std::string out = k_resource_prefix;
    std::size_t start = 0;
    while (start <= uri_path.size()) {
        std::size_t end = uri_path.find('/', start);
        if (end == std::string_view::npos) end = uri_path.size();
        std::string_view seg = uri_path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        for (char c : seg)
            if (c == '\\' || c == '\0') return std::nullopt;
        out += '/';
        out += seg;
        start = end + 1;
    }
    return out;
}

std::string mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
        {".html", "text/html"},          {".htm", "text/html"},
        {".js", "text/javascript"},      {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"},
        {".svg", "image/svg+xml"},       {".png", "image/png"},
        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},           {".webp", "image/webp"},
        {".ico", "image/x-icon"},        {".woff2", "font/woff2"},
        {".woff", "font/woff"},          {".wasm", "application/wasm"},
        {".txt", "text/plain"},          {".map", "application/json"},
        // The pictures, audio and video the page may play from the file scope.
        {".bmp", "image/bmp"},           {".avif", "image/avif"},
        {".mp4", "video/mp4"},           {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},     {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},     {".wmv", "video/x-ms-wmv"},
        {".mpg", "video/mpeg"},          {".mpeg", "video/mpeg"},
        {".webm", "video/webm"},         {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},           {".ogg", "audio/ogg"},
        {".m4a", "audio/mp4"},           {".aac", "audio/aac"},
        {".flac", "audio/flac"},         {".opus", "audio/ogg"},
    };
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        for (char& c : ext) c = g_ascii_tolower(c);
        for (const auto& [e, type] : k_types)
            if (e == ext) return std::string(type);
    }
    return "application/octet-stream";
}

std::string page_uri(const std::string& url) {
    if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:"))
        return url;
    std::string_view path = url;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(k_app_origin) + std::string(path.empty() ? "index.html" : path);
}

void register_app_scheme(WebKitWebContext* context, const std::string& csp) {
    webkit_web_context_register_uri_scheme(context, k_scheme, serve, new std::string(csp),
                                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
}

}  // namespace detail

}  // namespace brind::shell
