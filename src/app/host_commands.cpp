#include "app/host_commands.hpp"

#include "app/process_values.hpp"
#include "app/startup_log.hpp"
#include "app/updater.hpp"
#include "app/watchdogs.hpp"
#include "commands/deferred.hpp"
#include "app/startup_notices.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brind::app {
namespace {

constexpr std::size_t k_computer_name_max = 40;

std::string keep_name_chars(std::string_view raw) {
    std::string out;
    for (char c : text::trim(raw)) {
        if (out.size() == k_computer_name_max) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) out += c;
    }
    return out;
}

std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The innermost message: the operating system's own text under our context.
std::string os_text(const Error& e) {
    const Error* last = &e;
    while (last->cause()) last = last->cause();
    return last->message();
}

// Answers from the shell once the tray knows whether a host shows its icon; no application
// (a test without a shell) has no tray.
Result<nlohmann::ordered_json> answer_tray_shown(const commands::CommandContext& ctx) {
    shell::App* app = ctx.services().app;
    if (!app) return nlohmann::ordered_json(false);
    shell::Reply reply = ctx.defer();
    app->tray_shown([reply](bool shown) mutable { reply.ok(shown); });
    return nlohmann::ordered_json(nullptr);
}

struct UrlArgs {
    std::string url;
    static constexpr auto fields = std::tuple{commands::field("url", &UrlArgs::url)};
};
struct MessageArgs {
    std::string message;
    static constexpr auto fields = std::tuple{commands::field("message", &MessageArgs::message)};
};

std::mutex& stdout_lock() {
    static auto* m = new std::mutex;
    return *m;
}

}  // namespace

Result<void> open_url_in_browser(std::string_view link, const std::string& opener) {
    std::string_view url = text::trim(link);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return fail("only http(s) links can be opened");
    process::SpawnOptions opts;
    opts.argv = {opener, std::string(url)};
    opts.out = opts.err = process::SpawnOptions::Stdio::inherit;
    auto child = process::spawn(std::move(opts));
    if (!child) return fail(os_text(child.error()));
    (*child)->detach();
    return {};
}

std::string computer_name_from(const std::optional<std::string>& hostname_file,
                               const std::optional<std::string>& computername_var,
                               const std::optional<std::string>& hostname_var) {
    if (hostname_file) {
        std::string name = keep_name_chars(*hostname_file);
        if (!name.empty()) return name;
    }
    if (computername_var) return keep_name_chars(*computername_var);
    if (hostname_var) return keep_name_chars(*hostname_var);
    return {};
}

std::string computer_name() {
    auto file = files::read_file("/etc/hostname");
    return computer_name_from(file ? std::optional<std::string>(std::move(*file)) : std::nullopt,
                              utf8_env("COMPUTERNAME"), utf8_env("HOSTNAME"));
}

void debug_log(std::string_view message) {
    if (std::getenv("BRIND_STARTUP_LOG") == nullptr) return;
    std::string line = startup_line(startup_elapsed_ms(), message);
    line += '\n';
    std::lock_guard lock(stdout_lock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void register_app_handlers(commands::Dispatcher& dispatcher) {
    using commands::CommandContext;
    using commands::NoArgs;
    using Json = nlohmann::ordered_json;
    auto r = dispatcher.registrar(k_module);
    r.add<UrlArgs>("open_external", [](const CommandContext&, const UrlArgs& a) -> Result<Json> {
        TRY(open_url_in_browser(a.url));
        return Json(nullptr);
    });
    r.add<NoArgs>("computer_name", [](const CommandContext&, const NoArgs&) -> Result<Json> { return Json(computer_name()); });
    r.add<MessageArgs>("debug_log", [](const CommandContext&, const MessageArgs& a) -> Result<Json> {
        debug_log(a.message);
        return Json(nullptr);
    });
    // Started with --tray but with no tray to bring it back, the window must not stay hidden.
    r.add<NoArgs>("started_in_tray", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> {
        if (!started_in_tray_flag(start_values(ctx.services()), ctx.services().data_dir)) return Json(false);
        return answer_tray_shown(ctx);
    });
    r.add<NoArgs>("tray_available", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> { return answer_tray_shown(ctx); });
    r.add<NoArgs>("startup_notices", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> {
        Json out = Json::array();
        const auto& notices = ctx.services().startup_notices;
        if (!notices) return out;
        for (auto& notice : notices->take()) out.push_back({{"kind", notice.kind}, {"text", notice.text}});
        return out;
    });
}

void register_updater_handlers(commands::Dispatcher& dispatcher) {
    using commands::CommandContext;
    using commands::NoArgs;
    using Json = nlohmann::ordered_json;
    auto r = dispatcher.registrar(k_module);
    // Both reach the update server, so they run on the blocking pool.
    r.add<NoArgs>("plugin:updater|check", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> {
        return commands::settle_from_blocking_job(
            ctx, [start = start_values(ctx.services()), data_dir = ctx.services().data_dir] {
                return run_updater_command(start, data_dir, false);
            });
    });
    r.add<NoArgs>("plugin:updater|install", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> {
        return commands::settle_from_blocking_job(
            ctx, [start = start_values(ctx.services()), data_dir = ctx.services().data_dir] {
                return run_updater_command(start, data_dir, true);
            });
    });
}

void register_app_commands(commands::Dispatcher& dispatcher) {
    register_app_handlers(dispatcher);
    register_note_handlers(dispatcher);
    register_watchdog_handlers(dispatcher);
    register_updater_handlers(dispatcher);
}

}  // namespace brind::app
