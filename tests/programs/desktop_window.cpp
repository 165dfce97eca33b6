// A top-level window with the properties a desktop test asks for, on the display of DISPLAY.
// It prints its window id ("0x..." and a line end) once it is mapped and then serves events
// until it is killed.
//
//   desktop_window [--title T] [--wm-name T] [--no-pid] [--type normal|dialog|dock|splash]
//                  [--skip-taskbar] [--class INSTANCE,CLASS] [--geometry WxH+X+Y] [--unmapped]
//
// --title sets _NET_WM_NAME (UTF-8), --wm-name sets WM_NAME only; without --no-pid the window
// carries _NET_WM_PID with this process's id.

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

void set_atoms(xcb_connection_t* c, xcb_window_t w, const char* property, const std::vector<xcb_atom_t>& values) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, property), XCB_ATOM_ATOM, 32, values.size(),
                        values.data());
}

}  // namespace

int main(int argc, char** argv) {
    std::string title, wm_name, type, wm_class;
    bool pid = true, skip_taskbar = false, mapped = true;
    int width = 300, height = 200, x = 40, y = 40;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--title") title = next, ++i;
        else if (a == "--wm-name") wm_name = next, ++i;
        else if (a == "--type") type = next, ++i;
        else if (a == "--class") wm_class = next, ++i;
        else if (a == "--geometry") std::sscanf(next, "%dx%d+%d+%d", &width, &height, &x, &y), ++i;
        else if (a == "--no-pid") pid = false;
        else if (a == "--skip-taskbar") skip_taskbar = true;
        else if (a == "--unmapped") mapped = false;
        else {
            std::fprintf(stderr, "desktop_window: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 3;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // The place was chosen by the user (USPosition, USSize), so the window manager keeps it.
    const std::uint32_t hints[18] = {1 | 2 | 4 | 8, std::uint32_t(x), std::uint32_t(y), std::uint32_t(width),
                                     std::uint32_t(height)};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (!title.empty())
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 8,
                            title.size(), title.data());
    if (!wm_name.empty())
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, wm_name.size(),
                            wm_name.data());
    if (pid) {
        const std::uint32_t id = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &id);
    }
    if (!type.empty()) {
        std::string upper;
        for (char ch : type) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        set_atoms(c, w, "_NET_WM_WINDOW_TYPE", {intern(c, ("_NET_WM_WINDOW_TYPE_" + upper).c_str())});
    }
    if (skip_taskbar) set_atoms(c, w, "_NET_WM_STATE", {intern(c, "_NET_WM_STATE_SKIP_TASKBAR")});
    if (!wm_class.empty()) {
        std::string value = wm_class;
        for (char& ch : value)
            if (ch == ',') ch = '\0';
        value.push_back('\0');
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, value.size(),
                            value.data());
    }
    if (mapped) xcb_map_window(c, w);
    xcb_flush(c);
    std::printf("0x%x\n", w);
    std::fflush(stdout);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) std::free(event);
    return 0;
}
