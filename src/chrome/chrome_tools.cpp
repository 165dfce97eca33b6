#include "chrome/chrome_tools.hpp"

#include "chrome/requests.hpp"
#include "pane/actions/page_target.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace brind::chrome {

using nlohmann::json;

namespace {

// Pages Chrome runs no extension in.
constexpr std::string_view k_closed_schemes[] = {"chrome:", "chrome-extension:", "chrome-untrusted:", "chrome-search:",
                                                 "devtools:", "edge:", "view-source:", "about:"};

bool takes_picture_after(std::string_view action) {
    return text::is_one_of(action, {"open", "type", "drag", "click", "press", "hover", "scroll", "sequence"});
}

bool is_guarded(std::string_view action) {
    return text::is_one_of(action, {"click", "press", "type", "drag", "upload", "sequence"});
}

// Chrome keeps extensions out of these: its own pages and the Web Store.
bool chrome_keeps_out(std::string_view address) {
    const std::string lower = text::ascii_lower(address);
    if (lower == "about:blank") return false;
    for (std::string_view scheme : k_closed_schemes)
        if (lower.starts_with(scheme)) return true;
    for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
        if (!lower.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(lower).substr(prefix.size());
        return rest.starts_with(k_store_host) || rest.starts_with(k_old_store_prefix);
    }
    return false;
}

// The extension opens an address without a scheme, or a host and port, as https.
bool is_bare_address(std::string_view address) {
    std::size_t at = 0;
    if (!address.empty() && text::is_ascii_letter(address[0])) {
        at = 1;
        while (at < address.size() && (text::is_ascii_letter(address[at]) || std::isdigit((unsigned char)address[at]) ||
                                       address[at] == '+' || address[at] == '.' || address[at] == '-'))
            ++at;
    }
    if (at == 0 || at >= address.size() || address[at] != ':') return true;
    if (address.find("://") != std::string_view::npos) return false;
    // "host:port" or "host:port/..." with nothing but digits for the port.
    if (address.substr(0, at).find('/') != std::string_view::npos) return true;
    std::size_t digits = at + 1;
    while (digits < address.size() && std::isdigit((unsigned char)address[digits])) ++digits;
    return digits > at + 1 && (digits == address.size() || address[digits] == '/');
}

// Only web pages: the scheme as the URL parser reads it, tabs and newlines inside removed
// (the parser drops them too, so "java\nscript:" is "javascript:").
bool opens_as_web_page(std::string_view address) {
    std::string cleaned;
    for (char c : address)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    if (text::ascii_lower(cleaned) == "about:blank") return true;
    if (is_bare_address(cleaned)) return true;
    auto parsed = url::parse(cleaned);
    if (!parsed) return false;
    const std::string_view scheme = parsed->protocol();
    return scheme == "http:" || scheme == "https:";
}

bool has_page_snapshot(const json& answer) {
    for (const char* pointer : {"/page/elements", "/page/dialog", "/page/problems"})
        if (answer.contains(json::json_pointer(pointer))) return true;
    return false;
}

// What every answer gets but a reading's and a screenshot's: the target, the note on untrusted
// page content, and the picture after the action when the call asked for one.
json finish_answer(const tools::ToolContext& ctx, const json& args, json answer, bool picture_after) {
    if (!answer.is_object()) return answer;
    answer["target"] = "chrome";
    if (has_page_snapshot(answer)) answer["note"] = k_untrusted_page_note;
    if (!picture_after) return answer;
    return pane::with_screenshot(std::move(answer), take_chrome_screenshot(ctx, args));
}

std::string trimmed_string(const json& args, std::string_view key) {
    const json* value = args.is_object() ? brind::json::member(args, key) : nullptr;
    return value && value->is_string() ? std::string(text::trim(value->get_ref<const std::string&>())) : std::string();
}

Result<json> open_in_chrome(const tools::ToolContext& ctx, const json& args) {
    const std::string address = trimmed_string(args, "url");
    if (!address.empty())
        if (auto refused = open_address_refusal(address)) return fail(*refused);
    json request{{"url", address}};
    const std::string device = text::ascii_lower(trimmed_string(args, "device"));
    if (!device.empty()) request["device"] = device;
    const std::optional<bool> check = tools::json_arg_bool(args, "check");
    if (check) request["check"] = *check;
    json answer = TRY(ask_chrome_and_note_url(ctx.session_id, "open", request, stop_flag_of(ctx.stop)));
    if (answer.is_object()) {
        const json* got_device = brind::json::member(answer, "device");
        const json* checking = brind::json::member(answer, "checking");
        const bool old_device = !device.empty() && device != "desktop" &&
                                !(got_device && got_device->is_string() && *got_device == device);
        const bool old_check = check == true && !(checking && *checking == json(true));
        if (old_device || old_check) answer["viewNote"] = k_old_view_note;
    }
    return answer;
}

Result<json> scroll_in_chrome(const tools::ToolContext& ctx, const json& cleaned) {
    json answer = TRY(ask_chrome_and_note_url(ctx.session_id, "scroll", cleaned, stop_flag_of(ctx.stop)));
    const bool aimed = pane::element_target_from_args(cleaned).has_value();
    if (aimed && !(answer.is_object() && answer.contains("scrolledTo"))) return fail(std::string(k_old_scroll_text));
    return answer;
}

Result<json> upload_in_chrome(const ChromeToolEnv& env, const tools::ToolContext& ctx, const json& args,
                              json cleaned) {
    const pane::PathClassifier classify = env.path_classifier ? env.path_classifier() : pane::PathClassifier{};
    const std::vector<std::string> files = TRY(pane::resolve_upload_paths(ctx, args, classify));
    if (cleaned.is_object()) {
        cleaned["files"] = files;
        cleaned.erase("paths");
    }
    return ask_chrome_and_note_url(ctx.session_id, "upload", cleaned, stop_flag_of(ctx.stop));
}

Result<json> sequence_in_chrome(const ChromeToolEnv& env, const tools::ToolContext& ctx, const json& args,
                                const json& cleaned) {
    auto answer = ask_chrome_and_note_url(ctx.session_id, "sequence", cleaned, stop_flag_of(ctx.stop));
    if (!answer && answer.error().message().find(k_sequence_missing_text) != std::string::npos)
        return run_chrome_sequence_steps(env, ctx, args);
    return answer;
}

}  // namespace

