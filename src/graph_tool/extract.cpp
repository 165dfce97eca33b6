#include "graph_tool/facts.hpp"

#include <tree_sitter/api.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <memory>

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_java();
}

namespace brind::graph_tool {

std::optional<Language> language_of(const std::filesystem::path& file) {
    static const std::array<std::pair<std::string_view, Language>, 20> table{{
        {".c", Language::c},           {".h", Language::c},           {".cc", Language::cpp},
        {".cpp", Language::cpp},       {".cxx", Language::cpp},       {".hpp", Language::cpp},
        {".hh", Language::cpp},        {".hxx", Language::cpp},       {".py", Language::python},
        {".js", Language::javascript}, {".mjs", Language::javascript}, {".cjs", Language::javascript},
        {".jsx", Language::javascript}, {".ts", Language::typescript}, {".mts", Language::typescript},
        {".cts", Language::typescript}, {".tsx", Language::tsx},       {".go", Language::go},
        {".rs", Language::rust},       {".java", Language::java},
    }};
    const std::string ext = file.extension().string();
    for (const auto& [e, language] : table)
        if (ext == e) return language;
    return std::nullopt;
}

std::string_view language_name(Language language) {
    switch (language) {
        case Language::c: return "c";
        case Language::cpp: return "cpp";
        case Language::python: return "python";
        case Language::javascript: return "javascript";
        case Language::typescript: return "typescript";
        case Language::tsx: return "tsx";
        case Language::go: return "go";
        case Language::rust: return "rust";
        case Language::java: return "java";
    }
    return "c";
}

std::string_view kind_name(SymbolKind kind) {
    switch (kind) {
        case SymbolKind::function: return "function";
        case SymbolKind::method: return "method";
        case SymbolKind::class_: return "class";
        case SymbolKind::module: return "module";
    }
    return "function";
}

namespace {

const TSLanguage* grammar(Language language) {
    switch (language) {
        case Language::c: return tree_sitter_c();
        case Language::cpp: return tree_sitter_cpp();
        case Language::python: return tree_sitter_python();
        case Language::javascript: return tree_sitter_javascript();
        case Language::typescript: return tree_sitter_typescript();
        case Language::tsx: return tree_sitter_tsx();
        case Language::go: return tree_sitter_go();
        case Language::rust: return tree_sitter_rust();
        case Language::java: return tree_sitter_java();
    }
    return tree_sitter_c();
}

bool is(TSNode node, const char* type) { return std::strcmp(ts_node_type(node), type) == 0; }

TSNode field(TSNode node, const char* name) {
    return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

// Walks one syntax tree, keeping the chain of enclosing definitions so that every call is
// charged to the function it sits in and every function inside a class becomes a method.
class Walker {
public:
    Walker(Language language, std::string_view source) : lang_(language), src_(source) {}

    FileFacts run(TSNode root) {
        facts_.language = lang_;
        visit(root, -1, -1);
        return std::move(facts_);
    }

private:
    std::string text(TSNode node) const {
        if (ts_node_is_null(node)) return {};
        const auto start = ts_node_start_byte(node), end = ts_node_end_byte(node);
        if (end <= start || end > src_.size()) return {};
        return std::string(src_.substr(start, end - start));
    }
    static std::uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

    std::int32_t add_symbol(TSNode name, SymbolKind kind, std::int32_t parent, std::int32_t cls,
                            std::string label = {}) {
        Symbol s;
        s.name = label.empty() ? text(name) : std::move(label);
        if (s.name.empty()) return -1;
        s.kind = kind;
        s.line = line_of(name);
        s.parent = parent;
        if (kind == SymbolKind::method && cls >= 0) s.qualifier = facts_.symbols[cls].name;
        facts_.symbols.push_back(std::move(s));
        return static_cast<std::int32_t>(facts_.symbols.size() - 1);
    }

    // The identifier a C or C++ declarator names: f in `int *f(void)`, A::f in `void A::f()`.
    TSNode declarator_name(TSNode node) const {
        for (int depth = 0; depth < 16 && !ts_node_is_null(node); ++depth) {
            if (is(node, "identifier") || is(node, "field_identifier") || is(node, "qualified_identifier") ||
                is(node, "destructor_name") || is(node, "operator_name"))
                return node;
            TSNode next = field(node, "declarator");
            if (ts_node_is_null(next)) {
                // A parenthesised declarator holds its inner declarator as a plain child.
                if (ts_node_named_child_count(node) == 0) break;
                next = ts_node_named_child(node, 0);
            }
            node = next;
        }
        return TSNode{};
    }

    void add_call(TSNode callee, std::int32_t from) {
        if (ts_node_is_null(callee)) return;
        // The called name: the member of a member call, the last part of a qualified one.
        static constexpr std::array<const char*, 4> member_fields{"field", "property", "attribute", "name"};
        for (int depth = 0; depth < 4; ++depth) {
            if (is(callee, "identifier") || is(callee, "field_identifier") || is(callee, "property_identifier") ||
                is(callee, "type_identifier"))
                break;
            TSNode inner{};
            for (const char* f : member_fields) {
                inner = field(callee, f);
                if (!ts_node_is_null(inner)) break;
            }
            if (ts_node_is_null(inner)) {
                if (is(callee, "generic_function") || is(callee, "template_function")) inner = field(callee, "function");
                if (is(callee, "template_function")) inner = field(callee, "name");
            }
            if (ts_node_is_null(inner)) return;
            callee = inner;
        }
        std::string name = text(callee);
        if (name.empty() || name.size() > 200) return;
        facts_.calls.push_back({from, std::move(name)});
    }

    void add_import(std::string spec, bool local) {
        // Quotes of a string literal are not part of the name.
        while (!spec.empty() && (spec.front() == '"' || spec.front() == '\'' || spec.front() == '<' || spec.front() == '`'))
            spec.erase(0, 1);
        while (!spec.empty() && (spec.back() == '"' || spec.back() == '\'' || spec.back() == '>' || spec.back() == '`'))
            spec.pop_back();
        if (!spec.empty()) facts_.imports.push_back({std::move(spec), local});
    }

    void add_bases(TSNode list, std::int32_t cls) {
        if (ts_node_is_null(list) || cls < 0) return;
        const std::uint32_t n = ts_node_named_child_count(list);
        for (std::uint32_t i = 0; i < n; ++i) {
            TSNode c = ts_node_named_child(list, i);
            if (is(c, "identifier") || is(c, "type_identifier") || is(c, "scoped_type_identifier") ||
                is(c, "qualified_identifier") || is(c, "attribute") || is(c, "member_expression")) {
                std::string name = text(c);
                if (auto dot = name.find_last_of(".:"); dot != std::string::npos) name = name.substr(dot + 1);
                if (!name.empty()) facts_.bases.push_back({cls, std::move(name)});
            } else if (!is(c, "keyword_argument") && !is(c, "type_arguments")) {
                add_bases(c, cls);  // extends_clause, base_class_clause, super_interfaces, type_list
            }
        }
    }

    // Whether `node` defines something; if so records it and answers its index.
    std::optional<std::int32_t> definition(TSNode node, std::int32_t parent, std::int32_t cls) {
        const SymbolKind fn_kind = cls >= 0 ? SymbolKind::method : SymbolKind::function;
        switch (lang_) {
            case Language::c:
            case Language::cpp: return c_definition(node, parent, cls, fn_kind);
            case Language::python: return python_definition(node, parent, cls, fn_kind);
            case Language::javascript:
            case Language::typescript:
            case Language::tsx: return script_definition(node, parent, cls, fn_kind);
            case Language::go: return go_definition(node, parent);
            case Language::rust: return rust_definition(node, parent, cls, fn_kind);
            case Language::java: return java_definition(node, parent, cls);
        }
        return std::nullopt;
    }

    std::optional<std::int32_t> c_definition(TSNode node, std::int32_t parent, std::int32_t cls, SymbolKind fn_kind) {
        if (is(node, "function_definition")) {
            TSNode name = declarator_name(field(node, "declarator"));
            if (ts_node_is_null(name)) return std::nullopt;
            if (is(name, "qualified_identifier")) return out_of_class_method(name, parent);
            return add_symbol(name, fn_kind, parent, cls);
        }
        if ((is(node, "struct_specifier") || is(node, "class_specifier") || is(node, "union_specifier")) &&
            !ts_node_is_null(field(node, "body"))) {
            TSNode name = field(node, "name");
            if (ts_node_is_null(name)) return std::nullopt;
            auto idx = add_symbol(name, SymbolKind::class_, parent, -1);
            add_child_bases(node, "base_class_clause", idx);
            return idx;
        }
        return std::nullopt;
    }

    // void Reader::parse() defined outside its class: a method of Reader.
    std::optional<std::int32_t> out_of_class_method(TSNode name, std::int32_t parent) {
        TSNode scope = field(name, "scope");
        TSNode last = field(name, "name");
        Symbol s;
        s.name = text(last);
        s.qualifier = text(scope);
        s.kind = SymbolKind::method;
        s.line = line_of(last.id ? last : name);
        s.parent = parent;
        if (s.name.empty()) return std::nullopt;
        facts_.symbols.push_back(std::move(s));
        return static_cast<std::int32_t>(facts_.symbols.size() - 1);
    }

    // Records as bases of `cls` the named children of `node` of the given type.
    void add_child_bases(TSNode node, const char* type, std::int32_t cls) {
        for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
            TSNode c = ts_node_named_child(node, i);
            if (is(c, type)) add_bases(c, cls);
        }
    }

    std::optional<std::int32_t> python_definition(TSNode node, std::int32_t parent, std::int32_t cls,
                                                  SymbolKind fn_kind) {
        if (is(node, "function_definition")) return add_symbol(field(node, "name"), fn_kind, parent, cls);
        if (is(node, "class_definition")) {
            auto idx = add_symbol(field(node, "name"), SymbolKind::class_, parent, -1);
            add_bases(field(node, "superclasses"), idx);
            return idx;
        }
        return std::nullopt;
    }

    // JavaScript, TypeScript and TSX.
    std::optional<std::int32_t> script_definition(TSNode node, std::int32_t parent, std::int32_t cls,
                                                  SymbolKind fn_kind) {
        if (is(node, "function_declaration") || is(node, "generator_function_declaration"))
            return add_symbol(field(node, "name"), fn_kind, parent, cls);
        if (is(node, "method_definition") || is(node, "method_signature"))
            return add_symbol(field(node, "name"), SymbolKind::method, parent, cls);
        if (is(node, "class_declaration") || is(node, "abstract_class_declaration") || is(node, "class")) {
            TSNode name = field(node, "name");
            if (ts_node_is_null(name)) return std::nullopt;
            auto idx = add_symbol(name, SymbolKind::class_, parent, -1);
            add_child_bases(node, "class_heritage", idx);
            return idx;
        }
        if (is(node, "variable_declarator")) {
            TSNode value = field(node, "value");
            if (!ts_node_is_null(value) && (is(value, "arrow_function") || is(value, "function_expression") ||
                                            is(value, "function")))
                return add_symbol(field(node, "name"), fn_kind, parent, cls);
        }
        return std::nullopt;
    }

    std::optional<std::int32_t> go_definition(TSNode node, std::int32_t parent) {
        if (is(node, "function_declaration")) return add_symbol(field(node, "name"), SymbolKind::function, parent, -1);
        if (is(node, "method_declaration")) {
            auto idx = add_symbol(field(node, "name"), SymbolKind::method, parent, -1);
            if (idx >= 0) facts_.symbols[idx].qualifier = go_receiver(field(node, "receiver"));
            return idx;
        }
        if (is(node, "type_spec")) {
            TSNode type = field(node, "type");
            if (!ts_node_is_null(type) && (is(type, "struct_type") || is(type, "interface_type")))
                return add_symbol(field(node, "name"), SymbolKind::class_, parent, -1);
        }
        return std::nullopt;
    }

    // The receiver's type names the class: func (r *Reader) Parse().
    std::string go_receiver(TSNode recv) const {
        std::string receiver;
        for (std::uint32_t i = 0; !ts_node_is_null(recv) && i < ts_node_named_child_count(recv); ++i) {
            TSNode type = field(ts_node_named_child(recv, i), "type");
            while (!ts_node_is_null(type) && !is(type, "type_identifier") && ts_node_named_child_count(type))
                type = ts_node_named_child(type, 0);
            if (!ts_node_is_null(type)) receiver = text(type);
        }
        return receiver;
    }

    std::optional<std::int32_t> rust_definition(TSNode node, std::int32_t parent, std::int32_t cls, SymbolKind fn_kind) {
        if (is(node, "function_item") || is(node, "function_signature_item"))
            return add_symbol(field(node, "name"), fn_kind, parent, cls);
        if (is(node, "struct_item") || is(node, "enum_item") || is(node, "trait_item") || is(node, "union_item"))
            return add_symbol(field(node, "name"), SymbolKind::class_, parent, -1);
        return std::nullopt;
    }

    std::optional<std::int32_t> java_definition(TSNode node, std::int32_t parent, std::int32_t cls) {
        if (is(node, "method_declaration") || is(node, "constructor_declaration"))
            return add_symbol(field(node, "name"), SymbolKind::method, parent, cls);
        if (is(node, "class_declaration") || is(node, "interface_declaration") || is(node, "enum_declaration") ||
            is(node, "record_declaration")) {
            auto idx = add_symbol(field(node, "name"), SymbolKind::class_, parent, -1);
            add_bases(field(node, "superclass"), idx);
            add_bases(field(node, "interfaces"), idx);
            add_child_bases(node, "extends_interfaces", idx);
            return idx;
        }
        return std::nullopt;
    }

    // Records a call or an import at `node`; true when the node was one.
    void reference(TSNode node, std::int32_t from) {
        switch (lang_) {
            case Language::c:
            case Language::cpp:
                if (is(node, "call_expression")) add_call(field(node, "function"), from);
                else if (is(node, "preproc_include")) {
                    TSNode path = field(node, "path");
                    add_import(text(path), !ts_node_is_null(path) && is(path, "string_literal"));
                }
                return;
            case Language::python: return python_reference(node, from);
            case Language::javascript:
            case Language::typescript:
            case Language::tsx: return script_reference(node, from);
            case Language::go:
                if (is(node, "call_expression")) add_call(field(node, "function"), from);
                else if (is(node, "import_spec")) add_import(text(field(node, "path")), false);
                return;
            case Language::rust: return rust_reference(node, from);
            case Language::java: return java_reference(node, from);
        }
    }

    void python_reference(TSNode node, std::int32_t from) {
        if (is(node, "call")) add_call(field(node, "function"), from);
        else if (is(node, "import_statement")) {
            for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
                TSNode c = ts_node_named_child(node, i);
                if (is(c, "aliased_import")) c = field(c, "name");
                add_import(text(c), false);
            }
        } else if (is(node, "import_from_statement")) {
            std::string module = text(field(node, "module_name"));
            add_import(module, module.starts_with("."));
        }
    }

