#pragma once
// Shared pieces of the run and step tests: a page that records agent events, chat-completions
// stream chunks, and a private data folder with a custom provider that points at a WireServer.

#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/model_step.hpp"
#include "agent/turn/agent_run.hpp"
#include "agent/turn/agent_services.hpp"
#include "agent/events/event_emitter.hpp"
#include "agent/run/run_client.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wire_server.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::agent::test {

using nlohmann::json;

struct Page {
    std::mutex mutex;
    std::vector<json> events;
    std::shared_ptr<EventEmitter> emitter = std::make_shared<EventEmitter>(
        [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.push_back(json::parse(payload));
        });

    std::vector<json> of(std::string_view kind) {
        emitter->flush();
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& e : events)
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    std::string text_of(std::string_view kind) {
        std::string out;
        for (const auto& e : of(kind)) out += e["text"].get<std::string>();
        return out;
    }
};

inline json chunk(json delta, json finish = nullptr) {
    return {{"id", "chatcmpl-run1"},
            {"object", "chat.completion.chunk"},
            {"created", 1767225600},
            {"model", "wire-model"},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

// A streamed answer in the given pieces.
inline brind::testing::WireReply text_reply(const std::vector<std::string>& pieces) {
    std::vector<json> evs = {chunk({{"role", "assistant"}, {"content", ""}})};
    for (const auto& p : pieces) evs.push_back(chunk({{"content", p}}));
    evs.push_back(chunk(json::object(), "stop"));
    return brind::testing::WireReply::events(evs);
}

// A reply that asks for one tool call per (id, name, arguments).
inline brind::testing::WireReply tool_reply(const std::vector<std::tuple<std::string, std::string, json>>& calls) {
    std::vector<json> evs = {chunk({{"role", "assistant"}, {"content", nullptr}})};
    int index = 0;
    for (const auto& [id, name, args] : calls) {
        evs.push_back(chunk({{"tool_calls", json::array({{{"index", index},
                                                           {"id", id},
                                                           {"type", "function"},
                                                           {"function", {{"name", name}, {"arguments", args.dump()}}}}})}}));
        ++index;
    }
    evs.push_back(chunk(json::object(), "tool_calls"));
    return brind::testing::WireReply::events(evs);
}

// A tool's schema as the model is offered it, with no parameters of note.
inline json tool_schema(const std::string& name) {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", name}, {"parameters", {{"type", "object"}}}}}};
}

// A step context on the loopback provider "custom-wire" at `base_url`: session `session`, the
// page's event log, a fresh stop flag and a run client of its own at effort "medium".
inline void open_loopback_step(StepContext& ctx, const Page& page, const std::string& base_url,
                               const std::string& session, const std::string& model = "wire-model") {
    state::ModelRoute route;
    route.provider = "custom-wire";
    route.model = model;
    route.key = "sk-" + session;
    route.base_url = base_url;
    route.effort = "medium";
    ctx.session_id = session;
    ctx.events = page.emitter;
    ctx.stop = runtime::make_cancel_token();
    ctx.run_client = *open_run_client(route, "medium", false, false, std::make_shared<llm::RuntimeKeys>());
}

// A data folder in a scratch home, with custom-providers.json naming "custom-wire" at
// `base_url`; runs are handed the folder through their services.
struct DataHome {
    brind::testing::TempDir root{"brind-run"};
    brind::testing::ScopedEnv env;

    std::filesystem::path dir() const { return root.path() / "com.tessevarn.brindlemarsh"; }

    explicit DataHome(const std::string& base_url) {
        env.set("HOME", root.path().c_str());
        std::filesystem::create_directories(dir());
        json providers = json::array(
            {{{"id", "custom-wire"}, {"name", "Wire"}, {"baseUrl", base_url}, {"models", json::array({"wire-model"})}}});
        std::ofstream(dir() / "custom-providers.json") << providers.dump();
    }
};

// Settings that send every turn to the loopback provider "custom-wire", working in `workspace`.
inline state::Settings loopback_settings(const std::filesystem::path& workspace) {
    state::Settings s;
    s.provider = "custom-wire";
    s.model = "wire-model";
    s.workspace_dir = workspace.string();
    return s;
}

// The ground of a whole-turn test: the loopback model, a data home that names it, the page's
// event log and the services a run needs. The test sets `app` and `services->hooks`.
struct LoopbackRun {
    brind::testing::WireServer server;
    DataHome home{server.base_url("/v1")};
    Page page;
    std::shared_ptr<state::AppState> app;
    std::shared_ptr<AgentServices> services =
        std::make_shared<AgentServices>(AgentServices{.app = nullptr, .events = page.emitter, .data_dir = home.dir()});
    runtime::CancelToken stop;

    RunEnv env() const { return RunEnv{services, app, stop, 1}; }
};

// Runs one turn whose model answers `reply` in a stream; the body of the request the model got,
// null when the turn sent none.
inline json run_turn_capturing_request(brind::testing::WireServer& server, const RunEnv& env, const AgentTurn& turn,
                                       const std::vector<std::string>& reply) {
    server.enqueue(text_reply(reply));
    const std::size_t before = server.requests().size();
    auto result = run_agent(turn, env);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    if (server.requests().size() <= before) return nullptr;
    return server.requests().at(before).json();
}

}  // namespace brind::agent::test
