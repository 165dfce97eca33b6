#pragma once
// The quick reading of chat-completions chunk events: the shape nearly every chunk has, read
// without building a JSON tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace brind::llm {

// What the reader takes from one chunk event's first choice.
struct ChunkFields {
    bool has_delta = false;  // "delta" is an object
    std::optional<std::string_view> content;
    std::optional<std::string_view> reasoning_content;
    std::optional<std::string_view> reasoning;
    std::optional<std::string_view> finish_reason;
};

// Reads the event shape nearly every chunk has without building a JSON tree: it checks the
// whole text as strictly as the JSON parser does and keeps only the strings the stream uses.
// Whatever it is not sure of, it declines, and the event goes through the full parser, so
// both ways give the same result: text that is not valid JSON (a key given twice in any
// object, or a string that is not well-formed UTF-8, included), an error or usage member that
// is not null, tool calls, reasoning details or items, keys written with escapes, or objects
// with very many members. The strings point into the event, or into the scanner's own
// buffers when they hold escapes; they are valid until the next scan.
class ChunkScanner {
public:
    // False when the event is declined; `out` is then of no use.
    bool scan(std::string_view event, ChunkFields& out);

private:
    // The keys the chunk objects are known to have, and so are told apart by one bit each.
    enum class Key : std::uint8_t {
        other,
        id,
        object,
        created,
        model,
        system_fingerprint,
        service_tier,
        obfuscation,
        choices,
        error,
        usage,
        index,
        delta,
        logprobs,
        finish_reason,
        role,
        content,
        refusal,
        reasoning_content,
        reasoning,
        tool_calls,
        reasoning_details,
        reasoning_items,
    };
    static Key key_of(std::string_view key);

    // The keys of one object so far, to find one given twice (the JSON parser refuses that):
    // the known ones as bits, the few others in a list.
    static constexpr std::size_t k_most_others = 24;
    using OtherKeys = std::array<std::string_view, k_most_others>;
    struct Keys {
        explicit Keys(OtherKeys& list) : others(list) {}
        std::uint32_t known = 0;
        OtherKeys& others;  // the scanner's list for this level, so none is set up per object
        std::size_t other_count = 0;
        bool add(Key id, std::string_view key) {
            if (id == Key::other) return add_other(key);
            const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(id);
            if (known & bit) return false;
            known |= bit;
            return true;
        }
        bool add_other(std::string_view key);
    };

    void space() {
        // Compact events have no white space at all: one compare is the usual cost.
        while (p_ < event_.size() && static_cast<unsigned char>(event_[p_]) <= ' ' &&
               (event_[p_] == ' ' || event_[p_] == '\t' || event_[p_] == '\n' || event_[p_] == '\r'))
            ++p_;
    }
    bool at(char c) {
        space();
        return p_ < event_.size() && event_[p_] == c;
    }
    bool take(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    bool word(std::string_view literal);
    bool null();
    bool number();
    // A string at the cursor; its text in `out`. Plain ASCII is taken here as it stands,
    // anything else by string_rest from where the plain run stopped.
    bool string(std::string_view& out, std::string& buffer) {
        if (!at('"')) return false;
        const std::size_t end = brind::json::plain_string_end(event_, p_ + 1);
        if (end < event_.size() && event_[end] == '"') {
            out = std::string_view(event_.data() + p_ + 1, end - p_ - 1);
            p_ = end + 1;
            return true;
        }
        return string_rest(end, out, buffer);
    }
    bool string_rest(std::size_t end, std::string_view& out, std::string& buffer);
    bool member_key(Key& id, Keys& keys);
    bool skip_value(int depth);
    bool choices(ChunkFields& out);
    bool choice(ChunkFields& out);
    bool delta(ChunkFields& out);

    std::string_view event_;
    std::size_t p_ = 0;
    // The other keys of the event object, the first choice and its delta.
    std::array<OtherKeys, 3> other_keys_;
    std::string key_buffer_;
    std::string skip_buffer_;
    std::string content_buffer_;
    std::string reasoning_content_buffer_;
    std::string reasoning_buffer_;
    std::string finish_buffer_;
};

}  // namespace brind::llm
