#include "llm/chat_chunk_scanner.hpp"

#include "platform/json.hpp"

namespace brind::llm {

namespace bj = brind::json;

namespace {

// How deep the values the scanner reads itself are held: the event object, "choices", the
// first choice and its "delta". Skipped values count their nesting from there, as the
// parser counts it from the top.
constexpr int k_event_depth = 1;
constexpr int k_choices_depth = 2;
constexpr int k_choice_depth = 3;
constexpr int k_delta_depth = 4;

}  // namespace

bool ChunkScanner::Keys::add(std::string_view key) {
    if (count == k_most) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (seen[i] == key) return false;
    seen[count++] = key;
    return true;
}

bool ChunkScanner::scan(std::string_view event, ChunkFields& out) {
    event_ = event;
    p_ = 0;
    out = ChunkFields{};
    if (!take('{')) return false;
    if (!take('}')) {
        Keys keys;
        do {
            std::string_view key;
            if (!member_key(key, keys)) return false;
            if (key == "choices") {
                if (!choices(out)) return false;
            } else if (key == "error" || key == "usage") {
                if (!null()) return false;
            } else if (!skip_value(k_event_depth)) {
                return false;
            }
        } while (take(','));
        if (!take('}')) return false;
    }
    space();
    return p_ == event_.size();
}

bool ChunkScanner::take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
}

// White space is skipped here rather than by the lexer's function: the scanner looks for the
// next token some sixty times an event, and the call costs more than the loop.
void ChunkScanner::space() {
    while (p_ < event_.size() && (event_[p_] == ' ' || event_[p_] == '\t' || event_[p_] == '\n' || event_[p_] == '\r'))
        ++p_;
}

bool ChunkScanner::at(char c) {
    space();
    return p_ < event_.size() && event_[p_] == c;
}

// A null value, which is what "error" and "usage" are on an ordinary chunk.
bool ChunkScanner::null() {
    space();
    return bj::lex_literal(event_, p_, "null").has_value();
}

// A string at the cursor; its text in `out`.
bool ChunkScanner::string(std::string_view& out, std::string& buffer) {
    if (!at('"')) return false;
    // Nearly every string of an event is plain ASCII without escapes: such a one is taken
    // here as it stands, anything else from its opening quote by the lexer.
    std::size_t end = p_ + 1;
    while (end < event_.size()) {
        const auto c = static_cast<unsigned char>(event_[end]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++end;
    }
    if (end < event_.size() && event_[end] == '"') {
        out = event_.substr(p_ + 1, end - p_ - 1);
        p_ = end + 1;
        return true;
    }
    auto text = bj::lex_string(event_, p_, buffer);
    if (!text) return false;
    out = *text;
    return true;
}

// A member's key and its colon. Keys are compared as written, so one with an escape (which
// could spell another key) is declined; so is a key given twice.
bool ChunkScanner::member_key(std::string_view& key, Keys& keys) {
    if (!string(key, key_buffer_) || !take(':')) return false;
    const char* begin = event_.data();
    return key.data() >= begin && key.data() + key.size() <= begin + event_.size() && keys.add(key);
}

// Nearly every skipped value is a string, a number or null: those go to their lexer at once,
// which saves setting up a whole-value reader for each; arrays and objects go to that reader.
bool ChunkScanner::skip_value(int depth) {
    space();
    if (p_ >= event_.size()) return false;
    switch (event_[p_]) {
        case '"': {
            std::string_view ignored;
            return string(ignored, skip_buffer_);
        }
        case 'n': return bj::lex_literal(event_, p_, "null").has_value();
        case 't': return bj::lex_literal(event_, p_, "true").has_value();
        case 'f': return bj::lex_literal(event_, p_, "false").has_value();
        case '[':
        case '{': {
            auto end = bj::skip_value(event_, p_, depth);
            if (!end) return false;
            p_ = *end;
            return true;
        }
        default: return bj::lex_number(event_, p_).has_value();
    }
}

// "choices": only the first element is read, and only when the value is an array.
bool ChunkScanner::choices(ChunkFields& out) {
    if (!at('[')) return skip_value(k_event_depth);
    ++p_;
    if (take(']')) return true;
    if (at('{')) {
        if (!choice(out)) return false;
    } else if (!skip_value(k_choices_depth)) {
        return false;
    }
    while (take(','))
        if (!skip_value(k_choices_depth)) return false;
    return take(']');
}

bool ChunkScanner::choice(ChunkFields& out) {
    ++p_;  // '{'
    if (take('}')) return true;
    Keys keys;
    do {
        std::string_view key;
        if (!member_key(key, keys)) return false;
        if (key == "delta") {
            if (at('{')) {
                out.has_delta = true;
                if (!delta(out)) return false;
            } else if (!skip_value(k_choice_depth)) {
                return false;
            }
        } else if (key == "finish_reason") {
            if (at('"')) {
                std::string_view reason;
                if (!string(reason, finish_buffer_)) return false;
                out.finish_reason = reason;
            } else if (!skip_value(k_choice_depth)) {
                return false;
            }
        } else if (!skip_value(k_choice_depth)) {
            return false;
        }
    } while (take(','));
    return take('}');
}

bool ChunkScanner::delta(ChunkFields& out) {
    ++p_;  // '{'
    if (take('}')) return true;
    std::optional<std::string_view>* const fields[] = {&out.content, &out.reasoning_content, &out.reasoning};
    std::string* const buffers[] = {&content_buffer_, &reasoning_content_buffer_, &reasoning_buffer_};
    Keys keys;
    do {
        std::string_view key;
        if (!member_key(key, keys)) return false;
        int slot = -1;
        if (key == "content") slot = 0;
        else if (key == "reasoning_content") slot = 1;
        else if (key == "reasoning") slot = 2;
        else if (key == "tool_calls" || key == "reasoning_details" || key == "reasoning_items") {
            if (!null()) return false;
            continue;
        }
        if (slot < 0) {
            if (!skip_value(k_delta_depth)) return false;
            continue;
        }
        if (at('"')) {
            std::string_view value;
            if (!string(value, *buffers[slot])) return false;
            *fields[slot] = value;
        } else if (!skip_value(k_delta_depth)) {
            return false;
        }
    } while (take(','));
    return take('}');
}

}  // namespace brind::llm
