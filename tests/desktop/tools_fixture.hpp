#pragma once
// What the cases of the desktop tools share: the tool dispatcher with the desktop's handler,
// a call context whose application window is a stand-in, full control on, and the real
// Escape watch on the case's display (engagement sends nothing without it).

#include "desktop/control/desk_pictures.hpp"
#include "desktop/dispatch/desktop_dispatch.hpp"
#include "desktop/tools/desktop_screenshot.hpp"
#include "desktop/tools/desktop_tools.hpp"
#include "desktop/control/input_watch.hpp"
#include "fixtures/eventually.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "tools/dispatch/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace brind::testing {

// Stands for the application window the tools require. The cases keep every path that would
// call it shut: the main window counts as stepped aside and the environment has no app.
inline shell::App* stand_in_app() {
    alignas(64) static unsigned char storage[64];
    return reinterpret_cast<shell::App*>(storage);
}

inline std::shared_ptr<state::AppState> control_state(bool full_control) {
    state::Settings settings;
    settings.full_control = full_control;
    return state::AppState::create(std::move(settings), std::nullopt);
}

// What a call answered: the result object, or the error text under "error".
inline nlohmann::json tool_answer(const tools::ToolOutcome& outcome) {
    if (!outcome.ok) {
        std::string_view text = outcome.content;
        if (text.starts_with("ERROR: ")) text.remove_prefix(7);
        return {{"error", std::string(text)}};
    }
    return nlohmann::json::parse(outcome.content);
}

// The Escape watch on `display` until that display goes away.
class EscapeWatchThread {
public:
    explicit EscapeWatchThread(std::string display) {
        desktop::reset_input_watch_for_tests(true);
        done_ = std::async(std::launch::async, [display = std::move(display)] {
            desktop::DesktopEnv env;
            desktop::watch_escape_on_x11(env, {.display = display}, [] {});
        });
    }
    // Call after the display is gone.
    void join() {
        if (done_.valid()) done_.wait();
    }
    static bool watching() {
        return eventually([] { return desktop::input_watch_status().phase == desktop::InputWatchPhase::watching; });
    }

private:
    std::future<void> done_;
};

class DesktopToolsHarness {
public:
    explicit DesktopToolsHarness(const std::filesystem::path& folder) {
        desktop::detail::reset_loop_guards_for_tests();
        desktop::detail::reset_undo_history_for_tests();
        desktop::detail::reset_pictures_for_tests();
        desktop::main_window_stepped_aside = true;
        tools::computer_use_active = false;
        env.data_dir = folder;
        env.state = control_state(true);
        tools::ToolHandlers handlers;
        handlers.desktop.tool = [this](const tools::ToolContext& c, std::string_view name, const nlohmann::json& args) {
            return desktop::dispatch_desktop_tool(env, c, name, args);
        };
        handlers.take_screenshot = [this](const tools::ToolContext& c, const nlohmann::json& args) {
            return desktop::capture_desktop_for_tool(env, c, args, 1280);
        };
        dispatcher = std::make_unique<tools::ToolDispatcher>(std::move(handlers));
        ctx.app = stand_in_app();
        ctx.workspace_root = folder;
        ctx.session_id = "chat-desktop";
        ctx.stop = runtime::make_cancel_token();
        ctx.job_tag = 7;
    }
    ~DesktopToolsHarness() {
        desktop::release_held_input();
        tools::computer_use_active = false;
        desktop::main_window_stepped_aside = false;
    }
    nlohmann::json call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        return tool_answer(dispatcher->run_tool_with_lease(ctx, ctx.stop, name, args));
    }
    std::string error_of(std::string_view name, const nlohmann::json& args) {
        return call(name, args).value("error", "(none)");
    }

    desktop::DesktopEnv env;
    std::unique_ptr<tools::ToolDispatcher> dispatcher;
    tools::ToolContext ctx;
};

}  // namespace brind::testing
