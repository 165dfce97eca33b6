#include "approval/asking.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace brind::approval {

namespace {

constexpr std::array<std::string_view, 5> k_never_remembered = {"risky", "protected", "chrome-commit",
                                                                "outside-upload", k_command_once_kind};

using tools::refusal;

struct RememberedApprovals {
    std::mutex mutex;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> keys;
};

RememberedApprovals& remembered() {
    static auto* table = new RememberedApprovals;  // lives as long as the process
    return *table;
}

GateResult ask_the_user(const ApprovalRequest& request, std::string_view tool, const AskingContext& ctx) {
    const bool offered = remember_offered(request.kind);
    std::optional<UserAnswer> answer;
    if (ctx.ask && *ctx.ask)
        answer = (*ctx.ask)(ConfirmRequest{ctx.session_id, std::string(tool), request, offered});
    else
        answer = UserAnswer{};  // nobody to ask: not allowed
    if (!answer) return GateResult::stopped();
    const bool screen = request.kind == "screen";
    if (!answer->allow) {
        if (screen) {
            if (ctx.screen) ctx.screen->set_refused();
            return GateResult::refuse(screen_refusal());
        }
        return GateResult::refuse(denied_refusal(request));
    }
    if (screen && ctx.screen) ctx.screen->set_allowed();
    if (answer->remember && offered)
        for (const auto& key : approval_keys(request, tool)) remember_approval(ctx.session_id, key);
    return GateResult::allow();
}

}  // namespace

GateResult GateResult::stopped() {
    return {Kind::stopped, tools::ToolOutcome{"Stopped", "cancelled", std::nullopt, false}};
}

std::string approval_key(std::string_view kind, std::string_view tool) {
    if (kind == "connector" || kind == "connector-read") return std::string(kind) + ":" + std::string(tool);
    return std::string(kind);
}

std::vector<std::string> approval_keys(const ApprovalRequest& request, std::string_view tool) {
    if (request.programs.empty()) return {approval_key(request.kind, tool)};
    std::vector<std::string> keys;
    for (const auto& program : request.programs) keys.push_back(request.kind + ":" + program);
    return keys;
}

bool remember_offered(std::string_view kind) {
    for (std::string_view k : k_never_remembered)
        if (k == kind) return false;
    return true;
}

bool approval_remembered(std::string_view session_id, std::string_view key) {
    auto& table = remembered();
    std::lock_guard lock(table.mutex);
    auto it = table.keys.find(session_id);
    return it != table.keys.end() && it->second.contains(key);
}

void remember_approval(std::string_view session_id, std::string_view key) {
    auto& table = remembered();
    std::lock_guard lock(table.mutex);
    table.keys[std::string(session_id)].emplace(key);
}

tools::ToolOutcome screen_refusal() { return refusal("Not allowed", k_screen_refusal); }

tools::ToolOutcome phone_refusal(const ApprovalRequest& request) {
    return refusal(request.title + " needs approval",
                   "This step needs the user's approval at the computer (" + request.title + ": " + request.target +
                       "), and this prompt came from the phone. Do not try it another way. Carry on with what does "
                       "not need it, and say plainly in your answer what is waiting for their yes at the computer.");
}

tools::ToolOutcome denied_refusal(const ApprovalRequest& request) {
    return refusal("Not allowed", "The user did not allow this step (" + request.title + ": " + request.target +
                                      "). Do not try it another way. Carry on without it if you can, or say what "
                                      "you needed and why.");
}

bool ScreenControl::acquire(const runtime::CancelFlag* stop) {
    // The callback only wakes the waiter; it is registered before the lock is taken and
    // removed after it is released, so it never runs while this thread holds the mutex.
    runtime::CancelCallback wake(stop, [this] {
        std::lock_guard lock(mutex_);
        released_.notify_all();
    });
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_ || (stop && stop->raised()); });
    if (held_) return false;
    held_ = true;
    return true;
}

void ScreenControl::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

GateResult decide_with_user(const ApprovalRequest& request, std::string_view tool, const AskingContext& ctx) {
    const std::vector<std::string> keys = approval_keys(request, tool);
    if (std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return approval_remembered(ctx.session_id, key); }))
        return GateResult::allow();
    if (ctx.from_phone) return GateResult::refuse(phone_refusal(request));
    return ask_the_user(request, tool, ctx);
}

}  // namespace brind::approval
