#pragma once
// The quick reading of chat-completions chunk events: the shape nearly every chunk has, read
// without building a JSON tree.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
// whole text as strictly as the JSON parser does (with the parser's own lexing) and keeps
// only the strings the stream uses. Whatever it is not sure of, it declines, and the event
// goes through the full parser, so both ways give the same result: text that is not valid
// JSON (a key given twice in any object included), an error or usage member that is not
// null, tool calls, reasoning details or items, keys written with escapes, or objects with
// very many members. The strings point into the event, or into the scanner's own buffers
// when they hold escapes; they are valid until the next scan.
class ChunkScanner {
public:
    // False when the event is declined; `out` is then of no use.
    bool scan(std::string_view event, ChunkFields& out);

private:
    // The keys of one object so far, to find one given twice (the JSON parser refuses that).
    struct Keys {
        static constexpr std::size_t k_most = 24;
        std::array<std::string_view, k_most> seen;
        std::size_t count = 0;
        bool add(std::string_view key);
    };

    void space();
    bool take(char c);
    bool at(char c);
    bool null();
    bool string(std::string_view& out, std::string& buffer);
    bool member_key(std::string_view& key, Keys& keys);
    bool skip_value(int depth);
    bool choices(ChunkFields& out);
    bool choice(ChunkFields& out);
    bool delta(ChunkFields& out);

    std::string_view event_;
    std::size_t p_ = 0;
    std::string key_buffer_;
    std::string skip_buffer_;
    std::string content_buffer_;
    std::string reasoning_content_buffer_;
    std::string reasoning_buffer_;
    std::string finish_buffer_;
};

}  // namespace brind::llm
