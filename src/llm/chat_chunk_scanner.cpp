#include "llm/chat_chunk_scanner.hpp"

#include <cstring>

#include "platform/text.hpp"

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

// Integers up to this many digits are far inside a double's range, so one without an
// exponent needs no conversion to be known good; longer ones, and any exponent, go to the
// parser's own lexer, which tells whether the value overflows.
constexpr std::size_t k_plain_integer_digits = 300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `key`, of the name's length, is that name.
template <std::size_t N>
bool spelled(std::string_view key, const char (&name)[N]) {
    return std::memcmp(key.data(), name, N - 1) == 0;
}

}  // namespace

ChunkScanner::Key ChunkScanner::key_of(std::string_view key) {
    // By length first, so each name is compared with a memcmp of known size (done inline).
    switch (key.size()) {
        case 2: return spelled(key, "id") ? Key::id : Key::other;
        case 4: return spelled(key, "role") ? Key::role : Key::other;
        case 5:
            if (spelled(key, "model")) return Key::model;
            if (spelled(key, "index")) return Key::index;
            if (spelled(key, "delta")) return Key::delta;
            if (spelled(key, "error")) return Key::error;
            if (spelled(key, "usage")) return Key::usage;
            return Key::other;
        case 6: return spelled(key, "object") ? Key::object : Key::other;
        case 7:
            if (spelled(key, "content")) return Key::content;
            if (spelled(key, "created")) return Key::created;
            if (spelled(key, "choices")) return Key::choices;
            if (spelled(key, "refusal")) return Key::refusal;
            return Key::other;
        case 8: return spelled(key, "logprobs") ? Key::logprobs : Key::other;
        case 9: return spelled(key, "reasoning") ? Key::reasoning : Key::other;
        case 10: return spelled(key, "tool_calls") ? Key::tool_calls : Key::other;
        case 11: return spelled(key, "obfuscation") ? Key::obfuscation : Key::other;
        case 12: return spelled(key, "service_tier") ? Key::service_tier : Key::other;
        case 13: return spelled(key, "finish_reason") ? Key::finish_reason : Key::other;
        case 15: return spelled(key, "reasoning_items") ? Key::reasoning_items : Key::other;
        case 17:
            if (spelled(key, "reasoning_content")) return Key::reasoning_content;
            if (spelled(key, "reasoning_details")) return Key::reasoning_details;
            return Key::other;
        case 18: return spelled(key, "system_fingerprint") ? Key::system_fingerprint : Key::other;
        default: return Key::other;
    }
}

// A known key and any other are never the same text, so the others are only compared with
// each other.
bool ChunkScanner::Keys::add_other(std::string_view key) {
    if (other_count == k_most_others) return false;
    for (std::size_t i = 0; i < other_count; ++i)
        if (others[i] == key) return false;
    others[other_count++] = key;
    return true;
}

bool ChunkScanner::scan(std::string_view event, ChunkFields& out) {
    event_ = event;
    p_ = 0;
    out = ChunkFields{};
    if (memo_ && event.size() > memo_->prefix.size() &&
        std::memcmp(event.data(), memo_->prefix.data(), memo_->prefix.size()) == 0)
        return scan_after_prefix(out);
    if (!take('{')) return false;
    event_keys_.reset();
    if (take('}')) {
        space();
        return p_ == event_.size();
    }
    return event_member(out) && event_rest(out);
}

