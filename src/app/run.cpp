#include "app/run.hpp"

#include "app/handover.hpp"
#include "app/host_commands.hpp"
#include "app/notes.hpp"
#include "app/process_values.hpp"
#include "app/setup.hpp"
#include "app/startup_log.hpp"
#include "app/updater.hpp"
#include "app/watchdogs.hpp"
#include "agent/turn/agent_commands.hpp"
#include "approval/approval_commands.hpp"
#include "chrome/chrome_commands.hpp"
#include "chrome/extension_ids.hpp"
#include "chrome/host.hpp"
#include "chrome/registration.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "engine/engine_services.hpp"
#include "commands/checkpoint_commands.hpp"
#include "commands/commands_commands.hpp"
#include "commands/docs_commands.hpp"
#include "commands/thread_commands.hpp"
#include "commands/dispatcher.hpp"
#include "docs/pdf_child.hpp"
#include "knowledge/knowledge_commands.hpp"
#include "llm/llm_commands.hpp"
#include "jobs/jobs_commands.hpp"
#include "media/media_commands.hpp"
#include "mcp/mcp_commands.hpp"
#include "desktop/control/desktop_commands.hpp"
#include "pane/commands/pane_commands.hpp"
#include "settings/settings_commands.hpp"
#include "usage/usage_commands.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/file_scope.hpp"
#include "shell/shell.hpp"
#include "state/paths.hpp"
#include "ui/app_config.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace brind::app {
namespace {

constexpr std::size_t k_config_stack_bytes = 8 * 1024 * 1024;

// Builds the application configuration on a thread with a large stack, as the shell's
// configuration code expects; returns nullopt after printing why when that fails.
std::optional<shell::AppConfig> build_config_on_big_stack() {
    struct Job {
        std::optional<shell::AppConfig> config;
        bool panicked = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_config_stack_bytes);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            j->config = ui::build_app_context();
        } catch (...) {
            j->panicked = true;
        }
        return nullptr;
    };
    int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        print_err("unable to create thread with 8MiB stack");
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (job.panicked || !job.config) {
        print_err("building the generated application configuration panicked");
        return std::nullopt;
    }
    return job.config;
}

