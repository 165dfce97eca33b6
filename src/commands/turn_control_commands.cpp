#include "commands/agent_commands.hpp"

#include "agent/agent_turn.hpp"
#include "agent/agent_services.hpp"
#include "agent/answers.hpp"
#include "agent/turn_control.hpp"
#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brind::commands {

namespace {

using nlohmann::ordered_json;

// The argument error of the command layer, for the records a handler reads itself.
Error bad_arg(const CommandContext& ctx, std::string_view key, const Error& error) {
    return Error("invalid args `" + std::string(key) + "` for command `" +
                     std::string(ctx.command ? ctx.command->name : std::string_view()) + "`: " + error.message(),
                 error);
}

bool from_answering_window(const CommandContext& ctx) { return ctx.webview_label == agent::k_answering_window; }

Result<ordered_json> stop_agent_cmd(const CommandContext&, const Args& a) {
    std::optional<std::string> session;
    if (!a[0].is_null()) session = a[0].get<std::string>();
    // Any window that may invoke commands may stop a turn: the overlay shown during desktop
    // control has a Stop button of its own, and stopping can only take work away.
    agent::stop_agent(*agent::installed_runs(), session, agent::desktop_handback());
    return ordered_json(nullptr);
}

Result<ordered_json> steer_agent_cmd(const CommandContext& ctx, const Args& a) {
    if (!from_answering_window(ctx)) return fail(std::string(agent::k_steer_refused));
    std::vector<nlohmann::json> attachments;
    if (!a[3].is_null()) {
        for (const auto& element : a[3]) {
            auto read = agent::read_attachment(element);
            if (!read) return fail(bad_arg(ctx, "attachments", read.error()));
            attachments.push_back(element);
        }
    }
    bool queued = agent::steer_agent(*agent::installed_runs(), a[0].get<std::string>(), a[1].get<std::string>(),
                                     a[2].get<std::string>(), std::move(attachments));
    return ordered_json(queued);
}

Result<ordered_json> agent_confirm_cmd(const CommandContext& ctx, const Args& a) {
    if (!from_answering_window(ctx)) return fail(std::string(agent::k_answer_refused));
    agent::ApprovalAnswer answer{a[1].get<bool>(), a[2].get<bool>()};
    return ordered_json(agent::approval_answers().deliver(a[0].get<std::string>(), answer));
}

Result<ordered_json> agent_answer_cmd(const CommandContext& ctx, const Args& a) {
    if (!from_answering_window(ctx)) return fail(std::string(agent::k_answer_refused));
    auto answer = agent::read_ask_answer(a[1]);
    if (!answer) return fail(bad_arg(ctx, "answer", answer.error()));
    return ordered_json(agent::question_answers().deliver(a[0].get<std::string>(), std::move(*answer)));
}

Result<ordered_json> pi_ui_response_cmd(const CommandContext& ctx, const Args& a) {
    if (!from_answering_window(ctx)) return fail(std::string(agent::k_answer_refused));
    auto answer = agent::read_ui_dialog_answer(a[1]);
    if (!answer) return fail(bad_arg(ctx, "answer", answer.error()));
    // Whether a dialog was still waiting is not the page's concern.
    (void)agent::dialog_answers().deliver(a[0].get<std::string>(), std::move(*answer));
    return ordered_json(nullptr);
}

}  // namespace

void register_turn_control_commands(Dispatcher& d) {
    d.set_handler("stop_agent", stop_agent_cmd);
    d.set_handler("steer_agent", steer_agent_cmd);
    d.set_handler("agent_confirm", agent_confirm_cmd);
    d.set_handler("agent_answer", agent_answer_cmd);
    d.set_handler("pi_ui_response", pi_ui_response_cmd);
}

}  // namespace brind::commands
