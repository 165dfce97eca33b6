// Driving a web page in the browser pane or the user's Chrome: positions 27 to 37. The
// properties that choose and drive Chrome are added afterwards by add_chrome_tool_properties.

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

namespace {

json screenshot_prop(std::string_view description) { return prop("boolean", description); }

json sequence_step() {
    const json actions = {"click", "type", "press", "scroll", "hover", "wait"};
    return object_schema({{"action", enum_prop("string", actions)},
                          {"selector", prop("string")},
                          {"text", prop("string")},
                          {"ref", prop("string")},
                          {"x", prop("number")},
                          {"y", prop("number")},
                          {"button", enum_prop("string", {"left", "right", "middle"})},
                          {"clicks", prop("number")},
                          {"submit", prop("boolean")},
                          {"key", prop("string")},
                          {"dy", prop("number")},
                          {"ms", prop("number")}},
                         required({"action"}));
}

json browser_open_tool() {
    return tool(
        "browser_open",
        "Computer use: load a page in the app's own browser window, which the user can watch. Use it when the user "
        "asked to open, drive or test a page, not merely because a message contains a URL; read links with the "
        "project's files, git or a shell request instead. Do not open pages to test your own work unasked. The "
        "pane has its own browser profile, so private or signed-in-only pages show the signed-out view. Pass a "
        "project file path such as index.html to preview the project itself, or an http(s) URL. The result "
        "carries the initial page elements and selectors under page (read: false leaves them out), so you can "
        "often go straight to browser_click or browser_sequence without a separate browser_read.",
        object_schema(
            {{"url", prop("string", "Project file path (e.g. index.html) or an http(s) URL")},
             {"path", prop("string", "Project file to preview; alias of url for local files")},
             {"read", prop("boolean", "Attach initial page elements and text under `page` right after opening "
                                      "(default true; pass false to skip)")},
             {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after opening, saving a "
                                            "separate browser_screenshot call")}},
            json::array()));
}

json browser_read_tool() {
    return tool(
        "browser_read",
        "Computer use: list what is on the current page as text: url, title, visible text, every interactive "
        "element with a selector you can pass to browser_click or browser_type, and pageErrors (the JavaScript "
        "errors, failed promises, console.error calls and failed file loads the page has raised since it "
        "loaded). Call it before clicking, so you aim at a real element, and after playing through a page, to "
        "see what broke.",
        object_schema({{"max", prop("number", "Maximum number of interactive elements to list (default 120)")}},
                      json::array()));
}

