#include "portal/portal_request.hpp"

#include "platform/clock.hpp"

#include <algorithm>

namespace brind::portal {

namespace {

std::atomic<std::uint32_t> g_token_counter{0};

// The longest single wait for the Response, so a process clock moved by a test is seen soon.
constexpr std::chrono::milliseconds k_answer_slice{250};

Result<std::uint32_t> read_code(dbus::Reader& body) { return body.uint32(); }

}  // namespace

PortalLimits& portal_limits() {
    static PortalLimits* limits = new PortalLimits();
    return *limits;
}

std::string draw_portal_token() { return "brind" + std::to_string(g_token_counter.fetch_add(1)); }

void reset_portal_tokens_for_tests() { g_token_counter.store(0); }

std::string sender_component(std::string_view unique_name) {
    while (unique_name.starts_with(':')) unique_name.remove_prefix(1);
    std::string out(unique_name);
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

std::string request_path(std::string_view sender, std::string_view token) {
    return std::string(k_portal_path) + "/request/" + std::string(sender) + "/" + std::string(token);
}

std::string session_path(std::string_view sender, std::string_view token) {
    return std::string(k_portal_path) + "/session/" + std::string(sender) + "/" + std::string(token);
}

Error bus_unreachable_error() { return Error(std::string(k_bus_unreachable_text)); }

Result<PortalProxy> portal_proxy(std::shared_ptr<dbus::Connection> connection, std::string_view interface,
                                 std::string_view path) {
    if (!connection) return fail(dbus::make_error(dbus::k_error_disconnected, "there is no bus connection"));
    TRY(dbus::check_object_path(path));
    return PortalProxy{std::move(connection), std::string(path), std::string(interface)};
}

Result<dbus::Message> PortalProxy::call(std::string_view member,
                                        const std::function<void(dbus::Writer&)>& write) const {
    auto m = dbus::Message::method_call(k_portal_bus_name, path, interface, member);
    dbus::Writer w(m);
    if (write) write(w);
    return connection->call(m, w, portal_limits().reply.load());
}

Result<void> portal_request(const PortalProxy& proxy, const PortalMethod& method, std::string_view declined,
                            const std::function<Result<void>(dbus::Reader& results)>& read_results) {
    const std::string token = draw_portal_token();
    const std::string path = request_path(sender_component(proxy.connection->unique_name()), token);
    TRY(dbus::check_object_path(path));
    // Only the portal itself may answer: request paths are predictable, so a Response from any
    // other client of the bus would otherwise count as the desktop's answer.
    const std::string owner = TRY(proxy.connection->name_owner(k_portal_bus_name, portal_limits().reply.load()));
    dbus::Subscription answers = TRY(proxy.connection->subscribe(
        dbus::SignalMatch{.sender = owner, .path = path, .interface = std::string(k_request_interface),
                          .member = "Response"}));
    TRY(proxy.call(method.member, [&](dbus::Writer& w) {
        if (method.arguments) method.arguments(w);
        w.open_array("{sv}");
        w.open_dict_entry().string("handle_token").variant_string(token).close();
        if (method.options) method.options(w);
        w.close();
    }));
    // The reply names the request object the portal chose; the answer is awaited on the
    // predicted path all the same.
    const auto deadline = runtime::clock().mono() + portal_limits().answer.load();
    std::optional<dbus::Message> response;
    while (!response) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::clock().mono());
        if (left.count() <= 0) return fail(std::string(k_not_answered_text));
        auto got = answers.next(std::min(left, k_answer_slice));
        if (!got) return fail(bus_unreachable_error());
        response = std::move(*got);
    }
    // Code and results are both decoded before the code counts.
    dbus::Reader body(*response);
    const std::uint32_t code = TRY(read_code(body));
    if (body.signature() != "a{sv}")
        return fail(dbus::make_error(dbus::k_error_bad_reply,
                                     "the desktop's answer has no results dictionary (found '" + body.signature() + "')"));
    TRY(read_results(body));
    if (code == 0) return {};
    if (code == 1) return fail(std::string(declined));
    return fail("the desktop could not finish that question (" + std::to_string(code) + "). " + std::string(declined));
}

