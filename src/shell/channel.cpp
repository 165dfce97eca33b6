// The command channel from the page (receive, origin check, dispatch, pending replies) and
// the queue of events to it.
#include "shell/app_impl.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace brind::shell {

void App::emit_json_text(const std::string& event, const std::string& payload_json) {
    if (auto value = json::parse_strict(payload_json)) emit(event, *value);
}

namespace detail {

using nlohmann::json;

namespace {

// The script message channel the page posts its calls to (window.webkit.messageHandlers.brind).
constexpr const char* k_channel = "brind";
constexpr const char* k_refused = "this page may not run commands";

bool label_may_invoke(const std::string& label) {
    return label == "main" || label == "cu-overlay" || label == "cu-stop";
}

template <typename J>
std::string dump_lossy(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// A page's pending call. Settles exactly once on the main thread: with the outcome handed
// to deliver(), or, when every Reply copy was dropped unsettled, with an error, so that the
// page's promise never hangs.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string name)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          name_(std::move(name)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (!delivered_.exchange(true))
            post({false, json("Command " + name_ + " ended without an answer")});
    }

    void deliver(ReplyOutcome outcome) {
        if (delivered_.exchange(true)) return;
        post(std::move(outcome));
    }

private:
    void post(ReplyOutcome outcome) {
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        run_on_main([reply, context, outcome = std::move(outcome)] {
            // The page's bridge turns this envelope into a resolved or rejected promise;
            // a string keeps the error text exactly as it was given.
            nlohmann::ordered_json envelope;
            envelope["ok"] = outcome.ok;
            envelope[outcome.ok ? "value" : "error"] = outcome.value;
            JSCValue* value = jsc_value_new_string(context, dump_lossy(envelope).c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string name_;
    std::atomic<bool> delivered_{false};
};

}  // namespace

// --- events to the page ----------------------------------------------------------------

void AppImpl::emit(const std::string& event, const json& payload) { queue_event(event, dump_lossy(payload)); }

void AppImpl::emit_json_text(const std::string& event, const std::string& payload_json) {
    // Only well-formed text goes into the page's script as it stands.
    auto parsed = brind::json::parse_strict(payload_json);
    if (!parsed) return;  // not JSON: nothing the page could read
    if (!text::is_valid_utf8(payload_json)) {
        emit(event, *parsed);
        return;
    }
    queue_event(event, payload_json);
}

namespace {

// The batch script: the events' JSON texts go in as one string literal that JSON.parse reads,
// [name, payload, name, payload, ...]. Reading JSON is several times cheaper for the page
// than parsing and running the same values as script, and at streaming rates that work is
// what the page spends its time on. Every event keeps its own try, so one whose listener
// throws leaves the rest of the batch delivered.
constexpr std::string_view k_batch_head =
    "window.__brind&&((b,a)=>{for(let i=0;i<a.length;i+=2){try{b.__emit(a[i],a[i+1])}"
    "catch(e){console.error(e)}}})(window.__brind,JSON.parse(\"[";
constexpr std::string_view k_batch_tail = "]\"))";

// `text` as it reads inside a double-quoted script string. JSON text holds no other
// character that such a string refuses (control characters in its strings are escaped).
void append_in_script_string(std::string& out, std::string_view text) {
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const char* escaped = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (!escaped) continue;
        out.append(text, from, at - from);
        out += escaped;
        from = at + 1;
    }
    out.append(text, from);
}

}  // namespace

void AppImpl::queue_event(const std::string& event, const std::string& payload_text) {
    // Made ready for the batch here, on the emitting thread: the main thread only joins.
    std::string entry;
    entry.reserve(event.size() + payload_text.size() + payload_text.size() / 8 + 8);
    append_in_script_string(entry, dump_lossy(json(event)));
    entry += ',';
    append_in_script_string(entry, payload_text);
    {
        std::lock_guard lock(events_mutex_);
        events_.push_back(std::move(entry));
        if (drain_posted_) return;
        drain_posted_ = true;
    }
    post([this] { drain_events(); });
}

namespace {

// What a batch's script carries back to its end: whose it was and for which page load.
struct BatchTicket {
    std::weak_ptr<const void> life;
    AppImpl* app;
    std::uint64_t page_load;
};

}  // namespace

void AppImpl::events_page_changed() {
    ++events_page_load_;
    batches_in_flight_ = 0;
    drain_events();
}

void AppImpl::on_batch_done(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<BatchTicket> ticket(static_cast<BatchTicket*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    if (ticket->life.expired()) return;
    AppImpl* self = ticket->app;
    if (ticket->page_load != self->events_page_load_ || self->batches_in_flight_ == 0) return;
    if (--self->batches_in_flight_ == 0) self->drain_events();
}

void AppImpl::drain_events() {
    // While the page still reads the last batch, what comes meanwhile waits to join the next
    // one: its end drains again. A page that keeps up gets each event at once.
    if (batches_in_flight_ > 0) return;
    std::deque<std::string> batch;
    {
        std::lock_guard lock(events_mutex_);
        drain_posted_ = false;
        WindowRec* main = find("main");
        if (!main) {
            events_.clear();  // nobody left to tell
            return;
        }
        if (!main->page_ready) return;  // delivered when the page has loaded
        batch.swap(events_);
    }
    // One evaluation per drained batch: each call costs a trip to the web process, which
    // at streaming rates dominates the page's own work. A batch is cut at about
    // k_batch_bytes so that a burst does not become one script the page reads at once.
    constexpr std::size_t k_batch_bytes = std::size_t{1} << 20;
    WindowRec* main = find("main");
    std::size_t total = 0;
    for (const auto& entry : batch) total += entry.size() + 1;
    std::string script;
    auto flush = [&] {
        if (script.empty()) return;
        script += k_batch_tail;
        ++batches_in_flight_;
        webkit_web_view_evaluate_javascript(main->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, on_batch_done,
                                            new BatchTicket{liveness(), this, events_page_load_});
        script.clear();
    };
    for (const auto& entry : batch) {
        if (!script.empty() && script.size() + entry.size() > k_batch_bytes) flush();
        if (script.empty()) {
            script.reserve(std::min(k_batch_bytes, total) + entry.size() + k_batch_head.size() + k_batch_tail.size());
            script += k_batch_head;
        } else {
            script += ',';
        }
        script += entry;
        total -= entry.size() + 1;
    }
    flush();
}

// --- the command channel ---------------------------------------------------------------

void AppImpl::connect_channel(WindowRec& w) {
    // Only the windows that may run commands get the channel at all.
    if (!label_may_invoke(w.config.label)) return;
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, k_channel, nullptr);
    g_signal_connect(w.content, (std::string("script-message-with-reply-received::") + k_channel).c_str(),
                     G_CALLBACK(on_script_message), &w);
}

gboolean AppImpl::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->app->receive(*w, message, reply);
    return TRUE;
}

void AppImpl::receive(WindowRec& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    std::string text;
    if (jsc_value_is_string(message)) {
        gchar* s = jsc_value_to_string(message);
        text = s ? s : "";
        g_free(s);
    }
    // Read strictly, like every JSON text from outside: a key given twice (an answer's
    // `answers`, say) is refused instead of its last copy silently winning.
    auto strict = brind::json::parse_strict(text);
    json parsed = strict ? std::move(*strict) : json();
    std::string name;
    if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string())
        name = parsed["cmd"].get<std::string>();
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), name);

    const char* uri = webkit_web_view_get_uri(w.view);
    if (!label_may_invoke(w.config.label) || !uri || !std::string_view(uri).starts_with(k_app_origin)) {
        pending->deliver({false, json(k_refused)});
        return;
    }
    if (!strict) {
        pending->deliver({false, json("invalid command message: " + strict.error().message())});
        return;
    }
    if (name.empty()) {
        pending->deliver({false, json("invalid command message: expected a JSON text {\"cmd\": name, \"args\": {...}}")});
        return;
    }

    Invocation call;
    call.name = name;
    call.webview_label = w.config.label;
    if (auto raw = parsed.find("raw"); raw != parsed.end()) {
        if (!raw->is_string()) {
            pending->deliver({false, json("invalid command message: raw bytes must be base64 text")});
            return;
        }
        gsize len = 0;
        guchar* bytes = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &len);
        call.payload = std::vector<std::uint8_t>(bytes, bytes + len);
        g_free(bytes);
    } else if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
        call.payload = std::move(*args);
    }
    call.reply = Reply([pending](ReplyOutcome outcome) { pending->deliver(std::move(outcome)); });
    pending.reset();
    dispatch(std::move(call));
}

void AppImpl::dispatch(Invocation call) {
    // Our own copy keeps the reply alive until we know whether the handler took it, so
    // that a name nobody knows is answered "not found" rather than "ended without an answer".
    Reply reply = call.reply;
    std::string name = call.name;
    bool handled = false;
    if (b_.command_handler) {
        try {
            handled = b_.command_handler(std::move(call));
        } catch (const std::exception& e) {
            reply.error("Command " + name + " failed: " + e.what());
            return;
        }
    }
    if (!handled) reply.error("Command " + name + " not found");
}

}  // namespace detail
}  // namespace brind::shell
