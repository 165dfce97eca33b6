#include "agent/events/agent_event.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

#include <charconv>
#include <cmath>

namespace brind::agent {

namespace bj = brind::json;

namespace {

static_assert(std::variant_size_v<AgentEvent::Body> == 23);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(AgentEventKind::error), AgentEvent::Body>,
                             AgentEvent::Error>);

constexpr std::string_view k_kind_names[] = {
    "assistant_chunk", "reasoning_chunk", "reasoning_start", "tool_call",      "tool_result",    "subagent_start",
    "subagent_end",    "swarm",           "console_line",    "notice",         "stream_discarded", "key_rejected",
    "ask",             "confirm",         "context_tokens",  "call_usage",     "compacted",      "reconnecting",
    "steered",         "steer_returned",  "completed",       "cancelled",      "error",
};
static_assert(std::size(k_kind_names) == std::variant_size_v<AgentEvent::Body>);

// Writes one JSON object member by member, straight into the output text: the event's own
// field order is the wire order, so no document tree is built.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void open() {
        out_ += '{';
        first_ = true;
    }
    void close() { out_ += '}'; }

    Writer& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        string_value(k);
        out_ += ':';
        return *this;
    }

    void str(std::string_view s) { string_value(s); }
    void opt_str(const OptText& s) {
        if (s) string_value(*s);
        else out_ += "null";
    }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void u64(std::uint64_t n) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }
    // Shortest text that reads back to the same double, the way every other JSON text of the
    // program writes floats; a value that is not finite has no JSON form and writes null.
    void number(double d) {
        if (!std::isfinite(d)) {
            out_ += "null";
            return;
        }
        out_ += bj::to_compact(nlohmann::json(d));
    }
    void value(const nlohmann::json& v) { out_ += bj::to_compact(v); }
    void str_list(const std::vector<std::string>& list) {
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out_ += ',';
            string_value(list[i]);
        }
        out_ += ']';
    }

    // Helpers for nested records inside arrays: a fresh member list, then back.
    template <typename F>
    void object(F&& body) {
        bool outer_first = first_;
        open();
        body();
        close();
        first_ = outer_first;
    }

    std::string& out() { return out_; }

private:
    void string_value(std::string_view s) {
        if (!text::is_valid_utf8(s)) {
            const std::string clean = text::lossy_utf8(s);
            escape(clean);
            return;
        }
        escape(s);
    }

    void escape(std::string_view s) {
        static constexpr char k_hex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t run = 0;  // start of the pending stretch that needs no escape
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(s.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    const char esc[] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xF]};
                    out_.append(esc, sizeof esc);
                }
            }
        }
        out_.append(s.data() + run, s.size() - run);
        out_ += '"';
    }

    std::string& out_;
    bool first_ = true;
};

void write_preview(Writer& w, const AskPreview& preview) {
    w.object([&] {
        std::visit(
            [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, AskPreviewColors>) {
                    w.key("kind").str("colors");
                    w.key("colors").str_list(p.colors);
                } else if constexpr (std::is_same_v<P, AskPreviewCode>) {
                    w.key("kind").str("code");
                    w.key("text").str(p.text);
                } else {
                    w.key("kind").str("image");
                    w.key("src").str(p.src);
                }
            },
            preview);
    });
}

void write_questions(Writer& w, const std::vector<AskQuestion>& questions) {
    w.out() += '[';
    for (std::size_t i = 0; i < questions.size(); ++i) {
        if (i) w.out() += ',';
        const AskQuestion& q = questions[i];
        w.object([&] {
            w.key("header").opt_str(q.header);
            w.key("question").str(q.question);
            w.key("why").opt_str(q.why);
            w.key("options");
            w.out() += '[';
            for (std::size_t j = 0; j < q.options.size(); ++j) {
                if (j) w.out() += ',';
                const AskOption& o = q.options[j];
                w.object([&] {
                    w.key("label").str(o.label);
                    w.key("description").opt_str(o.description);
                    w.key("recommended").boolean(o.recommended);
                    if (o.preview) {
                        w.key("preview");
                        write_preview(w, *o.preview);
                    }
                });
            }
            w.out() += ']';
            w.key("multiSelect").boolean(q.multi_select);
        });
    }
    w.out() += ']';
}

struct BodyWriter {
    Writer& w;
    using E = AgentEvent;

