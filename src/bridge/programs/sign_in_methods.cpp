#include "bridge/programs/sign_in_methods.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace brind::bridge {

namespace {

SignInMethod terminal_method(std::string id, std::string name, std::string description,
                             std::vector<std::string> args) {
    return {std::move(id), std::move(name), std::move(description), "terminal", std::move(args)};
}

}  // namespace

std::vector<SignInMethod> sign_in_methods(std::string_view driver_id) {
    if (driver_id == "grok") return {terminal_method("grok-login", "Grok account", "Sign in to Grok in the browser.", {"login"})};
    if (driver_id == "codex")
        return {terminal_method("chatgpt", "ChatGPT account", "Sign in with ChatGPT in the browser.", {"login"}),
                terminal_method("device-code", "Device code", "Sign in on another device with a one-time code.",
                                {"login", "--device-auth"})};
    if (driver_id == "minimax") return {terminal_method("mcode-login", "MiniMax account", "Sign in to MiniMax Code.", {"login"})};
    if (driver_id == "deepseek")
        return {terminal_method("deepseek-key", "DeepSeek API key", "Paste your API key from platform.deepseek.com.",
                                {"auth", "login", "deepseek"})};
    return {};
}

bool signs_in_own_terminal(std::string_view driver_id) {
    return text::is_one_of(driver_id,
                           {"pi", "acp", "kilo", "cline", "claude", "gemini", "opencode", "antigravity", "commandcode"});
}

std::vector<SignInMethod> agent_sign_in_methods(std::string_view driver_id, const std::vector<SignInMethod>& reported) {
    if (signs_in_own_terminal(driver_id)) return {};
    std::vector<SignInMethod> methods = sign_in_methods(driver_id);
    if (driver_id == "deepseek") return methods;
    for (const auto& method : reported) {
        const bool repeat = std::ranges::any_of(methods, [&](const SignInMethod& held) {
            return held.id == method.id || (method.kind == "terminal" && held.args == method.args);
        });
        if (!repeat) methods.push_back(method);
    }
    return methods;
}

}  // namespace brind::bridge
