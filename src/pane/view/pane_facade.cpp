#include "pane/view/pane_facade.hpp"

#include "pane/view/capture.hpp"
#include "pane/view/pane_view.hpp"
#include "pane/view/pane_watch.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/url.hpp"
#include "shell/child_view.hpp"

#include <algorithm>
#include <cmath>

namespace brind::pane {
namespace {

using nlohmann::json;

bool is_late(const std::string& text) {
    return text.find("did not answer in time") != std::string::npos || text.find("is not ready yet") != std::string::npos;
}

// Calls that may safely run a second time: they read the page and change nothing in it. An
// input is never sent twice.
bool may_retry(std::string_view method) { return method == "Runtime.evaluate" || method == "Page.captureScreenshot"; }

double number_or_zero(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

Result<json> evaluate_method(const PaneEnv& env, const json& params, int seconds) {
    if (!params.is_object() || params.value("returnByValue", json()) != json(true))
        return fail("a handle to a page object is not available on this system");
    auto expression = params.find("expression");
    std::string script = expression != params.end() && expression->is_string() ? expression->get<std::string>() : "";
    const bool await_promise = params.value("awaitPromise", json()) == json(true);
    const auto world = params.value(k_page_world_param, json()) == json(true) ? shell::ScriptWorld::page
                                                                               : shell::ScriptWorld::isolated;
    auto outcome = TRY(evaluate_with_timeout(*env.app, k_pane_label, std::move(script), world, await_promise, seconds));
    switch (outcome.kind) {
        case shell::ScriptOutcome::Kind::value: return json{{"result", {{"value", outcome.value}}}};
        case shell::ScriptOutcome::Kind::thrown: return json{{"exceptionDetails", {{"text", outcome.error}}}};
        case shell::ScriptOutcome::Kind::refused: break;
    }
    return fail(outcome.error);
}

Result<json> screenshot_method(const PaneEnv& env, const json& params, int seconds) {
    std::string picture = TRY(capture_webview_png(*env.app, k_pane_label, seconds));
    if (!params.is_object() || !params.contains("clip")) {
        auto comma = picture.find(',');
        return json{{"data", comma == std::string::npos ? std::string() : picture.substr(comma + 1)}};
    }
    const json clip = params["clip"].is_object() ? params["clip"] : json::object();
    auto view = TRY(evaluate_with_timeout(*env.app, k_pane_label, "({ width: innerWidth, x: scrollX, y: scrollY })",
                                          shell::ScriptWorld::isolated, false, seconds));
    if (view.kind != shell::ScriptOutcome::Kind::value) return fail(view.error);
    const json page = view.value.is_object() ? view.value : json::object();
    images::RgbaImage decoded = TRY(decode_captured_image(picture));
    const double page_width = number_or_zero(page, "width");
    const double scale = page_width > 0 ? decoded.width / page_width : 1.0;
    RgbImage cropped = crop_picture(decoded, number_or_zero(clip, "x") - number_or_zero(page, "x"),
                                    number_or_zero(clip, "y") - number_or_zero(page, "y"),
                                    number_or_zero(clip, "width"), number_or_zero(clip, "height"), scale);
    std::string png = TRY(images::encode_png_rgb(cropped.width, cropped.height, cropped.rgb.data()));
    return json{{"data", base64::encode(png)}};
}

}  // namespace

RgbImage crop_picture(const images::RgbaImage& picture, double x, double y, double width, double height,
                      double scale) {
    auto edge = [](double v, std::uint32_t limit) -> std::uint32_t {
        double f = std::floor(v);
        if (!(f > 0)) return 0;
        return f >= limit ? limit : static_cast<std::uint32_t>(f);
    };
    auto extent = [](double v, std::uint32_t room) -> std::uint32_t {
        double r = std::round(v);
        std::uint32_t n = !(r > 1) ? 1u : r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
        return std::min(n, room);
    };
    RgbImage out;
    const std::uint32_t left = edge(x * scale, picture.width);
    const std::uint32_t top = edge(y * scale, picture.height);
    out.width = extent(width * scale, picture.width - left);
    out.height = extent(height * scale, picture.height - top);
    out.rgb.reserve(static_cast<std::size_t>(out.width) * 3 * out.height);
    for (std::uint32_t row = 0; row < out.height; ++row) {
        const std::uint8_t* from =
            picture.rgba.data() + (static_cast<std::size_t>(top + row) * picture.width + left) * 4;
        for (std::uint32_t col = 0; col < out.width; ++col, from += 4) out.rgb.insert(out.rgb.end(), from, from + 3);
    }
    return out;
}

Result<json> pane_webkit_call(const PaneEnv& env, std::string_view method, const json& params, int seconds) {
    if (!pane_exists(env)) return fail(std::string(k_pane_not_open_text));
    if (method == "Runtime.evaluate") return evaluate_method(env, params, seconds);
    if (method == "Input.dispatchMouseEvent") return report_pane_takeover(env, json{{"mouse", params}}, seconds);
    if (method == "Input.dispatchKeyEvent") return report_pane_takeover(env, json{{"key", params}}, seconds);
    if (method == "Input.insertText") {
        json text = params.is_object() && params.contains("text") ? params["text"] : json(nullptr);
        return report_pane_takeover(env, json{{"text", text}}, seconds);
    }
    if (method == "Page.captureScreenshot") return screenshot_method(env, params, seconds);
    if (method.starts_with("Emulation.")) return json::object();
    return fail("the browser pane cannot do " + std::string(method) + " on this system");
}

Result<json> pane_call(const PaneEnv& env, std::string_view method, const json& params, int seconds) {
    if (env.stopped()) return fail(std::string(k_cancelled_text));
    auto first = pane_webkit_call(env, method, params, seconds);
    PaneState& state = pane_state();
    if (first) {
        state.unanswered.store(0);
        return first;
    }
    const std::string text = first.error().message();
    if (!is_late(text)) return first;
    if (state.unanswered.fetch_add(1) + 1 <= 1) return first;
    if (state.restart_in_progress.exchange(true)) return first;
    auto give_up = [&](std::string why) -> Result<json> {
        state.restart_in_progress.store(false);
        state.unanswered.store(0);
        return fail(text + std::string(k_restart_failed) + why);
    };
    auto placement = state.placement();
    if (!placement) return give_up("there is no page to bring back");
    state.safe_mode.store(true);
    if (env.log) env.log("browser pane: not answering, restarting it in safe mode");
    const bool was_shown = state.marks.shown.load();
    close_pane_browser(env);
    const auto& clock = runtime::clock();
    for (int i = 0; i < k_old_pane_checks && pane_exists(env); ++i) clock.sleep_for(k_old_pane_check_every, nullptr);
    // A hung view that would not go is not brought back as if it were new.
    if (pane_exists(env)) return give_up("the old pane did not close");
    if (auto opened = open_pane_browser(env, placement->url, placement->x, placement->y, placement->width,
                                        placement->height);
        !opened)
        return give_up(opened.error().message());
    if (!was_shown) {
        if (env.app) (void)shell::set_child_view_visible(*env.app, k_pane_label, false);
        state.marks.shown.store(false);
    }
    clock.sleep_for(k_restart_settle, nullptr);
    state.restart_in_progress.store(false);
    state.unanswered.store(0);
    if (!may_retry(method)) return fail(text + std::string(k_restarted_suffix));
    auto again = pane_webkit_call(env, method, params, seconds);
    if (!again) return fail(again.error().message() + std::string(k_restarted_suffix));
    return again;
}

namespace {

Result<json> evaluate_in(const PaneEnv& env, std::string_view script, bool page_world) {
    json params{{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
    if (page_world) params[k_page_world_param] = true;
    json answer = TRY(pane_call(env, "Runtime.evaluate", params, k_pane_call_seconds));
    if (answer.is_object() && answer.contains("exceptionDetails")) {
        const json& details = answer["exceptionDetails"];
        if (details.is_object()) {
            auto exception = details.find("exception");
            if (exception != details.end() && exception->is_object() && (*exception).value("description", json()).is_string())
                return fail((*exception)["description"].get<std::string>());
            if (details.value("text", json()).is_string()) return fail(details["text"].get<std::string>());
        }
        return fail("the page rejected the script");
    }
    if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object() ||
        !answer["result"].contains("value"))
        return json(nullptr);
    return answer["result"]["value"];
}

}  // namespace

Result<json> pane_evaluate(const PaneEnv& env, std::string_view script) { return evaluate_in(env, script, false); }

Result<json> pane_evaluate_in_page(const PaneEnv& env, std::string_view script) {
    return evaluate_in(env, script, true);
}

std::optional<std::string> pane_current_url(const PaneEnv& env) {
    if (!env.app) return std::nullopt;
    auto uri = shell::child_view_uri(*env.app, k_pane_label);
    if (!uri) return std::nullopt;
    auto parsed = url::parse(*uri);
    if (!parsed) return std::nullopt;
    return std::string(parsed->href());
}

}  // namespace brind::pane
