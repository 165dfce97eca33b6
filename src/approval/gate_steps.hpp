#pragma once
// The steps of the approval gate, shared by its own files; not for other modules.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "approval/gate.hpp"

namespace brind::approval::detail {

// One call as the steps after the screen-control rule see it.
struct GateCall {
    std::string_view tool;
    const nlohmann::json& args;
    const GateInput& input;
    const GateServices& services;
    std::string level;  // "ask", "auto" or "full"
    std::filesystem::path root;
    bool has_project = false;
    bool was_read_outside = false;  // before this call
    bool was_changed = false;       // before this call
};

// Notes the chat's marks before this call into `call` and adds the marks this call sets.
void update_chat_marks(GateCall& call);

// The request of the project's protected folders, at every level.
std::optional<ApprovalRequest> protected_folder_request(const GateCall& call);

// Whether the command may run without asking: the shell reads lines as the safe-command test
// judges them, and the test accepts it.
bool may_autorun(const GateCall& call, std::string_view command);

// The rules of levels "ask" and "auto"; nothing at "full".
std::optional<ApprovalRequest> level_request(const GateCall& call);

}  // namespace brind::approval::detail