// The event that begins with the remembered prefix: read on from the delta's inside.
bool ChunkScanner::scan_after_prefix(ChunkFields& out) {
    p_ = memo_->prefix.size() - 1;  // on the delta's "{"
    event_keys_.reset(memo_->event_known);
    choice_keys_.reset(memo_->choice_known);
    out.has_delta = true;
    if (!delta(out)) return false;
    const std::string_view rest = event_.substr(p_);
    // Compared by size first and then with memcmp itself: the comparison behind == costs more
    // than the bytes do for a tail this short.
    if (memo_->suffix && rest.size() == memo_->suffix->size() &&
        std::memcmp(rest.data(), memo_->suffix->data(), rest.size()) == 0) {
        if (const auto& where = memo_->finish_reason) out.finish_reason = rest.substr(where->first, where->second);
        return true;
    }
    const std::size_t rest_start = p_;
    if (!choice_rest(out) || !choices_rest() || !event_rest(out)) return false;
    // A finish reason with escapes lives in a buffer, not in the text: such a tail is not kept.
    if (out.finish_reason) {
        const char* begin = event_.data() + rest_start;
        const char* data = out.finish_reason->data();
        if (data < begin || data + out.finish_reason->size() > event_.data() + event_.size()) {
            memo_->suffix.reset();
            return true;
        }
        memo_->finish_reason.emplace(static_cast<std::size_t>(data - begin), out.finish_reason->size());
    } else {
        memo_->finish_reason.reset();
    }
    memo_->suffix.emplace(rest);
    return true;
}

// Called with the cursor on the first choice's delta "{".
void ChunkScanner::remember_prefix(const ChunkFields& out) {
    // Other keys and a finish reason would point into this event's text, which goes away.
    if (event_keys_.other_count != 0 || choice_keys_.other_count != 0 || out.finish_reason) {
        memo_.reset();
        return;
    }
    if (!memo_) memo_.emplace();
    memo_->prefix.assign(event_.data(), p_ + 1);
    memo_->event_known = event_keys_.known;
    memo_->choice_known = choice_keys_.known;
    memo_->suffix.reset();
    memo_->finish_reason.reset();
}

bool ChunkScanner::event_member(ChunkFields& out) {
    Key key;
    if (!member_key(key, event_keys_)) return false;
    switch (key) {
        case Key::choices: return choices(out);
        case Key::error:
        case Key::usage: return null();
        default: return skip_value(k_event_depth);
    }
}

// The members after the one just read, the closing brace and the end of the text.
bool ChunkScanner::event_rest(ChunkFields& out) {
    while (take(','))
        if (!event_member(out)) return false;
    if (!take('}')) return false;
    space();
    return p_ == event_.size();
}

// The literal `literal` right at the cursor.
bool ChunkScanner::word(std::string_view literal) {
    if (event_.size() - p_ < literal.size() || std::memcmp(event_.data() + p_, literal.data(), literal.size()) != 0)
        return false;
    p_ += literal.size();
    return true;
}

// A null value, which is what "error" and "usage" are on an ordinary chunk.
bool ChunkScanner::null() {
    space();
    return word("null");
}

// A number at the cursor, checked where it stands: nothing of it is kept.
bool ChunkScanner::number() {
    const std::size_t start = p_;
    const std::size_t n = event_.size();
    if (p_ < n && event_[p_] == '-') ++p_;
    if (p_ >= n) return false;
    if (event_[p_] == '0') {
        ++p_;
    } else if (is_digit(event_[p_])) {
        while (p_ < n && is_digit(event_[p_])) ++p_;
    } else {
        return false;
    }
    const std::size_t integer_digits = p_ - start;
    if (p_ < n && event_[p_] == '.') {
        ++p_;
        if (p_ >= n || !is_digit(event_[p_])) return false;
        while (p_ < n && is_digit(event_[p_])) ++p_;
    }
    // A leading zero followed by a digit ends the number here, and the next token is wrong.
    if ((p_ < n && (event_[p_] == 'e' || event_[p_] == 'E')) || integer_digits > k_plain_integer_digits) {
        p_ = start;
        return bj::lex_number(event_, p_).has_value();
    }
    return true;
}

// The string whose opening quote is at the cursor, from `end`, where its plain ASCII run
// stopped: well-formed UTF-8 is taken as it stands too, and a string with an escape goes to
// the lexer from its opening quote.
bool ChunkScanner::string_rest(std::size_t end, std::string_view& out, std::string& buffer) {
    for (;;) {
        if (end >= event_.size()) return false;  // cut short
        const auto c = static_cast<unsigned char>(event_[end]);
        if (c == '"') {
            out = event_.substr(p_ + 1, end - p_ - 1);
            p_ = end + 1;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x80) return false;  // a raw control character
        const text::DecodedChar character = text::decode_char(event_, end);
        if (!character.valid) return false;
        end = bj::plain_string_end(event_, end + character.len);
    }
    auto text = bj::lex_string(event_, p_, buffer);
    if (!text) return false;
    out = *text;
    return true;
}