Result<std::string> open_portal_session(const std::shared_ptr<dbus::Connection>& connection,
                                        std::string_view interface, std::string_view declined) {
    PortalProxy proxy = TRY(portal_proxy(connection, interface));
    const std::string token = draw_portal_token();
    std::string path = session_path(sender_component(connection->unique_name()), token);
    TRY(dbus::check_object_path(path));
    PortalMethod create{.member = "CreateSession",
                        .arguments = {},
                        .options = [&](dbus::Writer& w) {
                            w.open_dict_entry().string("session_handle_token").variant_string(token).close();
                        }};
    // The results (with the portal's own "session_handle") are read whole and dropped.
    TRY(portal_request(proxy, create, declined, [](dbus::Reader& results) -> Result<void> {
        TRY(results.variant_dict());
        return {};
    }));
    return path;
}

namespace detail {

Result<void> read_named_entries(dbus::Reader& reader, const EntryReaders& named,
                                const std::function<Error(const std::string& key)>& twice) {
    auto entries = TRY(reader.variant_dict());
    std::map<std::string, int> seen;
    for (auto& [key, value] : entries) {
        auto it = named.find(key);
        if (it == named.end()) continue;
        if (++seen[key] > 1) return fail(twice(key));
        TRY(it->second(value));
    }
    return {};
}

}  // namespace detail

namespace {

// The shortcut dictionaries' text for a key given twice.
Error shortcut_entry_twice(const std::string& key) {
    return dbus::make_error(dbus::k_error_bad_reply, "the entry '" + key + "' is given twice");
}

Result<void> read_named_entries(dbus::Reader& reader, const detail::EntryReaders& named) {
    return detail::read_named_entries(reader, named, shortcut_entry_twice);
}

}  // namespace

Result<ShortcutInfo> read_shortcut_info(dbus::Reader& reader) {
    ShortcutInfo info;
    TRY(read_named_entries(reader, {{"trigger_description", [&](dbus::Reader& v) -> Result<void> {
                                         dbus::Reader text = TRY(v.variant("s"));
                                         info.trigger_description = TRY(text.string());
                                         return {};
                                     }}}));
    return info;
}

Result<std::vector<BoundShortcut>> read_shortcut_list(dbus::Reader& reader) {
    if (reader.signature() != "a(sa{sv})")
        return fail(dbus::make_error(dbus::k_error_bad_reply, "expected a(sa{sv}), found '" + reader.signature() + "'"));
    dbus::Reader items = TRY(reader.enter());
    std::vector<BoundShortcut> out;
    while (!items.at_end()) {
        dbus::Reader entry = TRY(items.enter());
        BoundShortcut shortcut;
        shortcut.id = TRY(entry.string());
        shortcut.info = TRY(read_shortcut_info(entry));
        out.push_back(std::move(shortcut));
    }
    return out;
}

Result<BindResults> read_bind_results(dbus::Reader& reader) {
    BindResults results;
    TRY(read_named_entries(reader, {{"shortcuts", [&](dbus::Reader& v) -> Result<void> {
                                         dbus::Reader list = TRY(v.variant("a(sa{sv})"));
                                         results.shortcuts = TRY(read_shortcut_list(list));
                                         return {};
                                     }}}));
    return results;
}

Result<std::optional<std::vector<BoundShortcut>>> bind_stop_shortcut(const PortalProxy& shortcuts,
                                                                     std::string_view session) {
    const std::string session_handle(session);
    PortalMethod bind{.member = "BindShortcuts",
                      .arguments =
                          [&](dbus::Writer& w) {
                              w.object_path(session_handle);
                              w.open_array("(sa{sv})").open_struct().string(k_stop_shortcut_id);
                              w.string_variant_dict({{"description", std::string(k_stop_shortcut_description)},
                                                     {"preferred_trigger",
                                                      std::string(k_stop_shortcut_preferred_trigger)}});
                              w.close().close();
                              w.string("");
                          },
                      .options = {}};
    BindResults results;
    TRY(portal_request(shortcuts, bind, k_stop_shortcut_not_added_text, [&](dbus::Reader& r) -> Result<void> {
        results = TRY(read_bind_results(r));
        return {};
    }));
    return std::move(results.shortcuts);
}

std::optional<BoundShortcut> find_stop_shortcut(std::vector<BoundShortcut> list) {
    for (auto& entry : list)
        if (entry.id == k_stop_shortcut_id) return std::move(entry);
    return std::nullopt;
}

}  // namespace brind::portal
