#pragma once
// The quick reading of chat-completions chunk events: the shape nearly every chunk has, read
// without building a JSON tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// What a chunk scanner keeps of the last chunk, to read the next one in its delta alone when
// it repeats the text around it. It stands outside the scanner because clang cannot yet
// default-construct a nested struct with member initialisers inside its own class.
struct ChunkScannerMemo {
    // The text up to and including the first choice's delta "{", and the keys of the
    // event and of the choice read by then (all of them known ones).
    std::string prefix;
    std::uint32_t event_known = 0;
    std::uint32_t choice_known = 0;
    // The text after the delta's closing "}", read in full after that prefix and
    // accepted, and where its finish reason stood in it, if it had one.
    std::optional<std::string> suffix;
    std::optional<std::pair<std::size_t, std::size_t>> finish_reason;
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
        void reset(std::uint32_t known_keys = 0) {
            known = known_keys;
            other_count = 0;
        }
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
    bool event_member(ChunkFields& out);
    bool event_rest(ChunkFields& out);
    bool choices(ChunkFields& out);
    bool choices_rest();
    bool choice(ChunkFields& out);
    bool choice_member(ChunkFields& out);
    bool choice_rest(ChunkFields& out);
    bool delta(ChunkFields& out);
    bool scan_after_prefix(ChunkFields& out);
    void remember_prefix(const ChunkFields& out);

    std::string_view event_;
    std::size_t p_ = 0;
    // The other keys of the event object, the first choice and its delta.
    std::array<OtherKeys, 3> other_keys_;
    Keys event_keys_{other_keys_[0]};
    Keys choice_keys_{other_keys_[1]};

    // The chunks of one stream mostly differ only in the delta's text: the text before the
    // delta's value and after it is the same from chunk to chunk. What was read of the last
    // such text is kept, so a chunk that repeats it byte for byte is not read again there.
    // The reading up to a point depends only on the bytes before it, so this gives the same
    // result as reading the whole chunk.
    std::optional<ChunkScannerMemo> memo_;
    std::string key_buffer_;
    std::string skip_buffer_;
    std::string content_buffer_;
    std::string reasoning_content_buffer_;
    std::string reasoning_buffer_;
    std::string finish_buffer_;
};

}  // namespace brind::llm
