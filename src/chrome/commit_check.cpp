#include "chrome/commit_check.hpp"

#include "chrome/chrome_tools.hpp"
#include "pane/actions/key_combo.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/call/tool_context.hpp"

#include <array>

namespace brind::chrome {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 18> k_commit_words = {
    "send",  "submit",   "post",     "publish", "reply",     "pay",      "buy",    "purchase", "order",
    "checkout", "donate", "subscribe", "transfer", "delete", "remove", "trash", "discard", "confirm"};

constexpr std::string_view k_upload_title = "Upload files to a page in your Chrome";
constexpr std::string_view k_click_unread_title = "Click something it could not read";
constexpr std::string_view k_press_unread_title = "Press Enter on something it could not read";

enum class Mode { none, click, submit, submit_button };

bool described_flag(const json& described, std::string_view key) {
    const json* value = described.is_object() ? brind::json::member(described, key) : nullptr;
    return value && *value == json(true);
}

std::string member_text(const json& object, std::string_view key) {
    const json* value = object.is_object() ? brind::json::member(object, key) : nullptr;
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string trimmed_member_text(const json& object, std::string_view key) {
    return std::string(text::trim(member_text(object, key)));
}

// The label between double quotes, or `fallback` when there is none.
std::string quoted_or(const std::string& label, std::string_view fallback) {
    return label.empty() ? std::string(fallback) : "\"" + label + "\"";
}

std::string quoted_label_or_button(const std::string& label) { return quoted_or(label, "a button"); }

approval::ApprovalRequest commit_request(std::string_view title, std::string_view detail) {
    return approval::make_approval_request(k_commit_kind, title, detail);
}

// The last ordinary component of each string path; the whole string where there is none.
std::vector<std::string> upload_file_names(const json& args) {
    std::vector<std::string> names;
    const json* paths = args.is_object() ? brind::json::member(args, "paths") : nullptr;
    if (!paths || !paths->is_array()) return names;
    for (const json& item : *paths) {
        if (!item.is_string()) continue;
        const std::string& path = item.get_ref<const std::string&>();
        std::string_view last;
        for (std::string_view part : text::split(path, "/"))
            if (!part.empty() && part != ".") last = part;
        names.emplace_back(last.empty() || last == ".." ? std::string_view(path) : last);
    }
    return names;
}

bool is_committing_step(const json& step, std::string_view action) {
    if (action == "click" || action == "press") return true;
    return action == "type" && tools::json_arg_bool(step, "submit") == true;
}

std::optional<approval::ApprovalRequest> sequence_check(std::string_view session, const json& args,
                                                        const runtime::CancelToken& stop) {
    const json* steps = args.is_object() ? brind::json::member(args, "steps") : nullptr;
    if (!steps || !steps->is_array()) return std::nullopt;
    // Once one step may have changed the page, what a later one aims at cannot be described
    // before the call runs: one request then covers the whole call.
    std::vector<std::string> actions;
    std::size_t committing = 0;
    for (const json& step : *steps) {
        actions.push_back(chrome_step_action(step));
        if (is_committing_step(step, actions.back())) ++committing;
    }
    if (committing > 1)
        return commit_request("Run " + std::to_string(steps->size()) + " steps in your Chrome that may submit or send something",
                              text::join(actions, ", "));
    for (std::size_t i = 0; i < steps->size(); ++i) {
        if (!text::is_one_of(actions[i], {"type", "click", "press"})) continue;
        json copy = (*steps)[i];
        if (copy.is_object()) copy["target"] = "chrome";
        if (auto request = chrome_commit_check(session, "browser_" + actions[i], copy, stop)) return request;
    }
    return std::nullopt;
}

Mode mode_of(std::string_view tool, const json& args) {
    if (tool == "browser_type") return tools::json_arg_bool(args, "submit") == true ? Mode::submit : Mode::none;
    if (tool == "browser_click") return Mode::click;
    if (tool != "browser_press") return Mode::none;
    const std::string written = member_text(args, "key");
    const std::string key = pane::parse_key_combo(written).key;
    // The parser trims what it reads, so the space bar written as " " comes back empty.
    const bool space_bar = key == " " || (key.empty() && written.find(' ') != std::string::npos);
    if (space_bar || text::equals_ci(key, "space")) return Mode::submit_button;
    if (text::equals_ci(key, "enter")) return Mode::submit;
    return Mode::none;
}

json describe_args(std::string_view tool, const json& args) {
    json out = json::object();
    for (const char* key : {"ref", "selector", "x", "y"})
        if (const json* value = brind::json::member(args, key)) out[key] = *value;
    if (tool == "browser_click")
        if (const json* value = brind::json::member(args, "text")) out["text"] = *value;
    return out;
}

std::optional<std::string> submit_action_text(const json& described, const std::string& label) {
    const std::string tag = trimmed_member_text(described, "tag");
    if (tag == "a" || tag == "button") {
        if (is_commit_label(label)) return "Press Enter on " + quoted_label_or_button(label);
        if (described_flag(described, "submits") && !described_flag(described, "search"))
            return "Press Enter on " + quoted_label_or_button(label) + " (it submits a form)";
    }
    if (described_flag(described, "search")) return std::nullopt;
    if (text::unicode_lower(label).find("search") != std::string::npos) return std::nullopt;
    if (described_flag(described, "editable") && !described_flag(described, "inForm"))
        return "Press Enter in " + quoted_or(label, "a message box") + " (it may send it)";
    if (described_flag(described, "typed") && described_flag(described, "inForm")) {
        const std::string submit_label = trimmed_member_text(described, "submitLabel");
        return submit_label.empty() ? std::string("Press Enter to submit a form")
                                    : "Press Enter to submit a form (\"" + submit_label + "\")";
    }
    return std::nullopt;
}

}  // namespace

bool is_commit_label(std::string_view label) {
    const std::string lower = text::unicode_lower(label);
    if (lower.find("check out") != std::string::npos) return true;
    std::string word;
    auto commits = [&] { return text::is_one_of(word, k_commit_words); };
    for (std::size_t at = 0; at < lower.size();) {
        const text::DecodedChar c = text::decode_char(lower, at);
        at += c.len;
        if (text::is_letter_or_digit(c.value)) {
            text::append_utf8(word, c.value);
            continue;
        }
        if (commits()) return true;
        word.clear();
    }
    return commits();
}

std::optional<std::string> commit_action_text(const json& described, bool submit_mode) {
    const std::string label = trimmed_member_text(described, "label");
    if (described_flag(described, "dialog")) {
        if (!submit_mode) return std::nullopt;
        return "Accept the page's dialog (" + quoted_or(label, "no text") + ")";
    }
    if (submit_mode) return submit_action_text(described, label);
    if (is_commit_label(label)) return "Click " + quoted_label_or_button(label);
    if (described_flag(described, "submits") && !described_flag(described, "search"))
        return "Click " + quoted_label_or_button(label) + " (it submits a form)";
    return std::nullopt;
}

std::optional<approval::ApprovalRequest> chrome_commit_check(std::string_view session, std::string_view tool,
                                                             const json& args, const runtime::CancelToken& stop) {
    if (!tools::targets_chrome(args)) return std::nullopt;
    if (tool == "browser_upload") {
        const std::vector<std::string> names = upload_file_names(args);
        return commit_request(k_upload_title, names.empty() ? std::string(k_your_chrome_tab) : text::join(names, ", "));
    }
    // No early answer while Chrome is not linked: describing waits for the link as the call
    // would, so a call never runs unchecked once the link comes up.
    if (tool == "browser_sequence") return sequence_check(session, args, stop);
    const Mode mode = mode_of(tool, args);
    if (mode == Mode::none) return std::nullopt;
    const runtime::CancelFlag& flag_of_stop = stop_flag_of(stop);
    auto described = ask_chrome_and_note_url(std::string(session), "describe", describe_args(tool, args), flag_of_stop);
    if (!described) {
        if (flag_of_stop.raised()) return std::nullopt;
        const std::string_view title = mode == Mode::click ? k_click_unread_title : k_press_unread_title;
        return commit_request(std::string(title) + std::string(k_in_your_chrome), k_your_chrome_tab);
    }
    if (mode == Mode::submit_button) {
        const std::string tag = member_text(*described, "tag");
        if (tag != "a" && tag != "button") return std::nullopt;
    }
    const auto action = commit_action_text(*described, mode != Mode::click);
    if (!action) return std::nullopt;
    const std::string label = member_text(*described, "label");
    return commit_request(*action + std::string(k_in_your_chrome), label.empty() ? std::string(k_your_chrome_tab) : label);
}

}  // namespace brind::chrome
