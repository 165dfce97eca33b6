#include "mcp/connector_call.hpp"

#include "mcp/client_session.hpp"
#include "mcp/connector_tools.hpp"
#include "mcp/tool_names.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace brind::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_images_folder = "connector-images";
constexpr std::array<std::string_view, 4> k_picture_kinds{"png", "jpg", "gif", "webp"};
// Connectors whose tools may work for minutes (a decompiler, a browser, a game editor).
constexpr std::array<std::string_view, 3> k_long_running_catalogs{"roblox-studio", "browse", "rea"};

std::atomic<std::uint64_t>& picture_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// The picture's kind by its first bytes; nothing for anything we do not show.
std::optional<std::string_view> picture_kind(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG")) return "png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (bytes.starts_with("GIF8")) return "gif";
    if (bytes.size() >= 13 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{ms}-{n}.{kind}", the names the call gives its pictures.
bool is_our_picture_name(std::string_view name) {
    const auto dash = name.find('-');
    const auto dot = name.rfind('.');
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return false;
    const std::string_view kind = name.substr(dot + 1);
    return all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1, dot - dash - 1)) &&
           std::find(k_picture_kinds.begin(), k_picture_kinds.end(), kind) != k_picture_kinds.end();
}

// A folder of our own: made 0700, or already there as a real folder (not a link).
bool own_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

// Without a data folder: one folder per process, made with mkdtemp.
std::optional<fs::path> private_temp_images_dir() {
    static std::mutex mutex;
    static std::optional<fs::path> made;
    std::lock_guard lock(mutex);
    if (made) return made;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::path base = runtime && *runtime && fs::path(runtime).is_absolute() ? fs::path(runtime)
                                                                              : fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string pattern = (base / "brindlemarsh-connector-images-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mkdtemp makes it 0700
    made = fs::path(pattern);
    return made;
}

// Saves the picture and prunes the folder; its path, or nothing when it could not be saved.
std::optional<std::string> save_picture(const fs::path& dir, std::string_view bytes, std::string_view kind) {
    const std::string name = std::to_string(runtime::clock().wall_ms()) + "-" +
                             std::to_string(picture_counter().fetch_add(1)) + "." + std::string(kind);
    const fs::path path = dir / name;
    if (!files::write_file_atomically(path, bytes)) return std::nullopt;
    prune_connector_images(dir);
    return path.string();
}

const std::string* string_at(const nlohmann::json& value, const char* pointer) {
    const nlohmann::json::json_pointer p(pointer);
    if (!value.contains(p)) return nullptr;
    const auto& found = value.at(p);
    return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

void add_image(ToolResultText& out, const nlohmann::json& element, const std::optional<fs::path>& dir) {
    const std::string* data = string_at(element, "/data");
    const std::string bytes = base64::decode_lenient(data ? *data : std::string());
    const auto kind = picture_kind(bytes);
    std::optional<std::string> saved;
    if (kind && dir) saved = save_picture(*dir, bytes, *kind);
    if (!saved) {
        out.text += k_unreadable_image;
        return;
    }
    out.text += "\n[an image, saved at " + *saved + "]";
    out.images.push_back(std::move(*saved));
}

void add_resource(ToolResultText& out, const nlohmann::json& element) {
    const std::string* uri = string_at(element, "/resource/uri");
    if (!uri) uri = string_at(element, "/uri");
    out.text += "\n[resource " + (uri ? *uri : std::string()) + "]";
    if (const std::string* text = string_at(element, "/resource/text")) out.text += "\n" + *text;
}

bool has_image_element(const nlohmann::json& result) {
    if (!result.is_object()) return false;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return false;
    return std::any_of(content->begin(), content->end(), [](const nlohmann::json& element) {
        const std::string* type = element.is_object() ? string_at(element, "/type") : nullptr;
        return type && *type == "image";
    });
}

// The connector a running tool belongs to, as stored.
std::optional<Connector> stored_connector(const DataDir& data_dir, std::string_view id) {
    for (auto& c : load_connectors(data_dir))
        if (c.id == id) return std::move(c);
    return std::nullopt;
}

// The connector id and tool part of a model-facing name, read from the name itself (for a
// tool no running server lists any more).
std::pair<std::string_view, std::string_view> split_tool_name(std::string_view name) {
    if (name.starts_with(k_tool_name_prefix)) name.remove_prefix(k_tool_name_prefix.size());
    const auto sep = name.find("__");
    if (sep == std::string_view::npos) return {name, {}};
    return {name.substr(0, sep), name.substr(sep + 2)};
}

}  // namespace

ToolResultText tool_result_text(const nlohmann::json& result, const std::optional<fs::path>& picture_dir) {
    ToolResultText out;
    if (result.is_object())
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const auto& element : *content) {
                const std::string* type = element.is_object() ? string_at(element, "/type") : nullptr;
                if (!type) continue;
                if (*type == "text") {
                    if (!out.text.empty()) out.text += '\n';
                    if (const std::string* text = string_at(element, "/text")) out.text += *text;
                } else if (*type == "image") {
                    add_image(out, element, picture_dir);
                } else if (*type == "resource" || *type == "resource_link") {
                    add_resource(out, element);
                }
            }
        }
    if (out.text.empty() && result.is_object())
        if (auto structured = result.find("structuredContent"); structured != result.end())
            out.text = structured->dump();
    if (out.text.size() > k_tool_result_max_bytes) {
        out.text.resize(text::cut_bytes(out.text, k_tool_result_max_bytes).size());
        out.truncated = true;
    }
    return out;
}