// A member's key and its colon. Keys are compared as written, so one with an escape (which
// could spell another key) is declined; so is a key given twice.
bool ChunkScanner::member_key(Key& id, Keys& keys) {
    std::string_view key;
    if (!string(key, key_buffer_) || !take(':')) return false;
    const char* begin = event_.data();
    if (key.data() < begin || key.data() + key.size() > begin + event_.size()) return false;
    id = key_of(key);
    return keys.add(id, key);
}

// Scalars are checked here; arrays and objects go to the parser's whole-value reader, which
// counts their nesting against its limit.
bool ChunkScanner::skip_value(int depth) {
    space();
    if (p_ >= event_.size()) return false;
    switch (event_[p_]) {
        case '"': {
            std::string_view ignored;
            return string(ignored, skip_buffer_);
        }
        case 'n': return word("null");
        case 't': return word("true");
        case 'f': return word("false");
        case '[':
        case '{': {
            auto end = bj::skip_value(event_, p_, depth);
            if (!end) return false;
            p_ = *end;
            return true;
        }
        default: return number();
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
    return choices_rest();
}

// The elements after the first and the closing bracket.
bool ChunkScanner::choices_rest() {
    while (take(','))
        if (!skip_value(k_choices_depth)) return false;
    return take(']');
}

bool ChunkScanner::choice(ChunkFields& out) {
    ++p_;  // '{'
    choice_keys_.reset();
    if (take('}')) return true;
    return choice_member(out) && choice_rest(out);
}

bool ChunkScanner::choice_member(ChunkFields& out) {
    Key key;
    if (!member_key(key, choice_keys_)) return false;
    if (key == Key::delta && at('{')) {
        remember_prefix(out);
        out.has_delta = true;
        return delta(out);
    }
    if (key == Key::finish_reason && at('"')) {
        std::string_view reason;
        if (!string(reason, finish_buffer_)) return false;
        out.finish_reason = reason;
        return true;
    }
    return skip_value(k_choice_depth);
}

bool ChunkScanner::choice_rest(ChunkFields& out) {
    while (take(','))
        if (!choice_member(out)) return false;
    return take('}');
}

bool ChunkScanner::delta(ChunkFields& out) {
    ++p_;  // '{'
    if (take('}')) return true;
    Keys keys(other_keys_[2]);
    // Nearly every delta is {"content":"..."}: that key, written plainly right at the cursor,
    // is known without reading it as a string. Any other spelling goes through member_key,
    // which would give the same key.
    constexpr std::string_view k_content_key = "\"content\":";
    do {
        Key key;
        if (event_.size() - p_ >= k_content_key.size() &&
            std::memcmp(event_.data() + p_, k_content_key.data(), k_content_key.size()) == 0) {
            p_ += k_content_key.size();
            key = Key::content;
            if (!keys.add(key, {})) return false;
        } else if (!member_key(key, keys)) {
            return false;
        }
        std::optional<std::string_view>* field = nullptr;
        std::string* buffer = nullptr;
        switch (key) {
            case Key::content:
                field = &out.content;
                buffer = &content_buffer_;
                break;
            case Key::reasoning_content:
                field = &out.reasoning_content;
                buffer = &reasoning_content_buffer_;
                break;
            case Key::reasoning:
                field = &out.reasoning;
                buffer = &reasoning_buffer_;
                break;
            case Key::tool_calls:
            case Key::reasoning_details:
            case Key::reasoning_items:
                if (!null()) return false;
                continue;
            default: break;
        }
        if (field && at('"')) {
            std::string_view value;
            if (!string(value, *buffer)) return false;
            *field = value;
        } else if (!skip_value(k_delta_depth)) {
            return false;
        }
    } while (take(','));
    return take('}');
}

}  // namespace brind::llm
