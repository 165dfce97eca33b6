#pragma once
// What one source file holds, as the graph tool reads it: its definitions, the names it calls,
// what it imports and which bases its classes name. Kept per file in the cache, so a rerun
// parses only the files that changed and links everything again from these records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::graph_tool {

enum class Language { c, cpp, python, javascript, typescript, tsx, go, rust, java };

// The language of a file by its name's extension; nothing for a file that is not code.
std::optional<Language> language_of(const std::filesystem::path& file);
std::string_view language_name(Language language);

enum class SymbolKind { function, method, class_, module };
std::string_view kind_name(SymbolKind kind);

struct Symbol {
    std::string name;       // as written: "parse", "Reader"
    std::string qualifier;  // the enclosing class of a method ("Reader"), else empty
    SymbolKind kind = SymbolKind::function;
    std::uint32_t line = 1;  // of the name, 1-based
    std::int32_t parent = -1;  // index of the enclosing symbol in this file, -1 for the file
};

struct Call {
    std::int32_t from = -1;  // calling symbol, -1 for code at the top of the file
    std::string name;        // the called name (the member's name for a member call)
};

struct Import {
    std::string spec;  // as the language writes it: "./util", "os.path", "stdio.h", "crate::x"
    bool local = false;  // a quoted #include, a relative import
};

struct Base {
    std::int32_t cls = -1;  // the class that names the base
    std::string name;
};

struct FileFacts {
    Language language = Language::c;
    std::vector<Symbol> symbols;
    std::vector<Call> calls;
    std::vector<Import> imports;
    std::vector<Base> bases;
};

// Parses `source` as `language`. Never fails: a file with syntax errors yields what the
// parser could still make of it.
FileFacts extract_facts(Language language, std::string_view source);

// The cache's compact form of the facts, and back; nothing when the bytes are not one.
std::string encode_facts(const FileFacts& facts);
std::optional<FileFacts> decode_facts(std::string_view bytes);

}  // namespace brind::graph_tool
