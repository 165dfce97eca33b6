// Putting pixels in front of the model: watch_video, view_image and take_screenshot, positions 38 to 40.

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

namespace {

json watch_video_tool() {
    return tool(
        "watch_video",
        "Watch a video file and see it. Use it whenever the user asks about a video (a clip they attached, a "
        "screen recording they named) before answering anything about it. The file is probed, evenly spaced "
        "frames are pulled and tiled into one contact-sheet image that is attached to the conversation as "
        "pixels: look at the image itself, and quote moments by the returned legend (\"frame 1 = 0.0s, ...\"). "
        "A long clip is best seen in windows: pass start and end to focus on part of it, then call again for "
        "another part. Sheets are cached on disk, so a second look at the same clip and window is instant. Never "
        "pull frames by hand with shell commands and never build a page to view them: this tool is the fast "
        "path. It needs ffmpeg installed on the PC; when ffmpeg is missing, the result says exactly how to "
        "install it.",
        object_schema(
            {{"path", prop("string", "Path to the video (mp4, webm, mov, mkv, avi). A recording may live anywhere on "
                                     "the PC, such as a screen recorder's temp folder.")},
             {"start", prop("string", "Optional first moment to show, as seconds (12.5) or a clock reading (1:30)")},
             {"end", prop("string", "Optional last moment, same shapes as start")},
             {"frames", prop("number", "Optional number of frames to sample, 1 to 12 (default 8 for a window up to "
                                       "30 seconds, otherwise 12)")}},
            required({"path"})));
}

json view_image_tool() {
    return tool(
        "view_image",
        "Look at image files on disk: a still you rendered, a contact sheet, a screenshot saved earlier, a "
        "picture the user named. Pass path for one image, or paths for up to 12, shown together as one numbered "
        "sheet. PNG and JPEG open directly; other formats need ffmpeg. The picture is attached to the "
        "conversation as pixels, so look at the image itself. This is the way to check a render: never open an "
        "image with take_screenshot, browser_open or an HTML wrapper page, because those render web pages, not "
        "files.",
        object_schema({{"path", prop("string", "One image file (relative to the project, or absolute)")},
                       {"paths", array_prop(prop("string"), "Several image files, shown as one sheet numbered left "
                                                            "to right, top to bottom")}},
                      json::array()));
}

json take_screenshot_tool() {
    json region = object_schema(
        {{"x", prop("number")}, {"y", prop("number")}, {"width", prop("number")}, {"height", prop("number")}},
        required({"x", "y", "width", "height"}));
    region["description"] = "A close-up of this rectangle of the last screen picture, in that picture's own pixels";
    return tool(
        "take_screenshot",
        "Capture a PNG into the project. Two targets: a page, or, with full-potential computer use on, the real "
        "desktop of this PC. Page: renders the page you name, or the project's own index.html when you name "
        "none, in a headless browser, so the image holds the page and nothing else: no desktop, no other "
        "windows. Prefer browser_screenshot when the page is already open in the browser window, because that "
        "captures the live page exactly in its present state. If the render comes back as a single flat colour, "
        "the live pane is captured instead, when one is open. Screen: pass target \"screen\" to photograph the "
        "real desktop; this is how you see the PC before every desktop_* call, and coordinates are read off that "
        "picture. The result names every screen the machine has, where each one sits and where the pointer is, "
        "so a second look is rarely needed; screen \"all\" gives one picture of the whole desk when the screens "
        "share one display scaling. region gives a close-up of part of the last picture; window photographs just "
        "one window. The image is attached to the conversation as pixels, so look at the image itself to judge "
        "the result; the returned path, width and height name the same file on disk.",
        object_schema(
            {{"target", prop("string", "\"page\" (default) or \"screen\" for the desktop of this PC, which needs "
                                       "full-potential computer use")},
             {"screen", prop("string", "Which screen, for target screen: \"1\", \"2\", a monitor id, or a name "
                                       "fragment; \"all\" for the whole desk in one picture. Defaults to the main "
                                       "screen.")},
             {"window", prop("string", "Photograph just this window instead of a whole screen: part of its title or "
                                       "app name, e.g. \"Chrome\"")},
             {"region", std::move(region)},
             {"url", prop("string", "Optional page to capture: a path inside the project, or an http or https "
                                    "address such as http://localhost:5173. Defaults to the project's index.html.")},
             {"label", prop("string", "Optional short label used in the PNG file name")},
             {"delayMs", prop("number", "Milliseconds to let the page settle before capturing (default 2500)")},
             {"width", prop("number", "Viewport width in pixels for a page (default 1280); for target screen, how "
                                      "wide the picture is (default 1280, never enlarged past the screen's own "
                                      "size). Use region for a sharper close-up rather than a wider picture.")},
             {"height", prop("number", "Viewport height in pixels (default 800; raise it for long pages)")}},
            json::array()));
}

}  // namespace

void add_viewing_tools(json& out) {
    out.push_back(watch_video_tool());
    out.push_back(view_image_tool());
    out.push_back(take_screenshot_tool());
}

}  // namespace brind::tools::detail
