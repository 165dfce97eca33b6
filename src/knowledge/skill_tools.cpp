#include "knowledge/skill_tools.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "knowledge/stores.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uintmax_t k_user_file_bytes = 200'000;

std::string string_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string skill_name_arg(const json& args) {
    const std::string raw = string_arg(args, "name");
    std::string_view name = text::trim(raw);
    while (name.starts_with('/')) name.remove_prefix(1);
    return std::string(name);
}

std::string normalised_file(std::string_view raw) {
    std::string file(text::trim(raw));
    std::ranges::replace(file, '\\', '/');
    std::string_view f = file;
    while (f.starts_with("./")) f.remove_prefix(2);
    return std::string(f);
}

const Catalogue& catalogue_of(const SkillToolServices& services) {
    return services.catalogue ? *services.catalogue : builtin_catalogue();
}


Error no_such_file(std::string_view file, const std::vector<std::string>& files) {
    return Error("the skill has no file " + quoted_text(file) + " - its files: " + text::join(files, ", "));
}

std::optional<std::string> read_with_digest(const fs::path& path, std::string_view digest) {
    auto bytes = files::read_file(path);
    if (!bytes || sha256_hex(*bytes) != digest) return std::nullopt;
    return std::move(*bytes);
}

Result<void> write_with_folders(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error("create " + files::path_text(path.parent_path()), ec.value()).long_form());
    if (auto written = files::write_file_atomically(path, bytes); !written) return fail(written.error().long_form());
    return {};
}

// A kit file's place below the folder a run works in ("<base>/video/<path>"). Every step
// below `base` is opened without following a link, so a project whose "video" (or any folder
// under it) links elsewhere cannot have the file read from or written to outside it.
class ContainedFile {
public:
    ContainedFile(fs::path base, fs::path relative) : base_(std::move(base)), relative_(std::move(relative)) {}

    fs::path shown() const { return base_ / relative_; }

    // The file's bytes when it is a plain file (no link) with the expected digest.
    std::optional<std::string> read_verified(std::string_view digest) const {
        auto folder = open_folder(false);
        if (!folder) return std::nullopt;
        auto opened = files::open_regular_file(in_folder(*folder), {.follow_links = false});
        std::string bytes;
        if (!opened || !files::read_to_end(opened->fd.get(), bytes) || sha256_hex(bytes) != digest) return std::nullopt;
        return bytes;
    }

    // Writes the whole file through a temporary one that replaces it, creating the folders.
    Result<void> write(std::string_view bytes) const {
        auto folder = TRY(open_folder(true));
        // The error names the descriptor's path; the user knows the file by its own.
        if (!files::write_file_atomically(in_folder(folder), bytes)) return fail("could not save " + files::path_text(shown()));
        return {};
    }

private:
    // The file's name inside the opened folder, reached through the descriptor itself.
    fs::path in_folder(const process::UniqueFd& folder) const {
        return fs::path("/proc/self/fd") / std::to_string(folder.get()) / relative_.filename();
    }

    Result<process::UniqueFd> open_folder(bool create) const {
        std::error_code ec;
        if (create) fs::create_directories(base_, ec);  // the project or home folder itself, as named
        process::UniqueFd folder(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return fail(os_error("open " + files::path_text(base_), errno).long_form());
        fs::path walked = base_;
        for (const auto& part : relative_.parent_path()) {
            walked /= part;
            const std::string name = part.string();
            if (name.empty() || name == "." || name == "..")
                return fail(files::path_text(walked) + " is not a folder the kit's files may go into");
            if (create && ::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(os_error("create " + files::path_text(walked), errno).long_form());
            process::UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!next) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return fail(files::path_text(walked) + " is a link or not a folder, so the kit's file was not saved through it");
                return fail(os_error("open " + files::path_text(walked), errno).long_form());
            }
            folder = std::move(next);
        }
        return folder;
    }

    fs::path base_, relative_;
};

// The kit's copy of a media file installed with the program, checked like a download.
std::optional<std::string> shipped_media_file(const KitMediaRow& row, const SkillToolServices& services) {
    for (const auto& folder : services.shipped_media)
        if (auto bytes = read_with_digest(folder / std::string(row.skill) / std::string(row.path), row.sha256)) return bytes;
    return std::nullopt;
}

