#pragma once
// Chats of a real agent program through the page's bridge commands, as the window runs them:
// the landed drivers, a recording event sink, and the program behind line_tap so that what
// the session writes to it, and what it answers, can be read back. A test fixture derives
// from it beside its own, and calls start_chats in SetUp and stop_chats in TearDown.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/events/event_emitter.hpp"
#include "bridge/programs/agent_env.hpp"
#include "bridge/session/helper_server.hpp"
#include "bridge/session/preview_tools.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "bridge/session/session_records.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/eventually.hpp"
#include "group_checks.hpp"
#include "pane/view/pane_state.hpp"
#include "fixtures/command_call.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"

namespace brind::bridge::rig {

class OfflineChats {
protected:
    using json = nlohmann::json;

    // The app's data under `scratch`/data; `program` behind line_tap as `scratch`/tapped, each
    // child recording its lines to taps/tap-{pid}.jsonl.
    void start_chats(const std::filesystem::path& scratch, const std::filesystem::path& program) {
        scratch_ = scratch;
        process::ignore_sigpipe();
        reset_live_bridge_sessions_for_tests();
        state::reset_app_data_dir_for_tests();
        std::filesystem::create_directories(state::app_data_dir());
        ASSERT_TRUE(files::write_file_atomically(
            tapped_program(), "#!/bin/sh\nexec '" + std::string(BRIND_LINE_TAP) + "' \"" + taps().string() +
                                  "/tap-$$.jsonl\" '" + program.string() + "' \"$@\"\n"));
        std::filesystem::permissions(tapped_program(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(taps());
        auto emitter = std::make_shared<agent::EventEmitter>([record = record_](const std::string& name,
                                                                                const std::string& payload) {
            std::lock_guard lock(record->mutex);
            if (name == agent::k_agent_event_name) record->events.push_back(json::parse(payload));
        });
        bridge_ = std::make_shared<BridgeServices>();
        bridge_->events = emitter;
        bridge_->drivers = landed_drivers();
        bridge_->window_hook = [record = record_](const std::string& model, std::uint64_t window) {
            std::lock_guard lock(record->mutex);
            record->windows.emplace_back(model, window);
        };
        bridge_->waits.stop_rest = std::chrono::milliseconds(3000);
        services_ = std::make_shared<commands::Services>();
        services_->events = emitter;
        services_->bridge = bridge_;
        dispatcher_ = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services_);
        register_bridge_commands(*dispatcher_);
    }
    void stop_chats() {
        reset_live_bridge_sessions_for_tests();
        state::reset_app_data_dir_for_tests();
    }

    // The instances "{driver}-{i}" in the provider list, each the tapped program with envs[i].
    void use_instances(const std::string& driver, const std::vector<EnvPairs>& envs) {
        std::vector<ProviderInstance> list;
        for (std::size_t i = 0; i < envs.size(); ++i) {
            ProviderInstance instance;
            instance.id = driver + "-" + std::to_string(i);
            instance.driver = driver;
            instance.binary_path = tapped_program().string();
            for (const auto& [name, value] : envs[i]) instance.environment.push_back({name, value, false});
            list.push_back(std::move(instance));
        }
        ASSERT_TRUE(files::write_file_atomically(state::app_data_dir() / k_providers_file_name, provider_list_text(list)));
    }

    std::filesystem::path taps() const { return scratch_ / "taps"; }
    std::filesystem::path tapped_program() const { return scratch_ / "tapped"; }

    std::future<shell::ReplyOutcome> run_async(json args) {
        return std::async(std::launch::async, [this, args = std::move(args)] {
            return testing::call_command(*dispatcher_, "bridge_run", args);
        });
    }
    shell::ReplyOutcome call(const std::string& name, json args) {
        return testing::call_command(*dispatcher_, name, std::move(args));
    }

    std::vector<json> events_of(const std::string& chat) {
        services_->events->flush();
        std::lock_guard lock(record_->mutex);
        std::vector<json> out;
        for (const auto& e : record_->events)
            if (e.value("sessionId", "") == chat) out.push_back(e);
        return out;
    }
    // Every event's chat, for checks that no event went astray.
    std::vector<std::string> event_chats() {
        services_->events->flush();
        std::lock_guard lock(record_->mutex);
        std::vector<std::string> out;
        for (const auto& e : record_->events) out.push_back(e.value("sessionId", ""));
        return out;
    }
    std::vector<std::pair<std::string, std::uint64_t>> windows() {
        std::lock_guard lock(record_->mutex);
        return record_->windows;
    }
    static std::string streamed_text(const std::vector<json>& events, std::size_t from = 0) {
        std::string text;
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].value("kind", "") == "assistant_chunk") text += events[i].value("text", "");
        return text;
    }
    static std::vector<json> of_kind(const std::vector<json>& events, std::string_view kind, std::size_t from = 0) {
        std::vector<json> out;
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].value("kind", "") == kind) out.push_back(events[i]);
        return out;
    }

    std::optional<BridgeSession> live(const std::string& chat) {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        const auto it = table.sessions.find(chat);
        if (it == table.sessions.end()) return std::nullopt;
        return it->second;
    }
    int child_group(const std::string& chat) {
        auto session = live(chat);
        if (!session) return 0;
        std::lock_guard lock(session->child->mutex);
        return session->child->value ? session->child->value->pid() : 0;
    }

    // The lines the session wrote to the child of `group` ("in") and the child's ("out"), in order.
    std::vector<std::pair<std::string, json>> tapped(int group) const {
        std::vector<std::pair<std::string, json>> out;
        std::ifstream in(taps() / ("tap-" + std::to_string(group) + ".jsonl"));
        for (std::string line; std::getline(in, line);) {
            const json entry = json::parse(line, nullptr, false);
            if (!entry.is_object() || !entry.contains("text") || entry["dir"] == "err") continue;
            const json message = json::parse(entry["text"].get<std::string>(), nullptr, false);
            if (!message.is_discarded()) out.emplace_back(entry["dir"].get<std::string>(), message);
        }
        return out;
    }

    // What the chat's program made of the helper server while `turn` ran: the addresses the
    // page was asked to open for it (the preview tools have no pane here, so none shows), and
    // the processes whose command line held the chat's token meanwhile. Questions of the
    // program are answered yes.
    struct HelperCalls {
        std::vector<json> opened;
        std::vector<std::string> token_seen;
    };
    HelperCalls watch_helper_calls(const std::string& chat, std::future<shell::ReplyOutcome>& turn) {
        struct Heard {
            std::mutex mutex;
            std::vector<json> opened;
        };
        auto heard = std::make_shared<Heard>();
        auto services = std::make_shared<BridgeServices>();
        services->pane = std::make_shared<const pane::PaneEnv>();
        services->bridge_app_handle = [heard](const std::string& event, const json& payload) {
            if (event != k_open_preview_event) return;
            std::lock_guard lock(heard->mutex);
            heard->opened.push_back(payload);
        };
        set_preview_services(services);
        HelperCalls out;
        testing::eventually([&] {
            if (auto token = live(chat) ? helper_token_for(chat) : std::nullopt)
                for (auto& hit : testing_groups::cmdlines_holding(*token)) out.token_seen.push_back(std::move(hit));
            for (const auto& ask : of_kind(events_of(chat), "confirm"))
                call("bridge_answer", {{"requestId", ask["id"]}, {"allow", true}});
            std::lock_guard lock(heard->mutex);
            return !heard->opened.empty() || turn.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }, std::chrono::seconds(60));
        set_preview_services(nullptr);
        std::lock_guard lock(heard->mutex);
        out.opened = heard->opened;
        return out;
    }

    std::shared_ptr<BridgeServices> bridge_;
    std::shared_ptr<commands::Services> services_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;

private:
    struct Record {
        std::mutex mutex;
        std::vector<json> events;
        std::vector<std::pair<std::string, std::uint64_t>> windows;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::filesystem::path scratch_;
};

}  // namespace brind::bridge::rig
