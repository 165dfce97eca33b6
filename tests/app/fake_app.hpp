#pragma once
// A shell::App without a display: window "main" is a record whose answers a test sets, and
// every request is written to a call list in order.

#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brind::fakes {

class FakeApp final : public shell::App {
public:
    FakeApp() { config_.identifier = "com.tessevarn.brindlemarsh.fake"; }

    bool has_main = true;
    std::optional<bool> visible = false;
    std::optional<bool> minimized = false;
    std::optional<shell::WindowBounds> bounds;
    std::vector<shell::Monitor> monitor_list;
    Result<void> tray_result;
    bool tray_on_panel = true;  // whether a host shows a tray once one is made
    std::vector<TrayItem> tray_items;
    std::string tooltip;

    void set_icon(std::string icon) { config_.icon_name = std::move(icon); }

    std::vector<std::string> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

    int run(std::function<void(App&, shell::RunEvent)>) override { return 0; }
    void exit(int status) override { note("exit " + std::to_string(status)); }
    void restart() override { note("restart"); }
    void emit(const std::string& event, const nlohmann::json& payload) override {
        note("emit " + event);
        std::lock_guard lock(m_);
        emitted_.emplace_back(event, payload);
    }
    std::vector<std::pair<std::string, nlohmann::json>> emitted() {
        std::lock_guard lock(m_);
        return emitted_;
    }
    bool window_exists(const std::string& l) override { return is_main(l); }
    bool window_show(const std::string& l) override { return request("show", l); }
    bool window_hide(const std::string& l) override { return request("hide", l); }
    bool window_focus(const std::string& l) override { return request("focus", l); }
    bool window_unminimize(const std::string& l) override { return request("unminimize", l); }
    bool window_center(const std::string& l) override { return request("center", l); }
    bool window_reload(const std::string& l) override { return request("reload", l); }
    bool window_close(const std::string& l) override { return request("close", l); }
    std::optional<bool> window_visible(const std::string& l) override {
        return is_main(l) ? visible : std::nullopt;
    }
    std::optional<bool> window_minimized(const std::string& l) override {
        return is_main(l) ? minimized : std::nullopt;
    }
    std::optional<shell::WindowBounds> window_outer_bounds(const std::string& l) override {
        return is_main(l) ? bounds : std::nullopt;
    }
    std::vector<shell::Monitor> monitors() override { return monitor_list; }
    bool terminate_web_process(const std::string& l) override { return request("terminate", l); }
    std::optional<std::string> webview_uri(const std::string&) override { return std::nullopt; }
    GtkWindow* gtk_window_of(const std::string&) override { return nullptr; }
    void evaluate_script(const std::string&, const std::string&,
                         std::function<void(Result<nlohmann::json>)>) override {}
    void call_async_script(const std::string&, const std::string&,
                           std::function<void(Result<nlohmann::json>)>) override {}
    Result<void> notify(const std::string&, const std::string&) override { return {}; }
    Result<void> set_autostart(bool) override { return {}; }
    bool autostart_enabled() override { return false; }
    Result<void> create_tray(const std::string& tip, std::vector<TrayItem> items) override {
        note("create_tray");
        tooltip = tip;
        tray_items = std::move(items);
        has_tray_ = tray_result.has_value();
        return tray_result;
    }
    // Answered at once, or kept in `unanswered` for the test to answer when it likes.
    bool tray_answers = true;
    std::vector<std::function<void(bool)>> unanswered;
    void tray_shown(std::function<void(bool)> answer) override {
        if (!tray_answers) return unanswered.push_back(std::move(answer));
        answer(has_tray_ && tray_on_panel);
    }

private:
    bool is_main(const std::string& l) const { return has_main && l == "main"; }
    bool request(const std::string& what, const std::string& l) {
        note(what + " " + l);
        return is_main(l);
    }
    void note(std::string s) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, nlohmann::json>> emitted_;
    bool has_tray_ = false;
};

}  // namespace brind::fakes