    // JavaScript, TypeScript and TSX: require() and import() load a module, other calls are calls.
    void script_reference(TSNode node, std::int32_t from) {
        if (is(node, "call_expression")) {
            TSNode fn = field(node, "function");
            TSNode args = field(node, "arguments");
            if (!ts_node_is_null(fn) && (text(fn) == "require" || is(fn, "import")) && !ts_node_is_null(args) &&
                ts_node_named_child_count(args) > 0 && is(ts_node_named_child(args, 0), "string")) {
                std::string spec = text(ts_node_named_child(args, 0));
                add_import(spec, spec.size() > 1 && spec[1] == '.');
            } else {
                add_call(fn, from);
            }
        } else if (is(node, "new_expression")) {
            add_call(field(node, "constructor"), from);
        } else if (is(node, "import_statement") || is(node, "export_statement")) {
            TSNode source = field(node, "source");
            if (!ts_node_is_null(source)) {
                std::string spec = text(source);
                add_import(spec, spec.size() > 1 && spec[1] == '.');
            }
        }
    }

    void rust_reference(TSNode node, std::int32_t from) {
        if (is(node, "call_expression")) add_call(field(node, "function"), from);
        else if (is(node, "use_declaration")) {
            std::string spec = text(field(node, "argument"));
            add_import(spec, spec.starts_with("crate::") || spec.starts_with("self::") || spec.starts_with("super::"));
        } else if (is(node, "mod_item") && ts_node_is_null(field(node, "body"))) {
            add_import("self::" + text(field(node, "name")), true);
        }
    }