Result<json> fetch_kit_media(const KitMediaRow& row, const ProjectFolder& project, const SkillToolServices& services,
                             const runtime::CancelToken& stop) {
    const std::string path(row.path);
    std::optional<ContainedFile> destination;
    if (project && !project->empty()) destination.emplace(*project, fs::path("video") / path);
    else if (services.home) destination.emplace(*services.home, fs::path("brindlemarsh-video") / path);
    else return fail("no folder to save " + path + " into - open a project first");
    const std::string shown = files::path_text(destination->shown());
    auto answer = [&] {
        return json{{"name", std::string(row.skill)},
                    {"file", path},
                    {"saved", shown},
                    {"note", "Not a text file: it was saved at this path. Use the path directly (e.g. --music " + shown + ")."}};
    };
    if (destination->read_verified(row.sha256)) return answer();
    std::optional<std::string> bytes;
    std::optional<fs::path> cache;
    if (services.data && !services.data->empty()) {
        cache = *services.data / "kit-media" / std::string(row.skill) / path;
        bytes = read_with_digest(*cache, row.sha256);
    }
    if (!bytes && services.kit_endpoint.empty()) {
        // No server to fetch from: the copy that came with the program, or nothing.
        bytes = shipped_media_file(row, services);
        if (!bytes)
            return fail(path + " is not among the kit's media files installed with the program, and this build names "
                               "no server to fetch it from; make the brief with --music none, or pick another file");
    }
    if (!bytes) {
        const std::string download_failed = "could not download " + path + " - check the internet connection";
        std::string base = services.kit_endpoint;
        while (base.ends_with('/')) base.pop_back();
        const std::string address = base + "/" + std::string(row.skill) + "/" + path;
        auto body = services.download ? services.download(address)
                                      : download_kit_file(address, stop, services.download_limits);
        if (!body) return fail(download_failed);
        if (sha256_hex(*body) != row.sha256)
            return fail("the downloaded " + path + " is not the kit's file (its hash differs), so it was not saved");
        if (cache) (void)write_with_folders(*cache, *body);
        bytes = std::move(*body);
    }
    TRY(destination->write(*bytes));
    return answer();
}

Result<json> open_builtin_file(const SkillInfo& skill, const std::string& file, const std::string& as_written,
                               const ProjectFolder& project, const SkillToolServices& services,
                               const runtime::CancelToken& stop) {
    const Catalogue& catalogue = catalogue_of(services);
    for (const auto& row : catalogue.media)
        if (row.skill == skill.name && row.path == file) return fetch_kit_media(row, project, services, stop);
    std::optional<std::string> text;
    for (const auto& row : catalogue.files)
        if (!text && row.skill == skill.name && row.path == file) text = std::string(row.content);
    for (const auto& row : catalogue.blocks)
        if (!text && row.skill == skill.name && row.path == file) text = std::string(row.content);
    const bool motion = skill.name == k_motion_skill;
    if (!text && motion && services.motion.own_block_page) text = services.motion.own_block_page(services.data, file);
    if (!text) return fail(no_such_file(file, skill.files));
    if (motion && file == "blocks/INDEX.md" && services.motion.own_blocks_section)
        *text += services.motion.own_blocks_section(services.data);
    return json{{"name", skill.name}, {"file", as_written}, {"text", std::move(*text)}};
}

Result<json> open_user_file(const SkillInfo& skill, const std::string& file, const std::string& as_written) {
    std::error_code ec;
    const fs::path folder = fs::canonical(fs::path(*skill.path), ec);
    if (ec) return fail(os_error("open " + *skill.path, ec.value()).long_form());
    const fs::path target = fs::canonical(folder / file, ec);
    if (ec) return fail(no_such_file(file, skill.files));
    const fs::path inside = target.lexically_relative(folder);
    const bool escapes = inside.empty() || *inside.begin() == "..";
    if (escapes || !fs::is_regular_file(target, ec)) return fail(quoted_text(file) + " is not one of the skill's files");
    if (fs::file_size(target, ec) > k_user_file_bytes)
        return fail(quoted_text(file) + " is too large to open here; read it with read_file");
    auto bytes = files::read_file(target);
    if (!bytes) return fail(bytes.error().long_form());
    if (!text::is_valid_utf8(*bytes)) return fail(quoted_text(file) + " is not a text file");
    return json{{"name", skill.name}, {"file", as_written}, {"text", std::move(*bytes)}};
}

