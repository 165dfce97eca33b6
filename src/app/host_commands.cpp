#include "app/host_commands.hpp"

#include "app/startup_log.hpp"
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
    if (!ctx.app) return nlohmann::ordered_json(false);
    shell::Reply reply = ctx.defer();
    ctx.app->tray_shown([reply](bool shown) mutable { reply.ok(shown); });
    return nlohmann::ordered_json(nullptr);
}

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
    opts.out = opts.err = process::SpawnOptions::Stdio::Inherit;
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
    using commands::Args;
    using commands::CommandContext;
    using Json = nlohmann::ordered_json;
    dispatcher.set_handler("open_external", [](const CommandContext&, const Args& args) -> Result<Json> {
        TRY(open_url_in_browser(args[0].get_ref<const std::string&>()));
        return Json(nullptr);
    });
    dispatcher.set_handler("computer_name",
                           [](const CommandContext&, const Args&) -> Result<Json> { return Json(computer_name()); });
    dispatcher.set_handler("debug_log", [](const CommandContext&, const Args& args) -> Result<Json> {
        debug_log(args[0].get_ref<const std::string&>());
        return Json(nullptr);
    });
    // Started with --tray but with no tray to bring it back, the window must not stay hidden.
    dispatcher.set_handler("started_in_tray", [](const CommandContext& ctx, const Args&) -> Result<Json> {
        if (!started_in_tray_flag()) return Json(false);
        return answer_tray_shown(ctx);
    });
    dispatcher.set_handler("tray_available",
                           [](const CommandContext& ctx, const Args&) -> Result<Json> { return answer_tray_shown(ctx); });
    dispatcher.set_handler("startup_notices", [](const CommandContext&, const Args&) -> Result<Json> {
        Json out = Json::array();
        for (auto& notice : take_startup_notices()) out.push_back({{"kind", notice.kind}, {"text", notice.text}});
        return out;
    });
}

}  // namespace brind::app