    void java_reference(TSNode node, std::int32_t from) {
        if (is(node, "method_invocation")) add_call(field(node, "name"), from);
        else if (is(node, "object_creation_expression")) add_call(field(node, "type"), from);
        else if (is(node, "import_declaration")) {
            for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
                TSNode c = ts_node_named_child(node, i);
                if (is(c, "scoped_identifier") || is(c, "identifier")) add_import(text(c), false);
            }
        }
    }

    bool is_class_body_owner(TSNode node) const {
        if (lang_ == Language::rust) return is(node, "impl_item") || is(node, "trait_item");
        return false;
    }

    void visit(TSNode root, std::int32_t parent, std::int32_t cls) {
        // An explicit stack: deeply nested code (generated tables, long else-if chains) must
        // not run the walker out of stack.
        struct Frame {
            TSNode node;
            std::int32_t parent, cls;
        };
        std::vector<Frame> stack{{root, parent, cls}};
        while (!stack.empty()) {
            Frame f = stack.back();
            stack.pop_back();
            std::int32_t inner_parent = f.parent, inner_cls = f.cls;
            if (auto idx = definition(f.node, f.parent, f.cls); idx && *idx >= 0) {
                inner_parent = *idx;
                if (facts_.symbols[*idx].kind == SymbolKind::class_) inner_cls = *idx;
            } else if (is_class_body_owner(f.node)) {
                // impl Reader { fn parse() } : the functions are methods of the type Reader.
                std::string type = text(field(f.node, is(f.node, "impl_item") ? "type" : "name"));
                if (auto lt = type.find('<'); lt != std::string::npos) type.resize(lt);
                std::int32_t found = -1;
                for (std::size_t i = 0; i < facts_.symbols.size(); ++i)
                    if (facts_.symbols[i].kind == SymbolKind::class_ && facts_.symbols[i].name == type)
                        found = static_cast<std::int32_t>(i);
                if (found < 0 && !type.empty()) {
                    Symbol s;
                    s.name = type;
                    s.kind = SymbolKind::class_;
                    s.line = line_of(f.node);
                    facts_.symbols.push_back(std::move(s));
                    found = static_cast<std::int32_t>(facts_.symbols.size() - 1);
                }
                if (found >= 0) {
                    inner_cls = found;
                    inner_parent = found;
                    TSNode trait = is(f.node, "impl_item") ? field(f.node, "trait") : TSNode{};
                    if (!ts_node_is_null(trait)) {
                        std::string name = text(trait);
                        if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
                        if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
                        facts_.bases.push_back({found, std::move(name)});
                    }
                }
            } else {
                reference(f.node, f.parent);
            }
            const std::uint32_t n = ts_node_named_child_count(f.node);
            for (std::uint32_t i = n; i-- > 0;) stack.push_back({ts_node_named_child(f.node, i), inner_parent, inner_cls});
        }
    }

