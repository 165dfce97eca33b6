#include "media/motion_blocks.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "media/motion_kit.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A plain file by its own name, not through a link.
bool holds_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::optional<BlockMeta> parse_block_record(const std::string& text) {
    auto meta = parse_block_meta(text);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

std::optional<BlockMeta> read_block_record(const fs::path& path) {
    if (!holds_plain_file(path)) return std::nullopt;
    auto text = files::read_file(path);
    if (!text) return std::nullopt;
    return parse_block_record(*text);
}

std::string block_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

constexpr std::string_view k_run_save_block = " - run save-block.mjs on the block, then save the folder it prints";

// What the page may not load from: a block renders offline.
constexpr std::string_view k_network_patterns[] = {"src=\"http",   "src='http",   "url(http",
                                                   "url(\"http",   "url('http",   "from \"http",
                                                   "from 'http",   "href=\"http", "href='http"};

Result<void> check_block_page(std::string_view page) {
    if (page.find("window.seek") == std::string_view::npos || page.find("window.ready") == std::string_view::npos)
        return fail("block.html is not on the scene contract (window.ready, window.seek)");
    for (std::string_view pattern : k_network_patterns)
        if (page.find(pattern) != std::string_view::npos)
            return fail("block.html loads from the network (" + std::string(pattern) + "...) - a block renders offline");
    return {};
}

struct GatedBlock {
    BlockMeta meta;
    std::string page;
    std::optional<std::string> sheet;  // the contact sheet, when the folder has one
    fs::path source;
};

Result<fs::path> block_source_folder(const fs::path& project, const std::string& folder) {
    std::error_code ec;
    const fs::path source = fs::canonical(project / folder, ec);
    if (ec) return fail("no folder at " + folder + k_run_save_block.data());
    const fs::path root = fs::canonical(project, ec);
    if (ec) return fail(os_error("open " + files::path_text(project), ec.value()).long_form());
    const fs::path inside = source.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..")
        return fail("save_block takes the folder save-block.mjs wrote inside this project");
    return source;
}

// A file of the block folder: its size, and its bytes when the size is within `max_bytes`;
// nothing when there is no plain file of that name. A link is refused, never followed: the
// chat made the folder, and a link in it could carry a key's bytes into the user's library or
// a page from anywhere into every later film.
struct BlockFile {
    std::uintmax_t size = 0;
    std::string bytes;
};

Result<std::optional<BlockFile>> read_block_file(const fs::path& folder, std::string_view name,
                                                std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max()) {
    const fs::path path = folder / name;
    auto opened = files::open_regular_file(path, {.follow_links = false});
    if (!opened) {
        if (opened.error().error == ELOOP)
            return fail(std::string(name) + " is a link - a block keeps its own files" + k_run_save_block.data());
        return std::optional<BlockFile>();
    }
    BlockFile file{static_cast<std::uintmax_t>(opened->info.st_size), {}};
    if (file.size > max_bytes) return std::optional(std::move(file));
    if (auto read = files::read_to_end(opened->fd.get(), file.bytes, max_bytes); !read)
        return fail(os_error("read " + files::path_text(path), read.error()).long_form());
    return std::optional(std::move(file));
}

Result<GatedBlock> gate_block(const KitTables& kit, const fs::path& project, const std::string& folder) {
    GatedBlock block;
    block.source = TRY(block_source_folder(project, folder));
    const auto record = TRY(read_block_file(block.source, "block.json", k_block_page_bytes));
    auto meta = record ? parse_block_record(record->bytes) : std::nullopt;
    if (!meta) return fail(folder + " has no block.json from save-block.mjs" + k_run_save_block.data());
    block.meta = std::move(*meta);
    const std::string& name = block.meta.name;
    if (!text::is_valid_slug_name(name))
        return fail(block_quoted(name) + " is not a block name (lower-case letters, digits, single hyphens)" +
                    k_run_save_block.data());
    if (find_motion_video_skill_file(kit, "blocks/" + name + ".html"))
        return fail(block_quoted(name) + " is a built-in block's name - run save-block.mjs again with another --name");
    auto page = TRY(read_block_file(block.source, "block.html", k_block_page_bytes));
    if (!page) return fail(folder + " has no block.html" + k_run_save_block.data());
    if (page->size > k_block_page_bytes)
        return fail("block.html is " + std::to_string(page->size / 1000) + " KB; a block is one scene, under 400 KB");
    std::string bytes = std::move(page->bytes);
    if (digest::sha256_hex(bytes) != block.meta.sha256)
        return fail(std::string("block.html changed after the gate passed it") + k_run_save_block.data());
    block.page = TRY(check_block_html(std::move(bytes)));
    TRY(check_block_page(block.page));
    if (auto sheet = TRY(read_block_file(block.source, "sheet.png"))) block.sheet = std::move(sheet->bytes);
    return block;
}

Result<void> write_block_file(const fs::path& path, std::string_view bytes) {
    if (auto written = files::write_file_atomically(path, bytes); !written) return fail(written.error().long_form());
    return {};
}

}  // namespace

Result<BlockMeta> parse_block_meta(std::string_view text) {
    const json value = TRY(brind::json::parse_strict(text));
    auto record = TRY(brind::json::RecordReader::open(value, "BlockMeta"));
    BlockMeta meta;
    meta.name = TRY(record.required("name", brind::json::read_string));
    meta.about = TRY(record.required("about", brind::json::read_string));
    meta.width = TRY(record.required("width", brind::json::read_u32));
    meta.height = TRY(record.required("height", brind::json::read_u32));
    meta.duration = TRY(record.required("duration", brind::json::read_f64));
    meta.sha256 = TRY(record.required("sha256", brind::json::read_string));
    meta.made = TRY(record.or_default("made", brind::json::read_string, std::string()));
    return meta;
}

