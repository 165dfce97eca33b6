// A window manager of a few lines for the raise tests, on the display of DISPLAY. It maps
// what asks to be mapped, keeps _NET_CLIENT_LIST and _NET_CLIENT_LIST_STACKING, honours
// restacking, and never acts on a _NET_ACTIVE_WINDOW request. With "follow-focus" it writes
// the window that gains the keyboard focus into the root's _NET_ACTIVE_WINDOW; with "deaf" it
// leaves that property at 0 whatever happens.
//
//   tiny_wm follow-focus|deaf

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_window_t root;
std::vector<xcb_window_t> stack;  // bottom to top

xcb_atom_t intern(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

void set_windows(const char* property, const std::vector<xcb_window_t>& ids) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern(property), XCB_ATOM_WINDOW, 32, ids.size(), ids.data());
}

void publish() {
    set_windows("_NET_CLIENT_LIST", stack);
    set_windows("_NET_CLIENT_LIST_STACKING", stack);
    xcb_flush(c);
}

void forget(xcb_window_t w) {
    auto it = std::ranges::find(stack, w);
    if (it == stack.end()) return;
    stack.erase(it);
    publish();
}

}  // namespace

int main(int argc, char** argv) {
    const bool follow_focus = argc > 1 && std::string(argv[1]) == "follow-focus";
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 3;
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (xcb_generic_error_t* e = xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))) {
        std::free(e);
        return 4;  // another window manager runs
    }
    const xcb_window_t check = xcb_generate_id(c);
    xcb_create_window(c, 0, check, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, intern("_NET_WM_NAME"), intern("UTF8_STRING"), 8, 7, "tiny_wm");
    set_windows("_NET_ACTIVE_WINDOW", {0});
    publish();
    // Last: the test's wait for the window manager ends when this appears.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, intern("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1, &check);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1, &check);
    xcb_flush(c);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        switch (event->response_type & 0x7f) {
            case XCB_MAP_REQUEST: {
                auto* e = reinterpret_cast<xcb_map_request_event_t*>(event);
                const std::uint32_t focus_mask = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                xcb_change_window_attributes(c, e->window, XCB_CW_EVENT_MASK, &focus_mask);
                xcb_map_window(c, e->window);
                if (std::ranges::find(stack, e->window) == stack.end()) stack.push_back(e->window);
                publish();
                break;
            }
            case XCB_CONFIGURE_REQUEST: {
                auto* e = reinterpret_cast<xcb_configure_request_event_t*>(event);
                std::vector<std::uint32_t> values;
                std::uint16_t used = 0;
                const auto pass = [&](std::uint16_t bit, std::uint32_t v) {
                    if (e->value_mask & bit) {
                        used |= bit;
                        values.push_back(v);
                    }
                };
                pass(XCB_CONFIG_WINDOW_X, std::uint32_t(e->x));
                pass(XCB_CONFIG_WINDOW_Y, std::uint32_t(e->y));
                pass(XCB_CONFIG_WINDOW_WIDTH, e->width);
                pass(XCB_CONFIG_WINDOW_HEIGHT, e->height);
                pass(XCB_CONFIG_WINDOW_BORDER_WIDTH, e->border_width);
                if ((e->value_mask & XCB_CONFIG_WINDOW_STACK_MODE) && !(e->value_mask & XCB_CONFIG_WINDOW_SIBLING)) {
                    used |= XCB_CONFIG_WINDOW_STACK_MODE;
                    values.push_back(e->stack_mode);
                    if (e->stack_mode == XCB_STACK_MODE_ABOVE && std::ranges::find(stack, e->window) != stack.end()) {
                        std::erase(stack, e->window);
                        stack.push_back(e->window);
                        publish();
                    }
                }
                xcb_configure_window(c, e->window, used, values.data());
                xcb_flush(c);
                break;
            }
            case XCB_FOCUS_IN: {
                auto* e = reinterpret_cast<xcb_focus_in_event_t*>(event);
                if (follow_focus && std::ranges::find(stack, e->event) != stack.end()) {
                    set_windows("_NET_ACTIVE_WINDOW", {e->event});
                    xcb_flush(c);
                }
                break;
            }
            case XCB_UNMAP_NOTIFY:
                forget(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window);
                break;
            case XCB_DESTROY_NOTIFY:
                forget(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
                break;
            default:
                break;
        }
        std::free(event);
    }
    return 0;
}