Result<nlohmann::json> call_connector_tool(const DataDir& data_dir, std::string_view name,
                                           const nlohmann::json& arguments) {
    auto found = find_live_mcp_tool(name);
    if (!found) return fail(std::string(k_tool_not_connected));
    std::shared_ptr<McpClient> client;
    {
        std::lock_guard lock(found->server->mutex);
        client = found->server->client;
    }
    if (!client) return fail(std::string(k_server_has_no_client));

    const nlohmann::json params{{"name", found->entry.server_name},
                                {"arguments", arguments.is_object() ? arguments : nlohmann::json::object()}};
    const auto connector = stored_connector(data_dir, found->server->connector_id);
    const bool long_running =
        connector && std::find(k_long_running_catalogs.begin(), k_long_running_catalogs.end(), connector->catalog) !=
                         k_long_running_catalogs.end();
    auto answer = send_mcp_request(*client, "tools/call", params, long_running ? k_long_tool_call_wait : k_tool_call_wait);
    if (!answer) return fail(answer.error().error());

    // The folder is made only for an answer that brings a picture.
    ToolResultText made =
        tool_result_text(*answer, has_image_element(*answer) ? connector_images_dir(data_dir) : std::nullopt);
    if (answer->is_object() && answer->value("isError", nlohmann::json()) == nlohmann::json(true))
        return fail(made.text.empty() ? std::string(k_connector_reported_error) : std::move(made.text));

    nlohmann::json out{{"ok", true}, {"result", std::move(made.text)}, {"truncated", made.truncated}};
    if (!made.images.empty()) {
        out["images"] = std::move(made.images);
        out["attachNote"] = k_attach_note;
    }
    return out;
}

ConnectorToolTarget find_connector_for_tool(const DataDir& data_dir, std::string_view name) {
    auto [id_part, tool_part] = split_tool_name(name);
    auto found = find_live_mcp_tool(name);
    const std::string id = found ? found->server->connector_id : std::string(id_part);
    const auto connector = stored_connector(data_dir, id);
    return {connector ? connector->name : id, found ? found->entry.server_name : std::string(tool_part)};
}

std::size_t count_result_errors(const nlohmann::json& results) {
    std::size_t n = 0;
    if (!results.is_array()) return n;
    for (const auto& r : results)
        if (r.is_object())
            if (auto errors = r.find("errors"); errors != r.end() && errors->is_array()) n += errors->size();
    return n;
}

std::optional<fs::path> connector_images_dir(const DataDir& data_dir) {
    if (!data_dir) return private_temp_images_dir();
    fs::path dir = *data_dir / k_images_folder;
    if (!own_folder(dir)) return std::nullopt;
    return dir;
}

void prune_connector_images(const fs::path& dir, std::size_t keep) {
    struct Picture {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Picture> ours;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_our_picture_name(it->path().filename().string())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ours.push_back({it->path(), st.st_mtim});
    }
    if (ours.size() <= keep) return;
    std::sort(ours.begin(), ours.end(), [](const Picture& a, const Picture& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.path < b.path;
    });
    for (std::size_t i = 0; i + keep < ours.size(); ++i) ::unlink(ours[i].path.c_str());
}

}  // namespace brind::mcp