std::string write_block_meta(const BlockMeta& meta) {
    // Written by hand so that the duration always shows a fraction, as the kit's tool reads it.
    auto string = [](std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string out = "{\n";
    out += "  \"name\": " + string(meta.name) + ",\n";
    out += "  \"about\": " + string(meta.about) + ",\n";
    out += "  \"width\": " + std::to_string(meta.width) + ",\n";
    out += "  \"height\": " + std::to_string(meta.height) + ",\n";
    out += "  \"duration\": " + brind::json::format_float(meta.duration) + ",\n";
    out += "  \"sha256\": " + string(meta.sha256) + ",\n";
    out += "  \"made\": " + string(meta.made) + "\n}";
    return out;
}

fs::path block_file_path(const fs::path& folder, std::string_view name, std::string_view extension) {
    return folder / (std::string(name) + "." + std::string(extension));
}

Result<std::string> check_block_html(std::string bytes) {
    if (!text::is_valid_utf8(bytes))
        return fail(Error("block.html is not text", Error("stream did not contain valid UTF-8")));
    return bytes;
}

std::vector<BlockMeta> list_user_blocks(const fs::path& folder) {
    std::vector<BlockMeta> blocks;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        auto meta = read_block_record(path);
        if (!meta || !text::is_valid_slug_name(meta->name)) continue;
        if (!holds_plain_file(block_file_path(folder, meta->name, "html"))) continue;
        blocks.push_back(std::move(*meta));
    }
    std::ranges::stable_sort(blocks, {}, &BlockMeta::name);
    return blocks;
}

std::optional<fs::path> blocks_folder_of(const DataFolder& data) {
    if (!data || data->empty()) return std::nullopt;
    return *data / std::string(k_blocks_folder);
}

std::string shortest_decimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return brind::json::format_float(value);
    return std::string(buffer, end);
}

std::string list_own_motion_blocks(const DataFolder& data) {
    const auto folder = blocks_folder_of(data);
    if (!folder) return {};
    const auto blocks = list_user_blocks(*folder);
    if (blocks.empty()) return {};
    std::string out =
        "\n\n## Your own blocks\n\nBlocks the user kept from earlier films (save-block.mjs). Open one the same way, "
        "file: `blocks/<name>.html`.\n\n";
    for (const auto& b : blocks)
        out += "- `" + b.name + "` - " + shortest_decimal(b.duration) + "s, " + std::to_string(b.width) + "x" +
               std::to_string(b.height) + ". " + b.about + "\n";
    return out;
}

std::optional<std::string> read_own_block_page(const DataFolder& data, std::string_view path) {
    constexpr std::string_view prefix = "blocks/", suffix = ".html";
    if (path.size() < 12 || !path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
    const std::string_view name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    const auto folder = blocks_folder_of(data);
    if (!text::is_valid_slug_name(name) || !folder) return std::nullopt;
    auto page = files::read_file(block_file_path(*folder, name, "html"));
    if (!page || !text::is_valid_utf8(*page)) return std::nullopt;
    return std::move(*page);
}

Result<json> remove_motion_block(const DataFolder& data, std::string_view raw_name) {
    const auto folder = blocks_folder_of(data);
    if (!folder) return fail("the app's data folder is not set");
    const std::string name(text::trim(raw_name));
    const fs::path page = block_file_path(*folder, name, "html");
    if (!text::is_valid_slug_name(name) || !holds_plain_file(page))
        return fail("no block of the user's is named " + block_quoted(name) + " - find \"\" lists them under your_blocks");
    // The block is gone once its page is: a record without its page is listed nowhere.
    std::error_code ec;
    fs::remove(page, ec);
    if (ec) return fail("could not remove the block " + block_quoted(name) + ": " + ec.message());
    fs::remove(block_file_path(*folder, name, "json"), ec);
    fs::remove(block_file_path(*folder, name, "png"), ec);
    return json{{"removed", name}};
}

Result<json> save_motion_block(const KitTables& kit, const DataFolder& data, const fs::path& project,
                               std::string_view raw_folder) {
    if (project.empty()) return fail("save_block needs an open project");
    const auto library = blocks_folder_of(data);
    if (!library) return fail("the app's data folder is not set");
    const std::string folder(text::trim(raw_folder));
    GatedBlock block = TRY(gate_block(kit, project, folder));
    const std::string& name = block.meta.name;
    std::error_code ec;
    fs::create_directories(*library, ec);
    if (ec) return fail(os_error("create " + files::path_text(*library), ec.value()).long_form());
    const fs::path page = block_file_path(*library, name, "html");
    const bool replaced = holds_plain_file(page);
    // Each file is replaced whole, so a crash leaves the old block or the new one.
    TRY(write_block_file(page, block.page));
    TRY(write_block_file(block_file_path(*library, name, "json"), write_block_meta(block.meta)));
    if (block.sheet) TRY(write_block_file(block_file_path(*library, name, "png"), *block.sheet));
    return json{{"saved", name},
                {"replaced", replaced},
                {"note", "Kept in the user's library: every later film, in any project, finds it (find \"" + name +
                             "\", or file \"blocks/" + name + ".html\")."}};
}

}  // namespace brind::media
