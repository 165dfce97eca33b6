// A GTK 3 window that records the input it receives, for the synthetic-input tests. On top a
// text entry that holds the keyboard focus, below it a pad for the pointer. It prints its
// window id ("0x..." and a line end) once it is shown, then one JSON line per event:
//
//   {"type":"key","press":true,"keysym":65507,"state":0,"keycode":37}
//   {"type":"button","press":true,"button":1,"x":100,"y":200}     (root coordinates)
//   {"type":"motion","x":100,"y":200}                              (root coordinates)
//   {"type":"text","text":"..."}    all the entry was given, once its changes have settled
//
// Tab and Return are recorded and then swallowed, so the entry keeps the focus. A line
// "clear" on standard input empties the entry. With --key-delay the recorder takes that long
// over each key event, as a busy application does, and so falls behind the keys.
//
//   input_recorder [--title T] [--geometry WxH+X+Y] [--key-delay MS]

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

GtkWidget* g_entry = nullptr;
guint g_text_idle = 0;
// What the entry held before it was last emptied: the entry is kept short, since laying out
// thousands of characters after every key would leave the recorder far behind the keys.
std::string g_earlier_text;
constexpr int k_entry_chars = 64;
int g_key_delay_ms = 0;

void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string json_string(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

int whole(double v) { return static_cast<int>(std::lround(v)); }

// Between keys (an idle callback would starve while keys keep coming), never inside the
// entry's own insertion.
void shorten_entry() {
    if (gtk_entry_get_text_length(GTK_ENTRY(g_entry)) <= k_entry_chars) return;
    g_earlier_text += gtk_entry_get_text(GTK_ENTRY(g_entry));
    gtk_entry_set_text(GTK_ENTRY(g_entry), "");
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if (g_key_delay_ms > 0) g_usleep(gulong(g_key_delay_ms) * 1000);
    shorten_entry();
    char line[160];
    std::snprintf(line, sizeof line, "{\"type\":\"key\",\"press\":%s,\"keysym\":%u,\"state\":%u,\"keycode\":%u}",
                  event->type == GDK_KEY_PRESS ? "true" : "false", event->keyval, event->state,
                  unsigned(event->hardware_keycode));
    emit(line);
    return event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_Return;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
    char line[160];
    std::snprintf(line, sizeof line, "{\"type\":\"button\",\"press\":%s,\"button\":%u,\"x\":%d,\"y\":%d}",
                  event->type == GDK_BUTTON_PRESS ? "true" : "false", event->button, whole(event->x_root),
                  whole(event->y_root));
    emit(line);
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
    char line[96];
    std::snprintf(line, sizeof line, "{\"type\":\"motion\",\"x\":%d,\"y\":%d}", whole(event->x_root),
                  whole(event->y_root));
    emit(line);
    return TRUE;
}

gboolean print_text(gpointer) {
    g_text_idle = 0;
    const std::string text = g_earlier_text + gtk_entry_get_text(GTK_ENTRY(g_entry));
    emit("{\"type\":\"text\",\"text\":" + json_string(text.c_str()) + "}");
    return G_SOURCE_REMOVE;
}

void on_changed(GtkEditable*, gpointer) {
    if (g_text_idle == 0) g_text_idle = g_idle_add_full(G_PRIORITY_LOW, print_text, nullptr, nullptr);
}

void on_changed(GtkEditable*, gpointer);

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_free(line);
        return G_SOURCE_REMOVE;
    }
    if (std::strncmp(line, "clear", 5) == 0) {
        g_earlier_text.clear();
        gtk_entry_set_text(GTK_ENTRY(g_entry), "");
        on_changed(nullptr, nullptr);  // reported even when it was empty already
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
}

// Every motion event counts: GDK would otherwise merge the ones queued in one frame.
void keep_every_motion(GtkWidget* widget, gpointer) {
    if (GdkWindow* w = gtk_widget_get_window(widget)) gdk_window_set_event_compression(w, FALSE);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* title = "input recorder";
    int width = 1200, height = 740, x = 20, y = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--title") title = next, ++i;
        else if (a == "--geometry") std::sscanf(next, "%dx%d+%d+%d", &width, &height, &x, &y), ++i;
        else if (a == "--key-delay") g_key_delay_ms = std::atoi(next), ++i;
        else {
            std::fprintf(stderr, "input_recorder: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), x, y);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_entry = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(g_entry), 0);
    g_signal_connect(g_entry, "changed", G_CALLBACK(on_changed), nullptr);
    GtkWidget* pad = gtk_event_box_new();
    gtk_widget_add_events(pad, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(pad, "button-press-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(pad, "button-release-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(pad, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect_after(pad, "realize", G_CALLBACK(keep_every_motion), nullptr);
    g_signal_connect_after(window, "realize", G_CALLBACK(keep_every_motion), nullptr);
    gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), pad, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(g_entry);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_command, nullptr);

    // Finds the fonts of the scripts the cases type before the first key: a font looked up in
    // the middle of typing stalls the recorder behind the keys.
    PangoLayout* warm = gtk_widget_create_pango_layout(g_entry, "aZ9 éßü€✓😀ĳΩйø~@ÀÇ«»");
    int warm_width = 0;
    pango_layout_get_pixel_size(warm, &warm_width, nullptr);
    g_object_unref(warm);

    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
    emit(id);
    gtk_main();
    return 0;
}
