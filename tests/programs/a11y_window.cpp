// A GTK 3 window whose controls the accessibility tests read over the bus. It prints one JSON
// line per event on standard output: {"ready": WINDOW_ID, "pid": PID} once the main window is
// mapped, then {"event": "clicked"|"toggled"|"text", "widget": NAME, ...} and {"event": "page",
// "index": N} when the notebook shows another page, {"event": "popup", "shown": B} when the
// combo box opens or closes its list.
//
//   a11y_window [--title T] [--popup] [--frames] [--list] [--large N]
//     --popup   a showing popup window of the same application
//     --frames  a second window without a title and a third one titled "Second frame"
//     --list    a list of 5,000 rows under the controls
//     --large N only N labels in rows of 50 (for timing walks)
//     --tree    a tree view of topics (its selected row reported as {"event": "row", "name": N}),
//               and a menu "Replace" beside a field that has no name
// SIGUSR1 blocks the main loop for 20 s, as a hung application would.

#include <atk/atk.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string quoted(const char* s) {
    std::string out = "\"";
    for (const char* p = s; p && *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        if (static_cast<unsigned char>(*p) < 0x20) continue;
        out += *p;
    }
    return out + "\"";
}

void on_clicked(GtkWidget* w, gpointer) {
    emit("{\"event\":\"clicked\",\"widget\":" + quoted(gtk_widget_get_name(w)) + "}");
}

void on_toggled(GtkToggleButton* b, gpointer) {
    emit("{\"event\":\"toggled\",\"widget\":" + quoted(gtk_widget_get_name(GTK_WIDGET(b))) +
         ",\"active\":" + (gtk_toggle_button_get_active(b) ? "true" : "false") + "}");
}

void on_changed(GtkEditable* e, gpointer) {
    gchar* t = gtk_editable_get_chars(e, 0, -1);
    emit("{\"event\":\"text\",\"widget\":" + quoted(gtk_widget_get_name(GTK_WIDGET(e))) + ",\"text\":" + quoted(t) +
         "}");
    g_free(t);
}

void on_activate_item(GtkMenuItem* item, gpointer) {
    emit("{\"event\":\"clicked\",\"widget\":" + quoted(gtk_widget_get_name(GTK_WIDGET(item))) + "}");
}

void on_switch_page(GtkNotebook*, GtkWidget*, guint page, gpointer) {
    emit("{\"event\":\"page\",\"index\":" + std::to_string(page) + "}");
}

void on_popup_shown(GObject* combo, GParamSpec*, gpointer) {
    gboolean shown = FALSE;
    g_object_get(combo, "popup-shown", &shown, nullptr);
    emit(std::string("{\"event\":\"popup\",\"shown\":") + (shown ? "true" : "false") + "}");
}

GtkWidget* named(GtkWidget* w, const char* name) {
    gtk_widget_set_name(w, name);
    return w;
}

void build_controls(GtkWidget* box, bool list) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* file = gtk_menu_item_new_with_label("File");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* save_as = named(gtk_menu_item_new_with_label("Save As\u2026"), "save-as");
    g_signal_connect(save_as, "activate", G_CALLBACK(on_activate_item), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), save_as);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);

    // A field with a blank accessible name, labelled "Search", beside a button named "Search".
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = gtk_label_new("Search");
    GtkWidget* entry = named(gtk_entry_new(), "search-entry");
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    atk_object_set_name(gtk_widget_get_accessible(entry), "  ");
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    GtkWidget* search = named(gtk_button_new_with_label("Search"), "search-button");
    g_signal_connect(search, "clicked", G_CALLBACK(on_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), search, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);

    GtkWidget* check = named(gtk_check_button_new_with_label("Remember me"), "remember");
    g_signal_connect(check, "toggled", G_CALLBACK(on_toggled), nullptr);
    gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);

    GtkWidget* r1 = named(gtk_radio_button_new_with_label(nullptr, "Small"), "small");
    GtkWidget* r2 = named(gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(r1), "Large"), "large");
    g_signal_connect(r1, "toggled", G_CALLBACK(on_toggled), nullptr);
    g_signal_connect(r2, "toggled", G_CALLBACK(on_toggled), nullptr);
    gtk_box_pack_start(GTK_BOX(box), r1, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), r2, FALSE, FALSE, 0);

    GtkWidget* combo = named(gtk_combo_box_text_new(), "colour");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Red");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Green");
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    g_signal_connect(combo, "notify::popup-shown", G_CALLBACK(on_popup_shown), nullptr);
    gtk_box_pack_start(GTK_BOX(box), combo, FALSE, FALSE, 0);

    GtkWidget* tabs = gtk_notebook_new();
    gtk_notebook_append_page(GTK_NOTEBOOK(tabs), gtk_label_new("First page"), gtk_label_new("General"));
    gtk_notebook_append_page(GTK_NOTEBOOK(tabs), gtk_label_new("Second page"), gtk_label_new("Advanced"));
    g_signal_connect(tabs, "switch-page", G_CALLBACK(on_switch_page), nullptr);
    gtk_box_pack_start(GTK_BOX(box), tabs, FALSE, FALSE, 0);

    GtkWidget* disabled = named(gtk_button_new_with_label("Delete"), "delete");
    gtk_widget_set_sensitive(disabled, FALSE);
    gtk_box_pack_start(GTK_BOX(box), disabled, FALSE, FALSE, 0);

    GtkWidget* ok = named(gtk_button_new_with_label("Apply"), "apply");
    atk_object_set_accessible_id(gtk_widget_get_accessible(ok), "apply-button");
    g_signal_connect(ok, "clicked", G_CALLBACK(on_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(box), ok, FALSE, FALSE, 0);

    GtkWidget* view = named(gtk_text_view_new(), "notes");
    gtk_widget_set_size_request(view, 200, 40);
    gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);

    if (list) {
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_widget_set_size_request(scroll, 200, 150);
        GtkWidget* rows = named(gtk_list_box_new(), "rows");
        for (int i = 1; i <= 5000; ++i)
            gtk_list_box_insert(GTK_LIST_BOX(rows), gtk_label_new(("Row " + std::to_string(i)).c_str()), -1);
        gtk_container_add(GTK_CONTAINER(scroll), rows);
        gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    }
}

