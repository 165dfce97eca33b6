// The remote-desktop session's Start answer, the portal's version property and the restore
// token the desktop hands back so that it can grant control again without asking.

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "portal/remote_control.hpp"
#include "state/paths.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace brind::portal {

namespace {

Error duplicate_field(const std::string& key) { return Error("duplicate field `" + key + "`"); }

Result<std::pair<std::int32_t, std::int32_t>> read_int_pair(dbus::Reader& value) {
    dbus::Reader pair = TRY(value.variant("(ii)"));
    dbus::Reader inner = TRY(pair.enter());
    const std::int32_t a = TRY(inner.int32());
    const std::int32_t b = TRY(inner.int32());
    return std::pair{a, b};
}

Result<std::vector<std::pair<std::uint32_t, CastStream>>> read_streams(dbus::Reader& value) {
    dbus::Reader list = TRY(value.variant("a(ua{sv})"));
    dbus::Reader items = TRY(list.enter());
    std::vector<std::pair<std::uint32_t, CastStream>> out;
    while (!items.at_end()) {
        dbus::Reader entry = TRY(items.enter());
        const std::uint32_t node = TRY(entry.uint32());
        CastStream stream = TRY(read_cast_stream(entry));
        out.emplace_back(node, std::move(stream));
    }
    return out;
}

// The start-up log's line, while BRIND_STARTUP_LOG is present.
void log_line(std::string_view line) {
    if (!std::getenv("BRIND_STARTUP_LOG")) return;
    std::fprintf(stderr, "[startup] %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

Result<CastStream> read_cast_stream(dbus::Reader& reader) {
    CastStream stream;
    TRY(detail::read_named_entries(reader,
                                   {{"position", [&](dbus::Reader& v) -> Result<void> {
                                         stream.position = TRY(read_int_pair(v));
                                         return {};
                                     }},
                                    {"size", [&](dbus::Reader& v) -> Result<void> {
                                         stream.size = TRY(read_int_pair(v));
                                         return {};
                                     }}},
                                   duplicate_field));
    return stream;
}

Result<RemoteStartResults> read_remote_start_results(dbus::Reader& reader) {
    RemoteStartResults results;
    TRY(detail::read_named_entries(reader,
                                   {{"devices", [&](dbus::Reader& v) -> Result<void> {
                                         dbus::Reader u = TRY(v.variant("u"));
                                         results.devices = TRY(u.uint32());
                                         return {};
                                     }},
                                    {"streams", [&](dbus::Reader& v) -> Result<void> {
                                         results.streams = TRY(read_streams(v));
                                         return {};
                                     }},
                                    {"restore_token", [&](dbus::Reader& v) -> Result<void> {
                                         dbus::Reader s = TRY(v.variant("s"));
                                         results.restore_token = TRY(s.string());
                                         return {};
                                     }}},
                                   duplicate_field));
    return results;
}

Result<RemoteStartResults> portal_start_session(const PortalProxy& remote_desktop, std::string_view session_handle) {
    const std::string handle(session_handle);
    PortalMethod start{.member = "Start",
                       .arguments = [&](dbus::Writer& w) { w.object_path(handle).string(""); },
                       .options = {}};
    RemoteStartResults results;
    TRY(portal_request(remote_desktop, start, k_remote_declined_text, [&](dbus::Reader& r) -> Result<void> {
        results = TRY(read_remote_start_results(r));
        return {};
    }));
    return results;
}

std::uint32_t portal_version(const std::shared_ptr<dbus::Connection>& connection, std::string_view interface) {
    auto properties = portal_proxy(connection, "org.freedesktop.DBus.Properties");
    if (!properties) return 0;
    auto reply = properties->call("Get", [&](dbus::Writer& w) { w.string(interface).string("version"); });
    if (!reply) return 0;
    dbus::Reader body(*reply);
    auto value = body.variant("u");
    if (!value) return 0;
    return value->uint32().value_or(0);
}

std::filesystem::path restore_token_path() { return state::app_data_dir() / k_remote_token_file; }

void save_restore_token(std::string_view token) {
    const std::filesystem::path path = restore_token_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // A new private file renamed over the old one: an older, wider file does not lend it its
    // bits, and a crash leaves one whole token or the other.
    if (!files::write_file_atomically(path, token, 0600, files::ModeRule::force)) log_line(k_token_not_saved_text);
}

std::optional<std::string> load_restore_token() {
    auto opened = files::open_regular_file(restore_token_path(), {.follow_links = false});
    if (!opened) return std::nullopt;
    std::string bytes;
    if (!files::read_to_end(opened->fd.get(), bytes)) return std::nullopt;
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    const std::string_view trimmed = text::trim(bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace brind::portal
