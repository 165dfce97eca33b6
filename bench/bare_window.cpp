// The anchor for start-up and memory at rest: the least a GTK 3 window with one WebKit view
// can do. It serves a small page from a custom scheme (as our program serves its own) and
// prints the moments our program's start-up log has, on standard output:
//   "bare: page load finished"   when the view's load finished
//   "page: views ready"          when the page's first script has run and said so
// bench/compare_startup.sh times the lines from the moment it started the program, and
// reads the memory of this process and its web processes a few seconds later.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

// About the size of a first screen: a heading, a tab bar, a list and a composer, with the
// style and the script inline so that one request serves it.
constexpr const char* k_page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Bare window</title>
<style>
body { font: 14px sans-serif; margin: 0; display: flex; flex-direction: column; height: 100vh; }
nav { display: flex; gap: 4px; padding: 6px; border-bottom: 1px solid #ccc; }
main { flex: 1; display: flex; }
aside { width: 240px; border-right: 1px solid #ccc; overflow: auto; }
section { flex: 1; display: flex; flex-direction: column; }
.log { flex: 1; overflow: auto; padding: 8px; }
textarea { margin: 8px; height: 64px; }
</style></head>
<body>
<nav><button>Chat</button><button>Code</button><button>Terminal</button><button>Settings</button></nav>
<main><aside><ul id="chats"></ul></aside>
<section><div class="log"><p>Ready.</p></div><textarea placeholder="Ask anything"></textarea></section></main>
<script>
const list = document.getElementById('chats');
for (let i = 0; i < 20; i++) {
  const li = document.createElement('li');
  li.textContent = 'Chat ' + (i + 1);
  list.appendChild(li);
}
window.webkit.messageHandlers.ready.postMessage('ready');
</script>
</body></html>
)";

void line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* body = g_memory_input_stream_new_from_data(k_page, static_cast<gssize>(std::strlen(k_page)), nullptr);
    webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(k_page)), "text/html");
    g_object_unref(body);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) line("bare: page load finished");
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    line("page: views ready");
}

void on_activate(GtkApplication* app, gpointer) {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "ready");

    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bare://app/index.html");
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
