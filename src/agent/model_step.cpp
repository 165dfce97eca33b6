#include "agent/model_step.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/text.hpp"
#include "state/app_state.hpp"

namespace brind::agent {

void StepContext::notice(std::string text) const {
    if (!events) return;
    emit_agent_event(*events, AgentEvent{session_id, AgentEvent::Notice{std::move(text)}});
}

ModelCallContext StepContext::model_call_context() const {
    return ModelCallContext{
        .session_id = session_id,
        .owner = std::nullopt,
        .model = run_client ? run_client->original_route.model : std::string(),
        .depth = depth,
        .events = *events,
        .app_state = app_state,
        .run_client = run_client,
        .stop_flag = stop.get(),
        .record_usage = record_usage,
    };
}

ToolConcurrency tool_concurrency_class(std::string_view name) {
    static constexpr std::array<std::string_view, 12> k_read_only = {
        "glob",         "grep",       "pi_list",        "list_dir",        "read_file",       "web_search",
        "git_status",   "desktop_find", "browser_read", "command_output",  "desktop_windows", "desktop_screens",
    };
    const std::string_view n = text::trim(name);
    if (n == "task") return ToolConcurrency::subtask;
    for (std::string_view r : k_read_only)
        if (n == r) return ToolConcurrency::read_only;
    return ToolConcurrency::alone;
}

bool same_json_value(const nlohmann::json& a, const nlohmann::json& b) {
    using V = nlohmann::json::value_t;
    auto whole = [](V t) { return t == V::number_integer || t == V::number_unsigned; };
    if (whole(a.type()) && whole(b.type())) return a == b;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case V::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_json_value(a[i], b[i])) return false;
            return true;
        }
        case V::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_json_value(*it, *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

namespace {

// What the stream callback and the early calls share with the step. Early calls may outlive
// a stopped step, so they hold it (and their own copy of the context) by shared_ptr.
struct EarlyStart {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;  // the first call that may not start early closes it for the step
    std::vector<std::pair<std::string, nlohmann::json>> started;
    std::size_t running = 0;
    std::vector<EarlyToolResult> finished;
};

void offer_early(const std::shared_ptr<EarlyStart>& early, const std::shared_ptr<const StepContext>& ctx,
                 const llm::ToolCall& call) {
    std::string name(text::trim(call.name));
    {
        std::lock_guard lock(early->mutex);
        if (!early->open) return;
        if (tool_concurrency_class(name) != ToolConcurrency::read_only) {
            early->open = false;
            return;
        }
        for (const auto& [n, args] : early->started)
            if (n == name && same_json_value(args, call.arguments)) return;  // at most once per step
        early->started.emplace_back(name, call.arguments);
        ++early->running;
    }
    llm::ToolCall trimmed = call;
    trimmed.name = name;
    runtime::spawn_blocking([early, ctx, trimmed = std::move(trimmed)] {
        auto outcome = ctx->run_early_tool(trimmed, *ctx);
        std::lock_guard lock(early->mutex);
        // A call that failed outright is forgotten; the tool phase runs it again.
        if (outcome) early->finished.push_back({trimmed.name, trimmed.arguments, std::move(*outcome)});
        --early->running;
        early->changed.notify_all();
    });
}

}  // namespace

llm::ProviderResult<StepResult> run_model_step(const StepContext& context, std::span<const llm::ChatMessage> history) {
    const nlohmann::json tools = context.tools_in_view ? context.tools_in_view(context.tools) : context.tools;

    std::shared_ptr<EarlyStart> early;
    ToolCallSink sink;
    if (context.run_early_tool) {
        early = std::make_shared<EarlyStart>();
        auto ctx = std::make_shared<const StepContext>(context);
        sink = [early, ctx](const llm::ToolCall& call) { offer_early(early, ctx, call); };
    }

    const ModelCallContext call_context = context.model_call_context();
    auto reply = call_model_with_fallback(call_context, tools, history, std::move(sink));
    if (!reply) return std::unexpected(std::move(reply).error());

    StepResult result{std::move(*reply), {}};
    if (!early) return result;

    // A stop wakes the wait; calls still running are left to end on their own. The callback
    // is registered before the lock is taken: it runs at once when the flag is already up.
    runtime::CancelCallback wake(context.stop.get(), [&early] {
        std::lock_guard inner(early->mutex);
        early->changed.notify_all();
    });
    {
        std::unique_lock lock(early->mutex);
        early->open = false;
        early->changed.wait(lock, [&] { return early->running == 0 || context.stopped(); });
        result.early_results = early->finished;
    }
    return result;
}

}  // namespace brind::agent
