#include "knowledge/mods_store.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "knowledge/stores.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

namespace {

constexpr std::size_t k_mode_name_chars = 40;
constexpr std::size_t k_mods_description_chars = 200;
constexpr std::size_t k_mods_text_chars = 8000;

std::mutex& mods_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::optional<fs::path> mods_file_path(const DataFolder& data) {
    if (!data || data->empty()) return std::nullopt;
    return *data / "mods.json";
}

struct LoadedMods {
    Mods mods;
    bool damaged = false;  // there is a file, and it could not be read
};

LoadedMods load_for_change(const DataFolder& data) {
    const auto path = mods_file_path(data);
    if (!path) return {};
    const StoreText stored = read_store_text(*path);
    if (!stored.text) return {{}, stored.damaged};
    auto parsed = parse_mods(*stored.text);
    if (!parsed) return {{}, true};
    return {std::move(*parsed), false};
}

Result<void> save_change(const DataFolder& data, const LoadedMods& loaded) {
    const auto path = mods_file_path(data);
    if (!path) return fail(std::string(k_no_mods_folder));
    if (loaded.damaged) keep_damaged_aside(*path);
    return save_mods(data, loaded.mods);
}

std::string cut_description(std::string_view s) { return std::string(text::take_chars(text::trim(s), k_mods_description_chars)); }

}  // namespace

Result<CustomCommand> CustomCommand::from_json(const nlohmann::json& value) {
    auto record = TRY(brind::json::RecordReader::open(value, "CustomCommand"));
    return CustomCommand{TRY(record.required("name", brind::json::read_string)),
                         TRY(record.required("description", brind::json::read_string)),
                         TRY(record.required("prompt", brind::json::read_string))};
}

Result<CustomMode> CustomMode::from_json(const nlohmann::json& value) {
    auto record = TRY(brind::json::RecordReader::open(value, "CustomMode"));
    return CustomMode{TRY(record.required("id", brind::json::read_string)), TRY(record.required("name", brind::json::read_string)),
                      TRY(record.required("description", brind::json::read_string)),
                      TRY(record.required("instructions", brind::json::read_string)),
                      TRY(record.required("base", brind::json::read_string))};
}

std::optional<Mods> parse_mods(std::string_view text) {
    auto parsed = brind::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Mods out;
    if (auto it = parsed->find("commands"); it != parsed->end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& c : *it) {
            auto command = CustomCommand::from_json(c);
            if (!command) return std::nullopt;
            out.commands.push_back(std::move(*command));
        }
    }
    if (auto it = parsed->find("modes"); it != parsed->end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& m : *it) {
            auto mode = CustomMode::from_json(m);
            if (!mode) return std::nullopt;
            out.modes.push_back(std::move(*mode));
        }
    }
    return out;
}

Value command_json(const CustomCommand& c) {
    Value out;
    out["name"] = c.name;
    out["description"] = c.description;
    out["prompt"] = c.prompt;
    return out;
}

Value mode_json(const CustomMode& m) {
    Value out;
    out["id"] = m.id;
    out["name"] = m.name;
    out["description"] = m.description;
    out["instructions"] = m.instructions;
    out["base"] = m.base;
    return out;
}

Value mods_json(const Mods& mods) {
    Value out;
    out["commands"] = Value::array();
    for (const auto& c : mods.commands) out["commands"].push_back(command_json(c));
    out["modes"] = Value::array();
    for (const auto& m : mods.modes) out["modes"].push_back(mode_json(m));
    return out;
}

std::string format_mods(const Mods& mods) {
    return mods_json(mods).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Mods load_mods(const DataFolder& data) { return load_for_change(data).mods; }

Result<void> save_mods(const DataFolder& data, const Mods& mods) {
    const auto path = mods_file_path(data);
    if (!path) return fail(std::string(k_no_mods_folder));
    if (auto written = files::write_file_atomically(*path, format_mods(mods)); !written)
        return fail(written.error().long_form());
    return {};
}

Result<CustomMode> mods_save_mode(const DataFolder& data, const CustomMode& sent) {
    const std::string name(text::trim(sent.name));
    const std::size_t name_chars = text::char_count(name);
    if (name_chars < 1 || name_chars > k_mode_name_chars) return fail("give the mode a name of up to 40 characters");
    const std::string instructions(text::trim(sent.instructions));
    if (instructions.empty()) return fail("write the mode's instructions");
    if (text::char_count(instructions) > k_mods_text_chars) return fail("keep the instructions under 8000 characters");
    if (!text::is_one_of(sent.base, {"ask", "build", "none", "plan"})) return fail("pick which built-in mode it runs as");
    std::lock_guard lock(mods_lock());
    LoadedMods loaded = load_for_change(data);
    auto& modes = loaded.mods.modes;
    std::string id(text::trim(sent.id));
    if (id.empty()) {
        std::string stem = text::slugify_name(name);
        if (stem.empty()) stem = "mode";
        id = stem;
        for (int n = 2; std::ranges::any_of(modes, [&](const CustomMode& m) { return m.id == id; }); ++n)
            id = stem + "-" + std::to_string(n);
    }
    CustomMode record{id, name, cut_description(sent.description), instructions, sent.base};
    auto same = std::ranges::find(modes, id, &CustomMode::id);
    if (same != modes.end()) *same = record;
    else modes.push_back(record);
    TRY(save_change(data, loaded));
    return record;
}

Result<void> mods_delete_mode(const DataFolder& data, std::string_view id) {
    std::lock_guard lock(mods_lock());
    LoadedMods loaded = load_for_change(data);
    std::erase_if(loaded.mods.modes, [&](const CustomMode& m) { return m.id == id; });
    return save_change(data, loaded);
}

Result<CustomCommand> mods_save_command(const DataFolder& data, const std::optional<std::string>& previous,
                                        const CustomCommand& sent) {
    std::string_view typed = text::trim(sent.name);
    while (typed.starts_with('/')) typed.remove_prefix(1);
    const std::string name = text::slugify_name(typed);
    if (!text::is_valid_slug_name(name)) return fail("a name uses lowercase letters, digits and hyphens, e.g. \"fb-post\"");
    if (name == "goal") return fail("\"/goal\" is already one of the app's own commands");
    const std::string prompt(text::trim(sent.prompt));
    if (prompt.empty()) return fail("write the prompt the command sends");
    if (text::char_count(prompt) > k_mods_text_chars) return fail("keep the prompt under 8000 characters");
    CustomCommand record{name, cut_description(sent.description), prompt};
    std::lock_guard lock(mods_lock());
    LoadedMods loaded = load_for_change(data);
    const std::string old = previous.value_or(name);
    auto& commands = loaded.mods.commands;
    std::erase_if(commands, [&](const CustomCommand& c) { return c.name == old || c.name == name; });
    commands.push_back(record);
    std::ranges::stable_sort(commands, {}, &CustomCommand::name);
    TRY(save_change(data, loaded));
    return record;
}

Result<void> mods_delete_command(const DataFolder& data, std::string_view name) {
    std::lock_guard lock(mods_lock());
    LoadedMods loaded = load_for_change(data);
    std::erase_if(loaded.mods.commands, [&](const CustomCommand& c) { return c.name == name; });
    return save_change(data, loaded);
}

}  // namespace brind::knowledge