int run_window_mode(const std::vector<std::string>& args) {
    startup_log("run: enter");
    auto start = std::make_shared<StartValues>();
    start->program_time = program_file_time();
    // The data folder is decided here, once, before anything reads from it.
    start->handoff_tray = decide_handoff_tray(args, state::fix_app_data_dir().string());
    start->watchdog = decide_watchdog_timings(args);

    auto config = build_config_on_big_stack();
    if (!config) return 101;
    start->version = std::string(text::trim(config->version));
    start->updater = {config->updater_endpoints, config->updater_public_key};

    // The shell and the dispatcher live for the rest of the process; they are never
    // destroyed, so that threads still running at exit do not meet freed state.
    // The setup sequence fills in the rest of the services before the first command is served.
    auto services = std::make_shared<commands::Services>();
    services->start = start;
    auto* dispatcher = new commands::Dispatcher(
        [](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
    register_all_handlers(*dispatcher);

    shell::Builder builder;
    builder.config = std::move(*config);
    builder.file_scope = services->file_scope = std::make_shared<shell::FileScope>();
    builder.autostart_args = {"--tray"};
    builder.automation = has_arg(args, "--automation");
    builder.non_unique = builder.automation;
    builder.on_second_instance = [services](shell::App& app, std::vector<std::string> argv, std::string cwd) {
        second_copy_started(app, *services, std::move(argv), std::move(cwd));
    };
    builder.command_handler = [dispatcher](shell::Invocation&& call) {
        return dispatcher->dispatch_invoke(std::move(call));
    };
    builder.setup = [services](shell::App& app) { return run_setup(app, *services); };
    builder.page_load = [services](shell::App& app, const std::string& label, const std::string& uri,
                                   bool finished) { on_page_load(app, *services, label, uri, finished); };
    builder.startup_mark = [](std::string_view step) { startup_log(step); };

    auto built = shell::build(std::move(builder));
    if (!built) {
        print_err("error while building the application: " + built.error().long_form());
        return 101;
    }
    shell::App* app = built->release();
    int status = app->run([services](shell::App& a, shell::RunEvent event) { handle_run_event(a, *services, event); });
    std::fflush(stdout);
    std::fflush(stderr);
    // Skip static destructors: detached workers may still be running.
    _exit(status);
}

}  // namespace

void register_all_handlers(commands::Dispatcher& dispatcher) {
    commands::register_commands_commands(dispatcher);
    commands::register_shell_commands(dispatcher);
    commands::register_checkpoint_commands(dispatcher);
    commands::register_threads_commands(dispatcher);
    commands::register_docs_commands(dispatcher);
    llm::register_llm_commands(dispatcher);
    mcp::register_mcp_commands(dispatcher);
    media::register_media_commands(dispatcher);
    knowledge::register_knowledge_commands(dispatcher);
    settings::register_settings_commands(dispatcher);
    approval::register_approval_commands(dispatcher);
    agent::register_agent_commands(dispatcher);
    usage::register_usage_commands(dispatcher);
    chrome::register_chrome_commands(dispatcher);
    pane::register_pane_commands(dispatcher);
    desktop::register_desktop_commands(dispatcher);
    jobs::register_jobs_commands(dispatcher);
    bridge::register_bridge_commands(dispatcher);
    engine::register_engine_commands(dispatcher);
    register_app_commands(dispatcher);
}

std::optional<std::uint32_t> parse_u32_arg(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

Mode select_mode(const std::vector<std::string>& args) {
    if (!args.empty()) {
        if (args[0] == "--bm-pdf-text") return Mode::pdf_text;
        if (args[0] == "--bm-pdf-pages") return Mode::pdf_pages;
        if (args[0] == "--register-chrome-host") return Mode::register_chrome_host;
        for (const auto& a : args) {
            if (a == "--chrome-native-host") return Mode::chrome_native_host;
            if (a.size() >= 19 && a.starts_with("chrome-extension://")) return Mode::chrome_native_host;
        }
    }
    return Mode::window;
}

PdfPagesArgs parse_pdf_pages_args(const std::vector<std::string>& args) {
    PdfPagesArgs out;
    if (args.size() > 1) out.first = parse_u32_arg(args[1]).value_or(1);
    if (args.size() > 2) out.count = parse_u32_arg(args[2]).value_or(3);
    if (args.size() > 3) out.out_dir = args[3];
    return out;
}

bool decide_handoff_tray(const std::vector<std::string>& args, const std::string& data_dir) {
    bool tray_arg = has_arg(args, "--tray");
    if (!has_arg(args, "--control-handoff")) return tray_arg;
    std::filesystem::path note = std::filesystem::path(data_dir) / "handoff.json";
    auto text = files::read_file(note);
    if (!text) return tray_arg;
    std::error_code ignored;
    std::filesystem::remove(note, ignored);
    auto parsed = parse_handoff(*text);
    if (!parsed) return tray_arg;
    return parsed->tray;
}

WatchdogTimings decide_watchdog_timings(const std::vector<std::string>& args) {
    WatchdogTimings timings;
    if (!has_arg(args, "--automation")) return timings;
    constexpr std::string_view flag = "--watchdog-stale-ms=";
    for (const auto& a : args) {
        if (!a.starts_with(flag)) continue;
        if (auto ms = parse_u32_arg(a.substr(flag.size())); ms && *ms > 0) timings.stale_limit = milliseconds(*ms);
    }
    return timings;
}

int run(int argc, char** argv) {
    process::ignore_sigpipe();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    switch (select_mode(args)) {
        case Mode::pdf_text:
            docs::pdf_text_child_main();
        case Mode::pdf_pages: {
            PdfPagesArgs pages = parse_pdf_pages_args(args);
            std::optional<std::filesystem::path> folder;
            if (pages.out_dir) folder = *pages.out_dir;
            docs::pdf_pages_child_main(pages.first, pages.count, std::move(folder));
        }
        case Mode::register_chrome_host: {
            std::optional<std::string> extra;
            if (args.size() > 1) extra = args[1];
            auto registered = chrome::register_chrome_native_host(std::move(extra));
            if (!registered) {
                print_err("Could not register the Chrome host: " + registered.error().long_form());
                return 1;
            }
            std::printf("Registered %s (%s)\n", std::string(chrome::k_host_name).c_str(), registered->c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        case Mode::chrome_native_host:
            chrome::run_chrome_native_host(args);
        case Mode::window:
            break;
    }
    return run_window_mode(args);
}

}  // namespace brind::app