const runtime::CancelFlag& stop_flag_of(const runtime::CancelToken& stop) {
    static const runtime::CancelFlag* const never = new runtime::CancelFlag();
    return stop ? *stop : *never;
}

std::string chrome_step_action(const json& step) {
    return trimmed_string(step, "action");
}

json cleaned_chrome_args(const json& args) {
    if (!args.is_object()) return args;
    json cleaned = args;
    cleaned.erase("target");
    cleaned.erase("screenshot");
    if (cleaned.contains("submit")) cleaned["submit"] = tools::json_arg_bool(args, "submit") == true;
    return cleaned;
}

std::optional<std::string> open_address_refusal(std::string_view address) {
    if (chrome_keeps_out(address))
        return std::string(address) + " is a page Chrome keeps extensions out of. " + k_chrome_advice_text;
    if (!opens_as_web_page(address)) return std::string(address) + std::string(k_not_web_page_suffix);
    return std::nullopt;
}

Result<json> chrome_browser_tool(const ChromeToolEnv& env, const tools::ToolContext& ctx, std::string_view tool,
                                 const json& args) {
    if (ctx.stopped()) return fail(std::string(k_tool_cancelled_text));
    const std::string action(tool.starts_with("browser_") ? tool.substr(8) : tool);
    const bool picture_after = tools::json_arg_bool(args, "screenshot") == true && takes_picture_after(action);
    json cleaned = cleaned_chrome_args(args);
    if (action == "open") return finish_answer(ctx, args, TRY(open_in_chrome(ctx, args)), picture_after);
    if (action == "read") return read_chrome_page(ctx, cleaned);
    if (action == "screenshot") return take_chrome_screenshot(ctx, args);
    const bool known = text::is_one_of(action, {"click", "press", "hover", "type", "drag", "scroll", "upload",
                                                "sequence"});
    if (!known) return fail("Chrome cannot \"" + action + "\"");
    if (is_guarded(action))
        if (auto refused = check_off_limits_chrome_page(env, ctx)) return fail(*refused);
    json answer;
    if (action == "scroll")
        answer = TRY(scroll_in_chrome(ctx, cleaned));
    else if (action == "upload")
        answer = TRY(upload_in_chrome(env, ctx, args, std::move(cleaned)));
    else if (action == "sequence")
        answer = TRY(sequence_in_chrome(env, ctx, args, cleaned));
    else
        answer = TRY(ask_chrome_and_note_url(ctx.session_id, action, cleaned, stop_flag_of(ctx.stop)));
    return finish_answer(ctx, args, std::move(answer), picture_after);
}

}  // namespace brind::chrome