    Language lang_;
    std::string_view src_;
    FileFacts facts_;
};

}  // namespace

FileFacts extract_facts(Language language, std::string_view source) {
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
    ts_parser_set_language(parser.get(), grammar(language));
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())),
        ts_tree_delete);
    if (!tree) return FileFacts{language, {}, {}, {}, {}};
    return Walker(language, source).run(ts_tree_root_node(tree.get()));
}

std::string encode_facts(const FileFacts& f) {
    nlohmann::json j;
    j["l"] = static_cast<int>(f.language);
    auto& s = j["s"] = nlohmann::json::array();
    for (const auto& x : f.symbols) s.push_back({x.name, x.qualifier, static_cast<int>(x.kind), x.line, x.parent});
    auto& c = j["c"] = nlohmann::json::array();
    for (const auto& x : f.calls) c.push_back({x.from, x.name});
    auto& i = j["i"] = nlohmann::json::array();
    for (const auto& x : f.imports) i.push_back({x.spec, x.local});
    auto& b = j["b"] = nlohmann::json::array();
    for (const auto& x : f.bases) b.push_back({x.cls, x.name});
    auto bytes = nlohmann::json::to_msgpack(j);
    return std::string(bytes.begin(), bytes.end());
}

std::optional<FileFacts> decode_facts(std::string_view bytes) {
    try {
        auto j = nlohmann::json::from_msgpack(bytes.begin(), bytes.end());
        FileFacts f;
        f.language = static_cast<Language>(j.at("l").get<int>());
        for (const auto& x : j.at("s"))
            f.symbols.push_back({x.at(0), x.at(1), static_cast<SymbolKind>(x.at(2).get<int>()), x.at(3), x.at(4)});
        for (const auto& x : j.at("c")) f.calls.push_back({x.at(0), x.at(1)});
        for (const auto& x : j.at("i")) f.imports.push_back({x.at(0), x.at(1)});
        for (const auto& x : j.at("b")) f.bases.push_back({x.at(0), x.at(1)});
        const auto n = static_cast<std::int32_t>(f.symbols.size());
        for (const auto& s : f.symbols)
            if (s.parent >= n) return std::nullopt;
        return f;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace brind::graph_tool
