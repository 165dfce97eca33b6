#include "knowledge/builtin_catalogue.hpp"

#include <charconv>
#include <optional>

#include "knowledge_catalogue_blob.hpp"

// The packed catalogue, placed in read-only data by the assembler; the header above changes
// with its digest, so a compiler cache never keeps an old one.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global brind_knowledge_catalogue\n"
        "brind_knowledge_catalogue:\n"
        ".incbin \"" BRIND_CATALOGUE_BLOB "\"\n"
        ".global brind_knowledge_catalogue_end\n"
        "brind_knowledge_catalogue_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char brind_knowledge_catalogue[];
extern "C" const char brind_knowledge_catalogue_end[];

namespace brind::knowledge {

namespace {

[[maybe_unused]] constexpr std::string_view k_catalogue_digest = BRIND_CATALOGUE_DIGEST;

struct Reader {
    std::string_view rest;

    std::optional<std::string_view> field() {
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;
        std::string_view out = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
        return out;
    }
    std::optional<std::string_view> content() {
        auto length = field();
        if (!length) return std::nullopt;
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (ec != std::errc() || end != length->data() + length->size() || n > rest.size()) return std::nullopt;
        std::string_view out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    }
};

bool read_record(Reader& r, Catalogue& out) {
    auto kind = r.field();
    if (!kind) return false;
    if (*kind == "S") {
        auto name = r.field();
        auto text = name ? r.content() : std::nullopt;
        if (!text) return false;
        out.skills.push_back({*name, *text});
    } else if (*kind == "F" || *kind == "B") {
        auto skill = r.field();
        auto path = skill ? r.field() : std::nullopt;
        auto content = path ? r.content() : std::nullopt;
        if (!content) return false;
        (*kind == "F" ? out.files : out.blocks).push_back({*skill, *path, *content});
    } else if (*kind == "M") {
        auto skill = r.field();
        auto path = skill ? r.field() : std::nullopt;
        auto digest = path ? r.field() : std::nullopt;
        if (!digest || !r.content()) return false;
        out.media.push_back({*skill, *path, *digest});
    } else {
        return false;
    }
    return true;
}

}  // namespace

Catalogue unpack_catalogue(std::string_view packed) {
    Catalogue out;
    Reader r{packed};
    while (!r.rest.empty() && read_record(r, out)) {
    }
    return out;
}

const Catalogue& builtin_catalogue() {
    static const Catalogue* catalogue = new Catalogue(unpack_catalogue(
        std::string_view(brind_knowledge_catalogue,
                         static_cast<std::size_t>(brind_knowledge_catalogue_end - brind_knowledge_catalogue))));
    return *catalogue;
}

std::vector<std::string> builtin_skill_file_paths(const Catalogue& catalogue, std::string_view skill) {
    std::vector<std::string> out;
    for (const auto& row : catalogue.files)
        if (row.skill == skill) out.emplace_back(row.path);
    for (const auto& row : catalogue.media)
        if (row.skill == skill) out.emplace_back(row.path);
    return out;
}

std::vector<SkillInfo> builtin_skills_of(const Catalogue& catalogue, const std::set<std::string>& off) {
    std::vector<SkillInfo> out;
    out.reserve(catalogue.skills.size());
    for (const auto& row : catalogue.skills) {
        FrontMatter parsed = parse_skill_front_matter(row.text);
        SkillInfo info;
        info.name = parsed.name.value_or(std::string(row.name));
        info.description = parsed.description.value_or("");
        info.scope = std::string(k_scope_builtin);
        info.enabled = !off.contains(info.name);
        info.files = builtin_skill_file_paths(catalogue, row.name);
        info.instructions = std::move(parsed.instructions);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<SkillInfo> builtin_skills(const DataFolder& data) {
    return builtin_skills_of(builtin_catalogue(), load_builtin_skill_switches(data));
}

bool is_builtin_skill_name(std::string_view name) {
    for (const auto& row : builtin_catalogue().skills)
        if (row.name == name) return true;
    return false;
}

}  // namespace brind::knowledge
