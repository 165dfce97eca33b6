// Controlling the user's real desktop: positions 41 to 54. Three of the texts carry the
// platform's wording and are set again by apply_platform_wording.

#include "tools/catalogue/platform_wording.hpp"
#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

namespace {

constexpr std::string_view k_prefix = "Full-potential computer use: ";

std::string text(std::string_view body) { return std::string(k_prefix) + std::string(body); }

// A key combination as one text, or the keys as a list: the only property without a type.
json keys_schema(std::string_view description = {}) {
    json k = {{"oneOf", json::array({prop("string"), array_prop(prop("string"))})}};
    if (!description.empty()) k["description"] = description;
    return k;
}

// Each point as a pair of numbers or as an object with x and y: both forms are taken.
json points_schema(std::string_view description = {}) {
    const json pair = array_prop(prop("number"));
    const json named = object_schema({{"x", prop("number")}, {"y", prop("number")}}, required({"x", "y"}));
    return array_prop(json{{"oneOf", json::array({pair, named})}}, description);
}

json desktop_sequence_step() {
    const json actions = {"focus", "launch", "click", "drag", "draw", "type", "keys", "scroll", "move", "wait"};
    return object_schema({{"action", enum_prop("string", actions)},
                          {"window", prop("string")},
                          {"target", prop("string")},
                          {"element", prop("string")},
                          {"role", prop("string")},
                          {"text", prop("string")},
                          {"submit", prop("boolean")},
                          {"keys", keys_schema()},
                          {"x", prop("number")},
                          {"y", prop("number")},
                          {"fromX", prop("number")},
                          {"fromY", prop("number")},
                          {"toX", prop("number")},
                          {"toY", prop("number")},
                          {"durationMs", prop("number")},
                          {"points", points_schema()},
                          {"button", prop("string")},
                          {"clicks", prop("number")},
                          {"amount", prop("number")},
                          {"horizontal", prop("boolean")},
                          {"maximize", prop("boolean")},
                          {"wait", prop("boolean")},
                          {"waitMs", prop("number")},
                          {"ms", prop("number")},
                          {"change", prop("boolean")},
                          {"timeoutMs", prop("number")}},
                         required({"action"}));
}

json desktop_move_tool() {
    return tool(
        "desktop_move",
        text("move the real pointer on this PC. Read the coordinates off the last take_screenshot with target "
             "\"screen\" and pass the numbers exactly as they appear in that image, with no arithmetic. Use it to "
             "rest over menus, tooltips and handles before clicking. The result names what is in front and which "
             "screen the pointer is on."),
        object_schema({{"x", prop("number", "x in the last screen picture's pixels")},
                       {"y", prop("number", "y in the last screen picture's pixels")}},
                      required({"x", "y"})));
}

json desktop_click_tool() {
    return tool(
        "desktop_click",
        text("click on this PC. FASTEST: name the control with element (e.g. \"Save\", \"File\", \"Search\"); it is "
             "pressed through the window's own accessibility, with no screenshot and no coordinates, even when the "
             "window is behind others; window picks the app and role tells apart two controls that share a name. "
             "Otherwise the real mouse clicks at x/y, and the pointer travels there first so the user can watch it. "
             "After a click that changes the screen, look again with take_screenshot target \"screen\", or pass "
             "screenshot: true to get the new picture in the same step. The result carries screenChanged; false "
             "means that nothing visibly happened yet, so never click the same spot again without looking. The "
             "software's own window is off limits: a point over it is refused."),
        object_schema(
            {{"element", prop("string", "Name of the button, menu item, tab, link, checkbox or list item to press, "
                                        "as desktop_find lists it or as its label reads. No screenshot needed.")},
             {"window", prop("string", "With element: the window to look in (part of its title or app). Defaults "
                                       "to the window in front.")},
             {"role", prop("string", "With element: narrow to one kind of control, e.g. \"button\", \"menuitem\", "
                                     "\"tab\", \"edit\"")},
             {"x", prop("number", "x in the last screen picture's pixels; omit to click where the pointer already "
                                  "is")},
             {"y", prop("number", "y in the last screen picture's pixels")},
             {"button", prop("string", "\"left\" (default), \"right\" or \"middle\"")},
             {"clicks", prop("number", "1 (default) to 3, for double and triple clicks")},
             {"screenshot", prop("boolean", "Capture and attach a fresh screenshot right after clicking, saving a "
                                            "separate take_screenshot call")}},
            json::array()));
}

json desktop_drag_tool() {
    return tool(
        "desktop_drag",
        text("press the mouse at one point and release it at another: sliders, window edges, selecting text, "
             "drag-and-drop between windows, a drawing program's shapes. The hold time is the travel time, so give "
             "a slow drag longer. screenshot: true attaches the updated picture in the same step."),
        object_schema({{"fromX", prop("number")},
                       {"fromY", prop("number")},
                       {"toX", prop("number")},
                       {"toY", prop("number")},
                       {"durationMs", prop("number", "How long the press takes to travel, 150 to 4000 (default 600)")},
                       {"screenshot", prop("boolean", "Capture and attach a fresh screenshot right after dragging")}},
                      required({"fromX", "fromY", "toX", "toY"})));
}

json desktop_draw_tool() {
    return tool(
        "desktop_draw",
        text("paint one whole brush stroke in a single call: the mouse presses at the first point, glides through "
             "every point in order and releases. This is the fast way to draw or paint anything: pass the outline "
             "or curve as its points instead of moving point by point, so a whole shape takes a handful of calls. "
             "Points are in the last screen picture's pixels. The result says whether the picture changed; "
             "screenshot: true attaches the updated picture in the same step."),
        object_schema(
            {{"points", points_schema(R"(The points the stroke passes through, in order, each as [x, y] or {"x": .., "y": ..})")},
             {"durationMs", prop("number", "How long the whole stroke takes, 120 to 6000; the default comes from its "
                                           "length")},
             {"screenshot", prop("boolean", "Capture and attach a fresh screenshot right after drawing")}},
            required({"points"})));
}

json desktop_scroll_tool() {
    return tool(
        "desktop_scroll",
        text("turn the real mouse wheel over the window under the pointer. It moves to x/y first when they are "
             "given, then scrolls."),
        object_schema(
            {{"x", prop("number", "Optional point to scroll over, in the last screen picture's pixels")},
             {"y", prop("number")},
             {"amount", prop("number", "Wheel notches, positive scrolls down, negative up (default 3)")},
             {"horizontal", prop("boolean", "Scroll sideways instead: positive goes right")},
             {"screenshot", prop("boolean", "Capture and attach a fresh screenshot right after scrolling")}},
            json::array()));
}

void add_pointer_tools(json& out) {
    out.push_back(desktop_move_tool());
    out.push_back(desktop_click_tool());
    out.push_back(desktop_drag_tool());
    out.push_back(desktop_draw_tool());
    out.push_back(desktop_scroll_tool());
}

void add_keyboard_tools(json& out) {
    out.push_back(tool(
        "desktop_type",
        text("type text on the real keyboard into whatever window has focus. This is literal typing, not a "
             "shortcut: shortcuts go to desktop_keys. FASTEST: name the field with element (e.g. \"Search\", \"File "
             "name\", \"To\") and it is filled directly, with no click and no screenshot: a plain field's old text "
             "is replaced, an editor or document is typed into at its caret. Without element, click the field "
             "first, so that focus is where the text should land."),
        object_schema(
            {{"element", prop("string", "Name of the field to fill, as desktop_find lists it or as its label reads")},
             {"window", prop("string", "With element: the window to look in. Defaults to the window in front.")},
             {"role", prop("string", "With element: narrow to one kind of control, e.g. \"edit\" or \"combobox\"")},
             {"text", prop("string", "The exact text to type; a newline presses Enter")},
             {"submit", prop("boolean", "Press Enter after typing")},
             {"screenshot", prop("boolean", "Capture and attach a fresh screenshot right after typing")}},
            required({"text"}))));

    out.push_back(tool(
        "desktop_keys", desktop_keys_description(),
        object_schema({{"keys", keys_schema(R"(A combination as text ("ctrl+s") or a list of keys (["alt", "tab"]))")},
                       {"screenshot", prop("boolean", "Capture and attach a fresh screenshot right after pressing "
                                                      "keys")}},
                      required({"keys"}))));
}

json desktop_screens_tool() {
    return tool(
        "desktop_screens",
        text("list this PC's screens: for each, the number to pass as screen, its name, its size, where it sits on "
             "the desk, and which one is the main screen. Use it to know how many monitors the machine has before "
             "naming one, instead of guessing. size is the logical desktop; pixels is what a screen recording of "
             "that monitor actually comes out as, which differs on a display set to 125% or 150%, so read pixels "
             "when planning a recording."),
        object_schema(json::object(), std::nullopt));
}

json desktop_windows_tool() {
    return tool(
        "desktop_windows",
        text("list the open windows with title, app, the screen each is on, and whether it is minimized or in "
             "front. This is how to find the window the user is talking about by name, instead of hunting the "
             "panel or dock with the mouse."),
        object_schema(json::object(), std::nullopt));
}

json desktop_focus_tool() {
    return tool(
        "desktop_focus", desktop_focus_description(),
        object_schema({{"window", prop("string", desktop_focus_window_description())},
                       {"maximize", prop("boolean", "Also maximize the window, so the whole screen is the app "
                                                    "(default false)")},
                       {"screenshot", prop("boolean", "Capture and attach a fresh screenshot of the focused window")}},
                      required({"window"})));
}

json desktop_launch_tool() {
    return tool(
        "desktop_launch", desktop_launch_description(),
        object_schema(
            {{"target", prop("string", desktop_launch_target_description())},
             {"wait", prop("boolean", "Wait for its window (default true)")},
             {"waitMs", prop("number", "How long to wait for the window, up to 6000 (default 2500)")},
             {"maximize", prop("boolean", "Fill the screen with the window it opens (default true)")},
             {"newWindow", prop("boolean", "Open a fresh window even if this app is already running (default false)")},
             {"screenshot", prop("boolean", "Capture and attach a fresh screenshot once the window appears")}},
            required({"target"})));
}

json desktop_wait_tool() {
    return tool(
        "desktop_wait",
        text("wait for something instead of looking again and again. ms pauses that long; window waits until a "
             "window matching that name is open or comes to the front; change: true waits until the screen you "
             "last looked at actually changes. The result says honestly whether it happened, so nothing is "
             "guessed."),
        object_schema(
            {{"ms", prop("number", "Wait this many milliseconds (up to 10000) and come back")},
             {"window", prop("string", "Wait until a window matching this name is open or in front")},
             {"change", prop("boolean", "Wait until the screen you last looked at changes")},
             {"timeoutMs", prop("number", "How long to wait for window or change, up to 15000 (default 5000)")}},
            json::array()));
}

json desktop_find_tool() {
    return tool(
        "desktop_find",
        text("list the buttons, menus, tabs, links and fields that a window holds, by name and kind: the screen in "
             "words, at a fraction of a screenshot's cost and time. Use it before taking a screenshot, then press a "
             "control with desktop_click and element, or fill a field with desktop_type and element. When a screen "
             "picture has been taken, each control also carries its point in that picture. An empty list means a "
             "canvas, game or custom-drawn app: look with take_screenshot instead."),
        object_schema(
            {{"window", prop("string", "The window to read (part of its title or app). Defaults to the window in "
                                       "front.")},
             {"name", prop("string", "Only controls whose name matches this")},
             {"role", prop("string", "Only this kind of control, e.g. \"button\", \"menuitem\", \"edit\", \"tab\", "
                                     "\"link\"")},
             {"limit", prop("number", "How many to list, 1 to 300 (default 80)")}},
            json::array()));
}

void add_window_tools(json& out) {
    out.push_back(desktop_screens_tool());
    out.push_back(desktop_windows_tool());
    out.push_back(desktop_focus_tool());
    out.push_back(desktop_launch_tool());
    out.push_back(desktop_wait_tool());
    out.push_back(desktop_find_tool());
}

}  // namespace

