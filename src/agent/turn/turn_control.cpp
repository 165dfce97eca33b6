#include "agent/turn/turn_control.hpp"

#include "platform/text.hpp"
#include "agent/run/run_registry.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace brind::agent {

void stop_agent(RunRegistry& runs, const std::optional<std::string>& session_id,
                const DesktopHandback& desktop) {
    std::optional<std::string> session;
    if (session_id) {
        std::string_view trimmed = text::trim(*session_id);
        if (!trimmed.empty()) session.emplace(trimmed);
    }

    // The desktop first, then the flags; the two checks take their locks one after the other.
    const bool keep_desktop =
        session && desktop.other_chat_using_desktop && desktop.other_chat_using_desktop(*session);
    if (!keep_desktop && desktop.restore_after_computer_use) desktop.restore_after_computer_use();

    if (session)
        runs.request_run_stop(*session);
    else
        runs.stop_all_runs();
}

bool steer_agent(RunRegistry& runs, const std::string& session_id, std::string id, std::string prompt,
                 std::vector<nlohmann::json> attachments) {
    return runs.queue_steer_message(session_id, std::move(id), std::move(prompt), std::move(attachments));
}

}  // namespace brind::agent