void on_row_selected(GtkTreeSelection* selection, gpointer) {
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(selection, &model, &iter)) return;
    gchar* name = nullptr;
    gtk_tree_model_get(model, &iter, 0, &name, -1);
    emit("{\"event\":\"row\",\"name\":" + quoted(name) + "}");
    g_free(name);
}

// A one-column tree of topics, one of which has a child (so its cell offers "expand or
// contract"), with nothing selected; a menu named like a field that has no name.
void build_tree(GtkWidget* box) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* replace = gtk_menu_item_new_with_label("Replace");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(replace), gtk_menu_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), replace);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    GtkWidget* field = named(gtk_entry_new(), "replace-entry");
    g_signal_connect(field, "changed", G_CALLBACK(on_changed), nullptr);
    gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);

    GtkTreeStore* store = gtk_tree_store_new(1, G_TYPE_STRING);
    GtkTreeIter iter, child;
    for (const char* topic : {"Alpha", "Clipboard", "Gamma"}) {
        gtk_tree_store_append(store, &iter, nullptr);
        gtk_tree_store_set(store, &iter, 0, topic, -1);
        if (std::string(topic) == "Clipboard") {
            gtk_tree_store_append(store, &child, &iter);
            gtk_tree_store_set(store, &child, 0, "Clipboard child", -1);
        }
    }
    GtkWidget* view = named(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store)), "topics");
    g_object_unref(store);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), gtk_tree_view_column_new_with_attributes(
                                                         "Topic", gtk_cell_renderer_text_new(), "text", 0, nullptr));
    gtk_widget_set_size_request(view, 200, 90);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
    gtk_tree_selection_unselect_all(selection);
    g_signal_connect(selection, "changed", G_CALLBACK(on_row_selected), nullptr);
    gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);
}

// Rows of 50 labels, so that no container has more children than a walk takes of one node.
void build_grid(GtkWidget* box, int n) {
    const int columns = 50;
    GtkWidget* row = nullptr;
    for (int i = 0; i < n; ++i) {
        if (i % columns == 0) {
            row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 1);
            gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
        }
        gtk_box_pack_start(GTK_BOX(row), gtk_label_new(("C" + std::to_string(i)).c_str()), FALSE, FALSE, 0);
    }
}

gboolean hang(gpointer) {
    emit("{\"event\":\"hanging\"}");
    g_usleep(20 * G_USEC_PER_SEC);
    return G_SOURCE_CONTINUE;
}

gboolean announce(gpointer window) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gw) return G_SOURCE_CONTINUE;
    emit("{\"ready\":" + std::to_string(gdk_x11_window_get_xid(gw)) + ",\"pid\":" + std::to_string(getpid()) + "}");
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string title = "Accessibility peer";
    bool popup = false, frames = false, list = false, tree = false;
    int large = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--title" && i + 1 < argc) title = argv[++i];
        else if (a == "--popup") popup = true;
        else if (a == "--frames") frames = true;
        else if (a == "--list") list = true;
        else if (a == "--tree") tree = true;
        else if (a == "--large" && i + 1 < argc) large = std::atoi(argv[++i]);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_move(GTK_WINDOW(window), 100, 80);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    if (large > 0)
        build_grid(box, large);
    else
        build_controls(box, list);
    if (tree) build_tree(box);
    gtk_widget_show_all(window);

    if (popup) {
        GtkWidget* p = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(p), 900, 600);
        GtkWidget* b = named(gtk_button_new_with_label("Popup action"), "popup-action");
        g_signal_connect(b, "clicked", G_CALLBACK(on_clicked), nullptr);
        gtk_container_add(GTK_CONTAINER(p), b);
        gtk_widget_show_all(p);
    }
    if (frames) {
        GtkWidget* unnamed = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_move(GTK_WINDOW(unnamed), 700, 80);
        gtk_container_add(GTK_CONTAINER(unnamed), named(gtk_button_new_with_label("Unnamed frame button"), "u"));
        gtk_widget_show_all(unnamed);
        GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(second), "Second frame");
        gtk_window_move(GTK_WINDOW(second), 700, 400);
        gtk_container_add(GTK_CONTAINER(second), named(gtk_button_new_with_label("Second frame button"), "s"));
        gtk_widget_show_all(second);
    }
    g_unix_signal_add(SIGUSR1, hang, nullptr);
    g_timeout_add(50, announce, window);
    gtk_main();
    return 0;
}