    void operator()(const E::AssistantChunk& e) const {
        w.key("text").str(e.text);
        w.key("parentId").opt_str(e.parent_id);
    }
    void operator()(const E::ReasoningChunk& e) const {
        w.key("text").str(e.text);
        w.key("parentId").opt_str(e.parent_id);
    }
    void operator()(const E::ReasoningStart& e) const { w.key("parentId").opt_str(e.parent_id); }
    void operator()(const E::ToolCall& e) const {
        w.key("id").str(e.id);
        w.key("name").str(e.name);
        w.key("arguments").value(e.arguments);
        w.key("depth").u64(e.depth);
        w.key("parentId").opt_str(e.parent_id);
    }
    void operator()(const E::ToolResult& e) const {
        w.key("id").str(e.id);
        w.key("ok").boolean(e.ok);
        w.key("summary").str(e.summary);
        w.key("detail").opt_str(e.detail);
        w.key("depth").u64(e.depth);
        w.key("parentId").opt_str(e.parent_id);
        if (e.read_local) w.key("readLocal").boolean(*e.read_local);
    }
    void operator()(const E::SubagentStart& e) const {
        w.key("id").str(e.id);
        w.key("name").str(e.name);
        w.key("description").str(e.description);
        w.key("depth").u64(e.depth);
        w.key("parentId").opt_str(e.parent_id);
    }
    void operator()(const E::SubagentEnd& e) const {
        w.key("id").str(e.id);
        w.key("ok").boolean(e.ok);
        w.key("summary").str(e.summary);
        w.key("depth").u64(e.depth);
        w.key("parentId").opt_str(e.parent_id);
        w.key("toolCalls").u64(e.tool_calls);
        w.key("toolsUsed").str_list(e.tools_used);
    }
    void operator()(const E::Swarm& e) const {
        w.key("id").str(e.id);
        w.key("total").u64(e.total);
        w.key("limit").u64(e.limit);
        w.key("members").str_list(e.members);
        w.key("briefs").str_list(e.briefs);
        if (!e.files.empty()) {
            w.key("files");
            w.out() += '[';
            for (std::size_t i = 0; i < e.files.size(); ++i) {
                if (i) w.out() += ',';
                w.str_list(e.files[i]);
            }
            w.out() += ']';
        }
    }
    void operator()(const E::ConsoleLine& e) const {
        w.key("stream").str(e.stream);
        w.key("line").str(e.line);
    }
    void operator()(const E::Notice& e) const { w.key("text").str(e.text); }
    void operator()(const E::StreamDiscarded& e) const {
        w.key("parentId").opt_str(e.parent_id);
        w.key("textUnits").u64(e.text_units);
        w.key("reasoningUnits").u64(e.reasoning_units);
        w.key("retrying").boolean(e.retrying);
    }
    void operator()(const E::KeyRejected& e) const {
        w.key("provider").str(e.provider);
        w.key("keyTail").str(e.key_tail);
        w.key("detail").str(e.detail);
    }
    void operator()(const E::Ask& e) const {
        w.key("id").str(e.id);
        w.key("questions");
        write_questions(w, e.questions);
        w.key("mode").str(e.mode);
        w.key("origin").opt_str(e.origin);
        w.key("rememberScope").str(e.remember_scope);
    }
    void operator()(const E::Confirm& e) const {
        w.key("id").str(e.id);
        w.key("tool").str(e.tool);
        w.key("title").str(e.title);
        w.key("target").str(e.target);
        w.key("remember").boolean(e.remember);
        w.key("full").str(e.full);
    }
    void operator()(const E::ContextTokens& e) const {
        w.key("model").str(e.model);
        w.key("tokens").u64(e.tokens);
        w.key("system").u64(e.system);
        w.key("tools").u64(e.tools);
        w.key("messages").u64(e.messages);
        w.key("output").u64(e.output);
    }
    void operator()(const E::CallUsage& e) const {
        w.key("input").u64(e.input);
        w.key("cache").u64(e.cache);
        w.key("output").u64(e.output);
        if (e.tps) w.key("tps").number(*e.tps);
    }
    void operator()(const E::Compacted& e) const {
        w.key("dropped").u64(e.dropped);
        w.key("summary").str(e.summary);
        w.key("inputTokens").u64(e.input_tokens);
        w.key("outputTokens").u64(e.output_tokens);
    }
    void operator()(const E::Reconnecting& e) const {
        w.key("attempt").u64(e.attempt);
        w.key("waitMs").u64(e.wait_ms);
        w.key("reason").str(e.reason);
    }
    void operator()(const E::Steered& e) const {
        w.key("id").str(e.id);
        w.key("text").str(e.text);
    }
    void operator()(const E::SteerReturned& e) const { w.key("id").str(e.id); }
    void operator()(const E::Completed& e) const {
        w.key("summary").str(e.summary);
        w.key("partial").boolean(e.partial);
    }
    void operator()(const E::Cancelled& e) const { w.key("iteration").u64(e.iteration); }
    void operator()(const E::Error& e) const {
        w.key("message").str(e.message);
        w.key("code").str(e.code);
    }
};

}  // namespace

std::string_view kind_name(AgentEventKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(k_kind_names) ? k_kind_names[i] : std::string_view("unknown");
}

void append_json_text(std::string& out, const AgentEvent& event) {
    Writer w(out);
    w.open();
    w.key("kind").str(kind_name(event.kind()));
    w.key("sessionId").str(event.session_id);
    std::visit(BodyWriter{w}, event.body);
    w.close();
}

std::string to_json_text(const AgentEvent& event) {
    std::string out;
    out.reserve(128);
    append_json_text(out, event);
    return out;
}

}  // namespace brind::agent