json opened_skill(const SkillInfo& skill) {
    json out{{"name", skill.name}, {"description", skill.description}, {"instructions", skill.instructions}};
    if (skill.path) {
        json listed = json::array();
        for (const auto& f : skill.files) listed.push_back(files::path_text(fs::path(*skill.path) / f));
        out["files"] = std::move(listed);
        return out;
    }
    out["files"] = skill.files;
    if (!skill.files.empty())
        out["open_files"] = "Open one of these files with use_skill and file, e.g. {\"name\": \"" + skill.name +
                            "\", \"file\": \"references/<file>.md\"}.";
    return out;
}

Result<json> motion_kit_call(const json& args, const ProjectFolder& project, const SkillToolServices& services,
                             bool& answered) {
    answered = true;
    const MotionKit& kit = services.motion;
    if (args.is_object())
        if (auto it = args.find("find"); it != args.end() && it->is_string()) {
            if (!kit.find) return fail(std::string(k_no_motion_kit));
            return kit.find(services.data, it->get_ref<const std::string&>());
        }
    if (const std::string folder(text::trim(string_arg(args, "save_block"))); !folder.empty()) {
        if (!kit.save_block) return fail(std::string(k_no_motion_kit));
        if (!project || project->empty()) return fail("save_block needs an open project");
        return kit.save_block(services.data, *project, folder);
    }
    if (const std::string name(text::trim(string_arg(args, "remove_block"))); !name.empty()) {
        if (!kit.remove_block) return fail(std::string(k_no_motion_kit));
        return kit.remove_block(services.data, name);
    }
    answered = false;
    return json();
}

Result<json> use_skill(const json& args, const ProjectFolder& project, const SkillToolServices& services,
                       const runtime::CancelToken& stop) {
    const std::string name = skill_name_arg(args);
    auto skill = find_skill_entry(services.data, project, name);
    if (!skill) {
        std::vector<std::string> names;
        for (const auto& s : list_skill_entries(services.data, project))
            if (s.enabled) names.push_back(s.name);
        return fail("no skill named " + quoted_text(name) + " - available: " + text::join(names, ", "));
    }
    if (!skill->enabled) return fail("the skill " + quoted_text(name) + " is switched off");
    if (skill->name == k_motion_skill && !skill->path) {
        bool answered = false;
        auto kit = motion_kit_call(args, project, services, answered);
        if (answered) return kit;
    }
    const std::string as_written(text::trim(string_arg(args, "file")));
    const std::string file = normalised_file(as_written);
    if (file.empty()) return opened_skill(*skill);
    if (skill->path) return open_user_file(*skill, file, as_written);
    return open_builtin_file(*skill, file, as_written, project, services, stop);
}

Result<json> save_skill(const json& args, const ProjectFolder& project, const SkillToolServices& services) {
    const bool in_project = string_arg(args, "scope") == k_scope_project && project && !project->empty();
    const std::string_view scope = in_project ? k_scope_project : k_scope_personal;
    const std::string name = text::slugify_name(string_arg(args, "name"));
    for (const auto& row : catalogue_of(services).skills)
        if (row.name == name) return fail(quoted_text(name) + " is a built-in skill - save yours under another name");
    SkillInfo written = TRY(write_user_skill(services.data, project, scope, name, string_arg(args, "description"),
                                             string_arg(args, "instructions")));
    return json{{"saved", true}, {"name", written.name}, {"scope", written.scope}};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

Result<std::string> download_kit_file(const std::string& address, const runtime::CancelToken& stop,
                                      const KitDownloadLimits& limits) {
    http::Request request;
    request.url = address;
    request.headers = {{"User-Agent", "BRINDLEMARSH"}};
    request.total_timeout = limits.total;
    long status = 0;
    bool over_cap = false;
    std::string body;
    auto on_head = [&](const http::Response& head) {
        status = head.status;
        return status < 400 || status > 599;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (chunk.size() > limits.cap - body.size()) {
            over_cap = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    TRY(http::stream(request, on_head, on_chunk, http::Cancel(stop.get())));
    if (status >= 400 && status <= 599) return fail("the kit server answered " + std::to_string(status));
    if (over_cap) return fail("the file is over " + std::to_string(limits.cap) + " bytes");
    return body;
}

Result<json> run_skill_block_tools(std::string_view tool, const json& args, const ProjectFolder& project,
                                   const SkillToolServices& services, const runtime::CancelToken& stop) {
    if (tool == "use_skill") return use_skill(args, project, services, stop);
    if (tool == "save_skill") return save_skill(args, project, services);
    return fail("unknown skill tool " + std::string(tool));
}

}  // namespace brind::knowledge
