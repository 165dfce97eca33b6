#include "knowledge/skill_import.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds k_import_download_limit{20};

bool is_link(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

Result<std::string> download_skill(const std::string& address) {
    http::Request request;
    request.url = address;
    request.total_timeout = k_import_download_limit;
    std::string body;
    bool too_large = false;
    auto got = http::stream(request, [](const http::Response&) { return true; },
                            [&](std::string_view chunk) {
                                body.append(chunk);
                                // Reading stops one byte past the limit: that is enough to refuse.
                                if (body.size() > k_import_download_bytes) too_large = true;
                                return !too_large;
                            });
    if (!got) return fail("could not download " + address + ": " + got.error().long_form());
    if (too_large) return fail("that file is too large to be a skill");
    if (!text::is_valid_utf8(body)) return fail("could not download " + address + ": the answer is not UTF-8 text");
    return body;
}

std::string link_fallback_name(std::string_view address) {
    std::string_view path = address;
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (path.ends_with("/SKILL.md")) path.remove_suffix(9);
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return text::slugify_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string chosen_name(const FrontMatter& parsed, std::string_view fallback) {
    if (parsed.name) {
        std::string slug = text::slugify_name(*parsed.name);
        if (text::is_valid_slug_name(slug)) return slug;
    }
    return text::slugify_name(fallback);
}

bool has_description(const FrontMatter& parsed) {
    return parsed.description && !text::trim(*parsed.description).empty();
}

Result<SkillInfo> import_link(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                              std::string_view source, const SkillHosts& hosts) {
    const std::string address = skill_download_address(source, hosts);
    const std::string body = TRY(download_skill(address));
    const FrontMatter parsed = parse_skill_front_matter(body);
    const std::string name = chosen_name(parsed, link_fallback_name(address));
    if (!has_description(parsed)) return fail("that file has no description in its front matter");
    return write_user_skill(data, project, scope, name, *parsed.description, parsed.instructions);
}

std::string folder_name(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

bool same_or_inside(const fs::path& a, const fs::path& b) {
    const fs::path rel = a.lexically_relative(b);
    return !rel.empty() && *rel.begin() != "..";
}

// Copies the folder's files into the skill folder: no hidden entries, no node_modules, no
// symbolic links (a link could bring in a file from anywhere), within the limits.
Result<void> copy_skill_folder(const fs::path& source, const fs::path& target) {
    std::vector<std::pair<fs::path, fs::path>> stack{{source, target}};
    std::size_t count = 0;
    std::uintmax_t total = 0;
    while (!stack.empty()) {
        auto [from, to] = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(from, ec);
        if (ec) return fail(os_error("read " + files::path_text(from), ec.value()).long_form());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(os_error("read " + files::path_text(from), ec.value()).long_form());
            const std::string name = it->path().filename().string();
            if (name.starts_with('.') || name == "node_modules") continue;
            const auto status = fs::symlink_status(it->path(), ec);
            if (ec) return fail(os_error("read " + files::path_text(it->path()), ec.value()).long_form());
            if (status.type() == fs::file_type::symlink) continue;
            const fs::path dest = to / it->path().filename();
            if (status.type() == fs::file_type::directory) {
                // Folders count as entries too: thousands of empty ones are no small skill.
                if (++count > k_import_files) return fail("that skill folder is too large to import (limit 60 files, 4 MB)");
                fs::create_directories(dest, ec);
                if (ec) return fail(os_error("create " + files::path_text(dest), ec.value()).long_form());
                stack.push_back({it->path(), dest});
                continue;
            }
            if (status.type() != fs::file_type::regular) continue;
            ++count;
            total += fs::file_size(it->path(), ec);
            if (count > k_import_files || total > k_import_bytes)
                return fail("that skill folder is too large to import (limit 60 files, 4 MB)");
            fs::create_directories(dest.parent_path(), ec);
            if (!ec) fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(os_error("copy " + files::path_text(it->path()), ec.value()).long_form());
        }
    }
    return {};
}

// The skill text, read no further than one byte past what a skill folder may hold. In folder
// mode the file is opened without following a link, as the copy skips links: a SKILL.md that
// leads out of the folder brings nothing in.
Result<std::string> read_skill_text(const fs::path& skill_file, bool folder_mode) {
    const std::string where = "read " + files::path_text(skill_file);
    auto opened = files::open_regular_file(skill_file, {.follow_links = !folder_mode});
    if (!opened) {
        const files::OpenFailure& why = opened.error();
        if (why.not_regular) return fail(Error(where, Error(why.directory ? "it is a folder" : "it is not a regular file")));
        if (folder_mode && why.error == ELOOP) return fail(Error(where, Error("it is a symbolic link")));
        return fail(Error(where, Error(os_error_text(why.error))));
    }
    std::string bytes;
    if (auto read = files::read_to_end(opened->fd.get(), bytes, k_import_bytes + 1); !read)
        return fail(Error(where, Error(os_error_text(read.error()))));
    if (bytes.size() > k_import_bytes) return fail("that file is too large to be a skill");
    if (!text::is_valid_utf8(bytes)) return fail(Error(where, Error("stream did not contain valid UTF-8")));
    return bytes;
}

Result<SkillInfo> import_path(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                              std::string_view raw) {
    std::string_view source = raw;
    while (source.starts_with('"')) source.remove_prefix(1);
    while (source.ends_with('"')) source.remove_suffix(1);
    if (source.empty()) return fail("choose a SKILL.md file or folder, or paste a link");
    const fs::path scope_dir = TRY(skill_scope_dir(scope, data, project));
    if (is_link(source)) return fail("links are downloaded first - use import_text");
    const fs::path path{std::string(source)};
    std::error_code ec;
    const auto status = fs::status(path, ec);
    std::optional<fs::path> folder;
    fs::path skill_file;
    std::string fallback;
    if (!ec && fs::is_directory(status)) {
        folder = path;
        skill_file = path / "SKILL.md";
        fallback = folder_name(path);
    } else if (!ec && fs::is_regular_file(status)) {
        skill_file = path;
        if (path.filename() == "SKILL.md") {
            folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
            fallback = folder_name(*folder);
        } else {
            fallback = path.stem().string();
        }
    } else {
        return fail("nothing found at " + std::string(source));
    }
    const std::string bytes = TRY(read_skill_text(skill_file, folder.has_value()));
    const FrontMatter parsed = parse_skill_front_matter(bytes);
    const std::string name = chosen_name(parsed, fallback);
    if (!has_description(parsed)) return fail("that SKILL.md has no description in its front matter");
    if (folder) {
        // Copying a skill onto itself would truncate its files; copying a folder into a skill
        // folder inside it would walk what it writes.
        const fs::path from = fs::weakly_canonical(*folder, ec);
        const fs::path to = fs::weakly_canonical(scope_dir / name, ec);
        if (same_or_inside(from, to) || same_or_inside(to, from))
            return fail("that folder holds the skill's own folder - import it from somewhere else");
    }
    SkillInfo written = TRY(write_user_skill(data, project, scope, name, *parsed.description, parsed.instructions));
    if (!folder) return written;
    const fs::path target = scope_dir / name;
    TRY(copy_skill_folder(*folder, target));
    TRY(files::write_file_atomically(target / "SKILL.md",
                                     format_skill_md(name, text::trim(*parsed.description), parsed.instructions)));
    auto loaded = load_skill_folder(target, scope);
    if (!loaded) return fail("the skill was imported but could not be read back");
    loaded->instructions.clear();
    return std::move(*loaded);
}

}  // namespace

std::string skill_download_address(std::string_view link, const SkillHosts& hosts) {
    const std::string web = hosts.github_web + "/";
    if (!link.starts_with(web)) return std::string(link);
    const std::string_view rest = link.substr(web.size());
    const std::size_t blob = rest.find("/blob/");
    if (blob == std::string_view::npos) return std::string(link);
    return hosts.github_raw + "/" + std::string(rest.substr(0, blob)) + "/" + std::string(rest.substr(blob + 6));
}

Result<SkillInfo> skills_import(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                                std::string_view raw, const SkillHosts& hosts) {
    const std::string_view source = text::trim(raw);
    if (is_link(source)) return import_link(data, project, scope, source, hosts);
    return import_path(data, project, scope, source);
}

}  // namespace brind::knowledge
