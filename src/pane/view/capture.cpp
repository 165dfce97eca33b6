#include "pane/view/capture.hpp"

#include "pane/view/one_slot.hpp"
#include "pane/scripts/page_scripts.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "platform/base64.hpp"
#include "shell/shell.hpp"

#include <cassert>
#include <limits>

namespace brind::pane {

using nlohmann::json;

Result<shell::ScriptOutcome> evaluate_with_timeout(shell::App& app, const std::string& label, std::string script,
                                                   shell::ScriptWorld world, bool await_promise, int seconds) {
    // The main thread runs the page work this waits for.
    assert(!shell::is_main_thread());
    detail::OneSlot<shell::ScriptOutcome> slot;
    shell::evaluate_in_view(app, label, std::move(script), world, await_promise, slot.sender());
    auto outcome = slot.wait(std::chrono::seconds(std::max(seconds, 0)));
    if (!outcome) return fail(std::string(k_page_late_text));
    if (outcome->kind == shell::ScriptOutcome::Kind::refused) return fail(outcome->error);
    return std::move(*outcome);
}

Result<std::string> png_data_url(const shell::SnapshotPixels& pixels) {
    const std::uint64_t need = std::uint64_t{pixels.width} * 4 * pixels.height;
    if ((pixels.height != 0 && need / pixels.height / 4 != pixels.width) || need > pixels.rgba.size())
        return fail("the picture's size did not match its pixels");
    std::string png = TRY(images::encode_png_rgba(pixels.width, pixels.height, pixels.rgba.data()));
    return images::data_url("image/png", png);
}

Result<std::string> capture_webview_png(shell::App& app, const std::string& label, int seconds) {
    assert(!shell::is_main_thread());
    detail::OneSlot<Result<shell::SnapshotPixels>> slot;
    shell::snapshot_view(app, label, slot.sender());
    auto pixels = slot.wait(std::chrono::seconds(std::max(seconds, 0)));
    if (!pixels) return fail(std::string(k_picture_late_text));
    if (!*pixels) return fail(pixels->error());
    return png_data_url(**pixels);
}

Result<std::string> capture_pane_picture(const PaneEnv& env) {
    if (!pane_exists(env)) return fail(std::string(k_pane_not_open_text));
    PaneState& state = pane_state();
    // The agent's cursor is the agent's, not the page's: it is blinked out of the picture.
    const bool blink = state.marks.overlay_shown.load() && state.marks.shown.load();
    if (blink) (void)pane_evaluate(env, script_call(k_cursor_overlay_script, json{{"show", false}, {"capture", true}}));
    auto picture = pane_exists(env) ? capture_webview_png(*env.app, k_pane_label, k_pane_picture_seconds)
                                    : Result<std::string>(fail(std::string(k_pane_not_open_text)));
    if (blink && pane_exists(env))
        (void)pane_evaluate(env, script_call(k_cursor_overlay_script, json{{"show", true}, {"capture", true}}));
    return picture;
}

Result<images::RgbaImage> decode_captured_image(std::string_view data_url) {
    auto comma = data_url.find(',');
    std::string_view text = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
    auto bytes = base64::decode_strict(text);
    if (!bytes) return fail("a captured image was unreadable: " + bytes.error().message());
    auto picture = images::decode_to_rgba(*bytes);
    if (!picture) return fail("a captured image could not be decoded: " + picture.error().message());
    return picture;
}

}  // namespace brind::pane