std::string desktop_keys_description() {
    const PlatformWording& w = platform_wording();
    return text("press a key or a combination on the real keyboard, e.g. " + std::string(w.key_examples) +
                ", or a list such as " + std::string(w.key_list) +
                ". Use it for shortcuts, and after clicking into the window that should receive them. The result "
                "reports whether the screen changed, so a key that did nothing is visible at once.");
}

std::string desktop_focus_description() {
    return text("bring a window to the front by name: part of its title or its app, e.g. " +
                std::string(platform_wording().window_examples) +
                ". It restores the window if it is minimized and raises it above the others; the result names what "
                "ended up in front. maximize: true makes it fill the screen, since a window that fills the screen "
                "is the easiest thing to click in. This is the fast path to a window that is already open: never "
                "hunt for it with shortcuts, dock/panel clicks or minimize-all.");
}

std::string desktop_focus_window_description() {
    return "Part of the window title or the app name, e.g. " + std::string(platform_wording().window_examples);
}

std::string desktop_launch_description() {
    return text("open a program, file, folder or web address by name or path, e.g. " +
                std::string(platform_wording().launch_examples) +
                ". The window opens maximized by default (maximize: false keeps the app's own size); if the program "
                "is already running, its existing window is brought to the front instead (newWindow: true forces a "
                "fresh copy). It reports the window's real title, size, state and screen, so the next call can act "
                "on the actual window instead of looking for it.");
}

