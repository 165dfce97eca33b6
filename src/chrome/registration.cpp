#include "chrome/registration.hpp"

#include "chrome/extension_ids.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace brind::chrome {

namespace {

Result<std::filesystem::path> executable_path() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return std::filesystem::path(appimage);
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return self;
}

Result<std::filesystem::path> home_path() {
    const char* home = std::getenv("HOME");
    if (!home) return fail("the environment variable HOME is not set");
    if (!text::is_valid_utf8(home)) return fail("the environment variable HOME is not valid UTF-8");
    return std::filesystem::path(home);
}

Result<void> write_manifest_in(const std::filesystem::path& folder, const std::string& manifest) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(ec.message()).context("create " + files::path_text(folder)));
    return write_if_changed(folder / (std::string(k_host_name) + ".json"), manifest);
}

}  // namespace

Result<std::string> register_chrome_native_host(std::optional<std::string> extra_id,
                                                const std::vector<std::string>& built_in_ids) {
    // The ids the user registered earlier stay allowed: the registration at every start
    // rewrites the manifests with them.
    const std::filesystem::path data = state::resolve_app_data_dir();
    std::vector<std::string> ids = allowed_extension_ids(data, built_in_ids);
    if (extra_id) {
        const std::string id(text::trim(*extra_id));
        const bool built_in = std::ranges::find(built_in_ids, id) != built_in_ids.end();
        if (id.size() != 32 || (!built_in && !is_extension_id(id))) return fail(id + " is not a Chrome extension id");
        if (!built_in) {
            if (auto kept = remember_extension_id(data, id); !kept)
                return fail(kept.error().context("keep the extension id " + id));
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
        }
    }
    const std::filesystem::path program = TRY(executable_path());
    const std::string program_text = files::path_text(program);
    if (program_text.find("/AppTranslocation/") != std::string::npos)
        return fail("this copy runs from a temporary place; move it to Applications first");
    if (!text::is_valid_utf8(program.native()))
        return fail("the program's path " + program_text + " is not valid UTF-8, so no browser could start it");

    nlohmann::json origins = nlohmann::json::array();
    for (const auto& id : ids) origins.push_back(extension_origin(id));
    const std::string manifest = nlohmann::json{{"allowed_origins", std::move(origins)},
                                                {"description", "BRINDLEMARSH computer use in Chrome"},
                                                {"name", k_host_name},
                                                {"path", program.native()},
                                                {"type", "stdio"}}
                                     .dump(2);

    const std::filesystem::path home = TRY(home_path());
    const std::filesystem::path main_folder = home / k_browser_config_folders[0] / "NativeMessagingHosts";
    const auto folders = find_browser_host_folders();
    std::filesystem::path main_file = main_folder / (std::string(k_host_name) + ".json");
    if (folders.empty() || std::ranges::find(folders, main_folder) != folders.end()) {
        TRY(write_manifest_in(main_folder, manifest));
    } else {
        main_file = folders.front() / (std::string(k_host_name) + ".json");
    }
    for (const auto& folder : folders) {
        if (folder == main_folder) continue;
        TRY(write_manifest_in(folder, manifest));
    }
    return files::path_text(main_file);
}

Result<std::string> register_chrome_native_host(std::optional<std::string> extra_id) {
    return register_chrome_native_host(std::move(extra_id), built_in_extension_ids());
}

std::vector<std::filesystem::path> find_browser_host_folders() {
    std::vector<std::filesystem::path> out;
    const char* home = std::getenv("HOME");
    if (!home) return out;
    for (auto folder : k_browser_config_folders) {
        const std::filesystem::path config = std::filesystem::path(home) / folder;
        std::error_code ec;
        if (std::filesystem::is_directory(config, ec)) out.push_back(config / "NativeMessagingHosts");
    }
    return out;
}

Result<void> write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
    if (auto current = files::read_file(path); current && *current == bytes) return {};
    return files::write_file_atomically(path, bytes);
}

void register_chrome_host_at_startup() {
    if (find_browser_host_folders().empty()) return;
    if (auto registered = register_chrome_native_host(std::nullopt); !registered)
        std::fprintf(stderr, "chrome: the host registration failed: %s\n", registered.error().long_form().c_str());
}

}  // namespace brind::chrome
