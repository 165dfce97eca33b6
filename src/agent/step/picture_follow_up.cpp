#include "agent/step/picture_follow_up.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/step/tool_filters.hpp"
#include "platform/images.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_browser_tool(std::string_view name) { return name.starts_with("browser_"); }

// The tools whose results may name pictures to show.
bool names_pictures(std::string_view name) {
    return is_connector_tool_name(name) || name == "view_image" || name == "watch_video" || name == "read_document" ||
           name == "generate_image" || name == "take_screenshot" || name == "browser_screenshot" ||
           name.starts_with("desktop_") || is_browser_tool(name);
}

// Whether the result's "path" names a picture: for a connector, a document or a browser
// action other than the screenshot it names something else.
bool path_is_a_picture(std::string_view name) {
    if (is_connector_tool_name(name) || name == "read_document") return false;
    return !is_browser_tool(name) || name == "browser_screenshot";
}

const std::string* string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A string member that is not empty once trimmed.
const std::string* filled_member(const json& object, const char* key) {
    const std::string* value = string_member(object, key);
    return value && !text::trim(*value).empty() ? value : nullptr;
}

std::vector<std::string> picture_paths(std::string_view name, const json& result) {
    std::vector<std::string> paths;
    if (const auto images = result.find("images"); images != result.end() && images->is_array()) {
        for (const json& item : *images)
            if (item.is_string()) paths.push_back(item.get<std::string>());
    }
    if (path_is_a_picture(name)) {
        const std::string* path = string_member(result, "path");
        if (path && std::ranges::find(paths, *path) == paths.end()) paths.push_back(*path);
    }
    if (paths.size() > k_max_follow_up_pictures) paths.resize(k_max_follow_up_pictures);
    return paths;
}


std::vector<fs::path> canonical_roots(const PictureRoots& roots) {
    std::vector<fs::path> out;
    for (const fs::path& folder : roots.folders) {
        std::error_code ec;
        fs::path resolved = fs::canonical(folder, ec);
        if (!ec) out.push_back(std::move(resolved));
    }
    return out;
}

// The named file with every link resolved, when it lies inside one of the roots.
std::optional<fs::path> contained_path(std::string_view given, const PictureRoots& roots,
                                       const std::vector<fs::path>& canonical) {
    if (given.empty()) return std::nullopt;
    fs::path path(given);
    if (path.is_relative()) {
        if (!roots.working_folder) return std::nullopt;
        path = *roots.working_folder / path;
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    const bool inside =
        std::ranges::any_of(canonical, [&](const fs::path& root) { return state::path_lies_inside(resolved, root); });
    if (!inside) return std::nullopt;
    return resolved;
}

// The picture as a data URL, or nothing when it is not one, lies outside the roots or cannot
// be read. A generated image is re-encoded; any other goes as it is, within the size cap.
std::optional<std::string> picture_data_url(std::string_view name, std::string_view given, const PictureRoots& roots,
                                            const std::vector<fs::path>& canonical) {
    const std::optional<fs::path> path = contained_path(given, roots, canonical);
    if (!path) return std::nullopt;
    if (name == "generate_image") {
        Result<std::string> url = images::image_to_jpeg_data_url(*path);
        return url ? std::optional(std::move(*url)) : std::nullopt;
    }
    Result<images::Picture> picture = images::read_picture(*path, k_max_follow_up_picture_bytes);
    if (!picture) return std::nullopt;
    return images::data_url(picture->media_type, picture->bytes);
}

std::string follow_up_text(const json& result, const std::string& caption, const std::string& first_path) {
    std::string text;
    if (const std::string* note = string_member(result, "attachNote"))
        text = *note;
    else
        text = "The screenshot you just captured is attached as an image (" + caption +
               "). Look at the image itself to judge the result.";
    if (const std::string* warning = filled_member(result, "warning")) text = "[WARNING]: " + *warning + "\n\n" + text;
    if (const std::string* tips = filled_member(result, "appTips")) text += "\n\n[APP TIPS]: " + *tips;
    text += " (Saved at: " + first_path + ".)";
    return text;
}

}  // namespace

bool wants_picture_follow_up(AgentMode mode, std::string_view tool_name, bool screen_control) {
    if (tool_name == "view_image" || tool_name == "read_document" || tool_name == "watch_video" ||
        tool_name == "generate_image" || is_connector_tool_name(tool_name))
        return true;
    if (tool_name == "take_screenshot" || tool_name.starts_with("desktop_")) return screen_control;
    return mode != AgentMode::fast;
}

PictureRoots picture_roots_for(const std::optional<fs::path>& working_folder, const std::optional<fs::path>& data_dir) {
    PictureRoots roots;
    if (working_folder) roots.folders.push_back(*working_folder);
    if (data_dir) roots.folders.push_back(*data_dir);
    std::error_code ec;
    if (fs::path temp = fs::temp_directory_path(ec); !ec) roots.folders.push_back(std::move(temp));
    roots.working_folder = working_folder;
    return roots;
}

std::optional<llm::ChatMessage> picture_follow_up_message(std::string_view tool_name, const tools::ToolOutcome& outcome,
                                                          const PictureRoots& roots) {
    const std::string_view name = text::trim(tool_name);
    if (text::char_count(name) < 5 || !outcome.ok || !names_pictures(name)) return std::nullopt;
    // A tool's output is outside input: read it as strictly as any other.
    const Result<json> parsed = brind::json::parse_strict(outcome.content);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& result = *parsed;

    const std::vector<std::string> paths = picture_paths(name, result);
    const std::string* captured = string_member(result, "captured");
    const std::string caption = captured ? *captured : paths.empty() ? "the result" : paths.front();

    const std::vector<fs::path> canonical = canonical_roots(roots);
    std::vector<std::string> urls;
    for (const std::string& path : paths)
        if (std::optional<std::string> url = picture_data_url(name, path, roots, canonical)) urls.push_back(std::move(*url));
    if (urls.empty()) return std::nullopt;

    llm::ChatMessage message;
    message.role = "user";
    message.content = follow_up_text(result, caption, paths.front());
    message.images = std::move(urls);
    return message;
}

}  // namespace brind::agent
