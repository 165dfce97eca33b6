#pragma once
// Before a Chrome tool call runs: whether it may commit something on the page (send, submit,
// buy, pay, post, delete, accept a dialog, upload files), told as a plain-language approval
// request of the kind "chrome-commit". The extension describes the element the call aims at;
// the words on it and what it does decide. Blocking: it runs on the approval gate's pool.

#include "approval/approval_request.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brind::chrome {

inline constexpr std::string_view k_commit_kind = "chrome-commit";
inline constexpr std::string_view k_in_your_chrome = " in your Chrome";
inline constexpr std::string_view k_your_chrome_tab = "your Chrome tab";

// The request for a call aimed at the user's Chrome that may commit something; nothing
// otherwise. While Chrome is not linked it waits for the link as the call itself would.
std::optional<approval::ApprovalRequest> chrome_commit_check(std::string_view session, std::string_view tool,
                                                             const nlohmann::json& args,
                                                             const runtime::CancelToken& stop);

// The action text a describe answer gives in click mode or submit mode; nothing when the
// element commits nothing.
std::optional<std::string> commit_action_text(const nlohmann::json& described, bool submit_mode);

// Whether a label reads as committing: "check out", or a word such as send, pay or delete.
bool is_commit_label(std::string_view label);

}  // namespace brind::chrome
