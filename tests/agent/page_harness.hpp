#pragma once
// The real shell showing the real embedded page under Xvfb, for the agent events' trip to
// the page: the calling (main) thread runs the GTK loop, the scenario runs on a worker and
// talks to the page the way the back end does.

#include "platform/result.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brind::testing {

class PageHarness {
public:
    static constexpr std::chrono::seconds k_wait{60};

    explicit PageHarness(std::vector<std::string> labels = {"main"}) {
        builder.config.identifier = "com.tessevarn.brindlemarsh.agenttest";
        builder.config.product_name = "Brindlemarsh";
        builder.config.version = "0.0.1";
        builder.config.csp = shell::default_csp();
        for (const auto& label : labels)
            builder.config.windows.push_back({.label = label, .title = "Agent events " + label, .url = "index.html"});
        builder.args = {"agent_events"};
        builder.non_unique = true;
        builder.page_load = [this](shell::App&, const std::string& label, const std::string&, bool finished) {
            if (!finished) return;
            std::lock_guard lock(m_);
            loaded_.push_back(label);
        };
    }

    static bool have_display() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

    // Builds the shell and runs its loop here; `scenario` runs on a worker once the shell is
    // ready, and the loop ends after it. False when the shell could not be built.
    bool run(std::function<void()> scenario, std::string* why = nullptr) {
        auto built = shell::build(std::move(builder));
        if (!built) {
            if (why) *why = built.error().long_form();
            return false;
        }
        app = std::move(*built);
        std::thread worker;
        app->run([&](shell::App&, shell::RunEvent event) {
            if (event == shell::RunEvent::ready)
                worker = std::thread([&] {
                    scenario();
                    app->exit(0);
                });
        });
        if (worker.joinable()) worker.join();
        return true;
    }

    bool page_loaded(const std::string& label) {
        return wait_until([&] {
            std::lock_guard lock(m_);
            for (const auto& l : loaded_)
                if (l == label) return true;
            return false;
        });
    }

    // Loaded, and the page's bridge is up (its module may still run after the load event).
    bool page_ready(const std::string& label) {
        if (!page_loaded(label)) return false;
        return wait_until([&] {
            auto r = js(label, "return typeof window.__brind === 'object' && typeof window.__brind.listen === 'function';");
            return r && *r == nlohmann::json(true);
        });
    }

    // Runs `body` as an async function in a window's page and waits for its result.
    Result<nlohmann::json> js(const std::string& label, const std::string& body) {
        auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
        auto future = promise->get_future();
        app->call_async_script(label, body,
                               [promise](Result<nlohmann::json> r) { promise->set_value(std::move(r)); });
        if (future.wait_for(k_wait) != std::future_status::ready) return fail("the page did not answer");
        return future.get();
    }

    template <typename Pred>
    static bool wait_until(Pred pred, std::chrono::milliseconds timeout = k_wait) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    shell::Builder builder;
    std::unique_ptr<shell::App> app;

private:
    std::mutex m_;
    std::vector<std::string> loaded_;
};

}  // namespace brind::testing
