#include "agent/step/model_step.hpp"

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

namespace {

// A picture description is counted unweighted, and a failure to count it is not the run's
// concern.
std::function<void(const state::ModelRoute&, const llm::TokenUsage&)> vision_usage_recorder(UsageRecorder record) {
    if (!record) return {};
    return [record = std::move(record)](const state::ModelRoute& route, const llm::TokenUsage& counts) {
        if (counts.input == 0 && counts.output == 0 && counts.cached == 0) return;
        (void)record(route.model, counts, false, false);
    };
}

}  // namespace

ModelCallContext StepContext::model_call_context() const {
    return ModelCallContext{
        .session_id = session_id,
        .owner = owner,
        .model = run_client ? run_client->original_route.model : std::string(),
        .depth = depth,
        .events = *events,
        .app_state = app_state,
        .run_client = run_client,
        .stop_flag = stop.get(),
        .double_usage_weight = remote,
        .half_usage_weight = scoped,
        .record_usage = record_usage,
        .research_session = research_session ? research_session->stream_hooks : nullptr,
        .record_vision_usage = vision_usage_recorder(record_usage),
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

// The stream's sink that offers each finished call to start early.
ToolCallSink early_start_sink(const std::shared_ptr<EarlyStart>& early, const StepContext& context) {
    auto ctx = std::make_shared<const StepContext>(context);
    return [early, ctx](const llm::ToolCall& call) { offer_early(early, ctx, call); };
}

// Closes the step to further early calls and waits for the running ones, or for a stop:
// calls still running then are left to end on their own. The callback is registered before
// the lock is taken: it runs at once when the flag is already up.
std::vector<EarlyToolResult> wait_for_early_calls(const std::shared_ptr<EarlyStart>& early,
                                                  const StepContext& context) {
    runtime::CancelCallback wake(context.stop.get(), [&early] {
        std::lock_guard inner(early->mutex);
        early->changed.notify_all();
    });
    std::unique_lock lock(early->mutex);
    early->open = false;
    early->changed.wait(lock, [&] { return early->running == 0 || context.stopped(); });
    return early->finished;
}

}  // namespace

llm::ProviderResult<StepResult> run_model_step(const StepContext& context, std::span<const llm::ChatMessage> history) {
    const nlohmann::json tools = context.tools_in_view ? context.tools_in_view(context.tools) : context.tools;
    const std::shared_ptr<EarlyStart> early = context.run_early_tool ? std::make_shared<EarlyStart>() : nullptr;
    ToolCallSink sink = early ? early_start_sink(early, context) : ToolCallSink();

    StepResult result{TRY(call_model_with_fallback(context.model_call_context(), tools, history, std::move(sink))),
                      {}};
    if (early) result.early_results = wait_for_early_calls(early, context);
    return result;
}

}  // namespace brind::agent