std::string desktop_launch_target_description() {
    return "Program, file, folder or web address to open, e.g. " + std::string(platform_wording().launch_examples);
}

void add_desktop_tools(json& out) {
    add_pointer_tools(out);
    add_keyboard_tools(out);
    add_window_tools(out);

    json step = desktop_sequence_step();
    std::string steps = action_steps_description(
        step, "Step objects executed in order: up to 12 actions plus wait steps, 24 in all; each requires action");
    out.push_back(tool(
        "desktop_sequence",
        text("run a short, predictable sequence of up to 12 desktop actions in one call instead of spending a model "
             "turn per step; wait steps do not count towards the 12. Actions: focus, launch, click, drag, draw, "
             "type, keys, scroll, move, wait. Stops cleanly on the first error. Use it for known accessibility "
             "controls (element), drag/draw strokes, or keyboard shortcuts (focus + click + type + submit); never "
             "guess blind coordinates across multiple steps."),
        object_schema(
            {{"steps", array_prop(std::move(step), steps)},
             {"screenshot", prop("boolean", "Capture and attach a fresh screenshot after the final step completes")},
             {"window", prop("string", "With screenshot: true, optional window to capture instead of the active "
                                       "screen")},
             {"screen", prop("string", "With screenshot: true, optional screen number or \"all\" to capture")}},
            required({"steps"}))));
}

}  // namespace brind::tools::detail
