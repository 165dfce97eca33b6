#include "agent/step/question_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "docs/attachments.hpp"
#include "llm/name_scrub.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Upstream names never reach a question; no session may exempt them here.
std::string scrubbed(std::string_view text) { return llm::scrub_vendor_names(text, {}); }

// The trimmed, scrubbed text of a member that holds a non-empty string.
OptText filled_text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return scrubbed(trimmed);
}

bool is_true(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string_view> picture_media_type(const fs::path& path) {
    const std::string extension = text::ascii_lower(path.extension().string());
    if (extension == ".png") return "image/png";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    return std::nullopt;
}


// The bytes of the checked picture, read from a descriptor that is proven to be the file
// that was checked: a name swapped for a link in between is not followed, and a name swapped
// for another file is refused.
std::optional<std::string> read_checked_picture(const fs::path& resolved, const AskParseOptions& options) {
    struct stat checked{};
    if (::lstat(resolved.c_str(), &checked) != 0 || !S_ISREG(checked.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(checked.st_size) > k_max_preview_image_bytes) return std::nullopt;
    if (options.before_image_open) options.before_image_open(resolved);

    // A name swapped for a pipe must not hold the turn up in open().
    auto file = files::open_regular_file(resolved, {.follow_links = false});
    if (!file) return std::nullopt;
    if (file->info.st_dev != checked.st_dev || file->info.st_ino != checked.st_ino) return std::nullopt;

    // Up to one byte more than the cap is read, so a file that grew since is seen and refused.
    std::string bytes;
    bytes.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(file->info.st_size), k_max_preview_image_bytes) +
                  1);
    if (!files::read_to_end(file->fd.get(), bytes, k_max_preview_image_bytes + 1)) return std::nullopt;
    if (bytes.size() > k_max_preview_image_bytes) return std::nullopt;
    return bytes;
}

std::optional<AskPreview> image_preview(const json& value, const std::optional<fs::path>& project_folder,
                                        const AskParseOptions& options) {
    if (!project_folder || !value.is_string()) return std::nullopt;
    const std::string_view given = text::trim(value.get_ref<const std::string&>());
    const fs::path path = given.starts_with('/') ? fs::path(given) : *project_folder / fs::path(given);

    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    const fs::path folder = fs::canonical(*project_folder, ec);
    if (ec || !state::path_lies_inside(resolved, folder)) return std::nullopt;

    const std::optional<std::string_view> media_type = picture_media_type(resolved);
    if (!media_type) return std::nullopt;
    const std::optional<std::string> bytes = read_checked_picture(resolved, options);
    if (!bytes) return std::nullopt;

    std::string src = "data:";
    src += *media_type;
    src += ";base64,";
    src += docs::encode_base64(*bytes);
    return AskPreviewImage{std::move(src)};
}

bool is_colour_text(std::string_view colour) {
    if (!colour.starts_with('#')) return false;
    if (colour.size() != 4 && colour.size() != 5 && colour.size() != 7 && colour.size() != 9) return false;
    return std::all_of(colour.begin() + 1, colour.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::optional<AskPreview> colours_preview(const json& value) {
    if (!value.is_array()) return std::nullopt;
    AskPreviewColors preview;
    for (const json& element : value) {
        if (preview.colors.size() == k_max_preview_colors) break;
        if (!element.is_string()) continue;
        const std::string_view colour = text::trim(element.get_ref<const std::string&>());
        if (is_colour_text(colour)) preview.colors.emplace_back(colour);
    }
    if (preview.colors.empty()) return std::nullopt;
    return preview;
}

std::optional<AskPreview> code_preview(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    const std::string code = scrubbed(trimmed);

    std::string kept;
    std::size_t lines = 0;
    for (std::string_view line : text::split(code, "\n")) {
        if (lines == k_max_preview_code_lines) break;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (lines++ > 0) kept += '\n';
        kept += line;
    }
    return AskPreviewCode{std::string(text::take_chars(kept, k_max_preview_code_chars))};
}

// The keys are tried in this order; one that gives nothing passes on to the next.
std::optional<AskPreview> option_preview(const json& preview, const std::optional<fs::path>& project_folder,
                                         const AskParseOptions& options) {
    if (const auto it = preview.find("image"); it != preview.end())
        if (auto image = image_preview(*it, project_folder, options)) return image;
    if (const auto it = preview.find("colors"); it != preview.end())
        if (auto colours = colours_preview(*it)) return colours;
    if (const auto it = preview.find("code"); it != preview.end())
        if (auto code = code_preview(*it)) return code;
    return std::nullopt;
}

}  // namespace

std::optional<AskOption> parse_ask_option(const json& value, const std::optional<fs::path>& project_folder,
                                          const AskParseOptions& options) {
    if (!value.is_object()) return std::nullopt;
    OptText label = filled_text(value, "label");
    if (!label) return std::nullopt;
    AskOption option;
    option.label = std::move(*label);
    option.description = filled_text(value, "description");
    option.recommended = is_true(value, "recommended");
    if (const auto it = value.find("preview"); it != value.end() && it->is_object())
        option.preview = option_preview(*it, project_folder, options);
    return option;
}

std::vector<AskQuestion> parse_ask_questions(const json& questions, const std::optional<fs::path>& project_folder,
                                             const AskParseOptions& options) {
    std::vector<AskQuestion> out;
    if (!questions.is_array()) return out;
    for (const json& element : questions) {
        if (out.size() == k_max_ask_questions) break;
        if (!element.is_object()) continue;
        OptText question = filled_text(element, "question");
        if (!question) continue;
        AskQuestion record;
        record.question = std::move(*question);
        record.header = filled_text(element, "header");
        record.why = filled_text(element, "why");
        if (const auto it = element.find("options"); it != element.end() && it->is_array())
            for (const json& option : *it)
                if (auto parsed = parse_ask_option(option, project_folder, options))
                    record.options.push_back(std::move(*parsed));
        record.multi_select = is_true(element, "multiSelect");
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace brind::agent
