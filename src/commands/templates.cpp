#include "commands/templates.hpp"

#include "commands/folders.hpp"
#include "commands/project_names.hpp"
#include "commands/projects.hpp"
#include "commands/template_sites/site_data.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>

#include <sys/stat.h>

namespace brind::commands {
namespace fs = std::filesystem;

namespace {

bool has_entry(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The operating system's text of a failed write: the innermost message of the chain, with
// the whole chain kept beneath it for the logs.
Error os_text_of(Error e) {
    const Error* inner = &e;
    while (inner->cause()) inner = inner->cause();
    std::string text = inner->message();
    return Error(std::move(text), std::move(e));
}

}  // namespace

std::span<const ProjectTemplate> project_templates() {
    static const std::array<ProjectTemplate, 6> table = {{
        {"landing", "Landing page", "A bold product page: hero, features and pricing", "landing-page",
         detail::k_site_landing},
        {"store", "Store", "A warm online shop with products and collections", "store", detail::k_site_store},
        {"portfolio", "Portfolio", "A designer's showcase: work, about and contact", "portfolio",
         detail::k_site_portfolio},
        {"restaurant", "Restaurant", "A wood-fired kitchen with a menu and bookings", "restaurant",
         detail::k_site_restaurant},
        {"agency", "Agency", "A bold studio site: services and case studies", "agency", detail::k_site_agency},
        {"dashboard", "Dashboard", "A customer dashboard with charts and a table", "dashboard",
         detail::k_site_dashboard},
    }};
    return table;
}

const ProjectTemplate* find_template(std::string_view id) {
    for (const auto& t : project_templates()) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

nlohmann::ordered_json template_list_json() {
    auto out = nlohmann::ordered_json::array();
    for (const auto& t : project_templates()) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["id"] = t.id;
        row["name"] = t.title;
        row["note"] = t.blurb;
        row["html"] = t.html;
        out.push_back(std::move(row));
    }
    return out;
}

std::string free_folder_name(const fs::path& home, std::string_view preferred) {
    std::string name(preferred);
    for (unsigned long long n = 2; has_entry(home / name); ++n) name = std::string(preferred) + "-" + std::to_string(n);
    return name;
}

namespace {

struct MadeFolder {
    fs::path canonical;
    std::string text;  // as it goes to the page
};

Result<MadeFolder> make_project_folder(state::AppState& state, const fs::path& data_dir,
                                       std::string_view parent_text, std::string_view name_text,
                                       bool open_existing) {
    const std::string name(text::trim(name_text));
    if (auto refused = validate_folder_name(name)) return fail(std::move(*refused));
    const fs::path parent{std::string(text::trim(parent_text))};
    const fs::path home = projects_home_dir(state.settings->snapshot());

    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 && same_path_components(parent, home)) TRY(make_folders(parent));
    if (::stat(parent.c_str(), &st) != 0) return fail("parent folder does not exist");

    const fs::path target = parent / name;
    const std::string exists_text = "exists:A folder named “" + name + "” is already there.";
    if (::mkdir(target.c_str(), 0777) != 0) {
        const int err = errno;
        if (err != EEXIST) return fail(os_error_text(err));
        if (!open_existing) return fail(exists_text);
        // Reusing is for folders: a file of that name is not a project.
        if (::stat(target.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    }

    std::error_code ec;
    const fs::path canonical = fs::canonical(target, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const std::string shown = state::path_display_text(canonical);

    state.project->set(canonical);
    TRY(set_current_project(state, data_dir, shown));
    return MadeFolder{canonical, shown};
}

}  // namespace

Result<std::string> create_project_folder(state::AppState& state, const fs::path& data_dir,
                                          std::string_view parent, std::string_view name,
                                          bool open_existing) {
    return TRY(make_project_folder(state, data_dir, parent, name, open_existing)).text;
}

Result<std::string> create_project_from_template(state::AppState& state, const fs::path& data_dir,
                                                 std::string_view id) {
    const ProjectTemplate* tpl = find_template(id);
    if (!tpl) return fail("there is no template called \"" + std::string(id) + "\"");
    const fs::path home = projects_home_dir(state.settings->snapshot());
    TRY(make_folders(home));
    const std::string name = free_folder_name(home, tpl->folder);
    MadeFolder made = TRY(make_project_folder(state, data_dir, home.native(), name, false));
    if (auto written = files::write_file_atomically(made.canonical / "index.html", tpl->html); !written)
        return fail(os_text_of(std::move(written).error()));
    return std::move(made.text);
}

}  // namespace brind::commands