json browser_click_tool() {
    return tool(
        "browser_click",
        "Computer use: click an element in the browser window. The pointer is animated to the target so the user "
        "can see where it goes. Prefer a selector returned by browser_read; text also works, and x/y click that "
        "exact spot, which is how canvas content is reached. clicks 2 gives a double click and button right a "
        "right click.",
        object_schema(
            {{"selector", prop("string", "CSS selector, e.g. #start or button.play")},
             {"text", prop("string", "Visible text of the element to click, e.g. Start")},
             {"x", prop("number", "Viewport x coordinate when aiming by position")},
             {"y", prop("number", "Viewport y coordinate when aiming by position")},
             {"button", enum_prop("string", {"left", "right", "middle"},
                                  "Mouse button (default left); right opens the page's context menu")},
             {"clicks", prop("number", "1 (default) to 3, for double and triple clicks, e.g. 2 to select a word or "
                                       "open an item")},
             {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after clicking")}},
            json::array()));
}

json browser_type_tool() {
    return tool(
        "browser_type",
        "Computer use: type into the page. With a selector the text goes to that field; without one it goes to "
        "whatever currently has focus. Each character is dispatched as a real key press so page listeners react.",
        object_schema({{"text", prop("string", "Text to type")},
                       {"selector", prop("string", "Optional field to focus first")},
                       {"submit", prop("boolean", "Press Enter after typing")},
                       {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after typing")}},
                      required({"text"})));
}

json browser_press_tool() {
    return tool(
        "browser_press",
        "Computer use: press one key or a shortcut in the browser window, e.g. Enter, Tab, Escape, ArrowDown, a "
        "single character, or a combination such as Control+A, Control+C, Shift+Tab or Control+Shift+ArrowLeft.",
        object_schema(
            {{"key", prop("string", "Key name such as Enter, Tab, Escape, ArrowUp, Space, or a shortcut joined with + "
                                    "using Control, Shift, Alt or Meta, e.g. Control+A")},
             {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after pressing the key")}},
            required({"key"})));
}

json browser_scroll_tool() {
    return tool(
        "browser_scroll",
        "Computer use: scroll the page in the browser window. To show one part of a long page, name it with text "
        "(words it shows) or with a selector: that part is brought to the middle of the window in one step, so "
        "there is no guessing a distance and looking again. Without either, dy scrolls by pixels.",
        object_schema(
            {{"text", prop("string", "Words the part to show contains, e.g. a heading or a sentence from it")},
             {"selector", prop("string", "CSS selector of the part to show, e.g. #pricing")},
             {"dy", prop("number", "Pixels to scroll down when no text or selector is given; negative scrolls up "
                                   "(default 400)")},
             {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after scrolling")}},
            json::array()));
}

json browser_hover_tool() {
    return tool(
        "browser_hover",
        "Computer use: move the pointer over an element without clicking, for menus and tooltips that open on "
        "hover. It takes the same selector, text and x/y targets as browser_click.",
        object_schema({{"selector", prop("string", "CSS selector, e.g. #menu")},
                       {"text", prop("string", "Visible text of the element to hover")},
                       {"x", prop("number")},
                       {"y", prop("number")},
                       {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after hovering")}},
                      json::array()));
}

json browser_drag_tool() {
    return tool(
        "browser_drag",
        "Computer use: press at one point and release at another, for drag handles, sliders and canvas controls. "
        "Name the start with selector, text or x/y, and the end with toSelector or toX/toY (in Chrome, also "
        "toRef). The end point cannot be named by its text.",
        object_schema({{"selector", prop("string", "Start element selector")},
                       {"text", prop("string", "Visible text of the start element")},
                       {"x", prop("number", "Start x when aiming by position")},
                       {"y", prop("number", "Start y when aiming by position")},
                       {"toSelector", prop("string", "End element selector")},
                       {"toX", prop("number", "End x coordinate")},
                       {"toY", prop("number", "End y coordinate")},
                       {"screenshot", screenshot_prop("Capture and attach a fresh screenshot right after dragging")}},
                      json::array()));
}

json browser_upload_tool() {
    return tool(
        "browser_upload",
        "Computer use: put files from this PC into the page's upload control: a photo to post, a document to "
        "submit, an avatar to set. First click the control that asks for the file: the pane swallows the file "
        "picker, so no dialog opens and the files come from here instead. They land in the page as if chosen by "
        "hand, and the page's own change handler carries them on. Paths follow the same rule as the file tools: "
        "inside the project, or an absolute path anywhere on the PC. When the page holds several file inputs, "
        "selector names the one to fill. A page that asks for files through the File System Access API cannot be "
        "given them; when the call says so, report it plainly rather than trying again.",
        object_schema(
            {{"paths", array_prop(prop("string"), "One or more files to attach, e.g. /home/me/Pictures/photo.jpg")},
             {"selector", prop("string", "Optional file input to fill, when the page has more than one")}},
            required({"paths"})));
}

json browser_screenshot_tool() {
    return tool(
        "browser_screenshot",
        "Computer use: take a picture of the app's own browser pane. The image is the live page inside the app in "
        "its present state (current scroll position, typed values and running animation included) and never "
        "contains the desktop or other windows. It is also attached to the conversation as pixels, so look at it "
        "directly to judge the result. Use it when you want to look at the page; it needs a page opened first "
        "with browser_open.",
        object_schema({{"label", prop("string", "Optional short label used in the PNG file name")}}, json::array()));
}

json browser_sequence_tool() {
    json step = sequence_step();
    std::string steps = action_steps_description(step, "1 to 12 step objects executed in order; each requires action");
    return tool(
        "browser_sequence",
        "Computer use: run a short predictable sequence of up to 12 browser actions (click, type, press, scroll, "
        "hover, wait) in a single call, in either the preview pane or Chrome, instead of waiting a model turn per "
        "step. Stops cleanly on the first error. Use it when selectors, refs or page structure are already known "
        "from browser_read (for example clicking tabs, filling fields, scrolling and expanding items). Clicks and "
        "scrolls settle by themselves, so leave out wait steps unless the page waits on a real animation or a "
        "slow fetch, and pass screenshot: true on the sequence itself instead of a separate browser_screenshot "
        "call.",
        object_schema({{"steps", array_prop(std::move(step), steps)},
                       {"screenshot", screenshot_prop("Capture and attach a fresh screenshot after the final step "
                                                      "completes")}},
                      required({"steps"})));
}

}  // namespace

void add_browser_tools(json& out) {
    out.push_back(browser_open_tool());
    out.push_back(browser_read_tool());
    out.push_back(browser_click_tool());
    out.push_back(browser_type_tool());
    out.push_back(browser_press_tool());
    out.push_back(browser_scroll_tool());
    out.push_back(browser_hover_tool());
    out.push_back(browser_drag_tool());
    out.push_back(browser_upload_tool());
    out.push_back(browser_screenshot_tool());
    out.push_back(browser_sequence_tool());
}

}  // namespace brind::tools::detail
