#pragma once
// The agent's built-in tool catalogue: the definitions (name, description for the model and
// JSON Schema of the arguments) of every built-in tool, the Chat side's reading tools, lookup
// by name and the filter that makes a subagent's tool list.
//
// A definition is {"type": "function", "function": {"name", "description", "parameters"}}.
// Objects are plain nlohmann::json maps, so they serialise with keys in byte order. Nothing is
// cached: every call builds its lists anew and the caller owns what it gets.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brind::tools {

// Where the catalogue learns which models the hosted media service offers. Set-up owns one and
// hands it to whoever builds tool lists; the media module installs its provider, which must
// return at once with a copy of its cached catalogue (a JSON array of entries with `makes` and
// `models`) and never wait for the network. Unset, the list is empty. Safe to use from any
// thread, also while a provider is being installed; the provider runs without a lock held.
class MediaModelSource {
public:
    using Provider = std::function<nlohmann::json()>;

    void install(Provider provider);
    // A copy of the media service's catalogue; an empty array when no provider is installed or
    // it returns anything but an array.
    nlohmann::json entries() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Provider> provider_;
};

// The 59 built-in definitions in their fixed order, `generate_image` and `generate_video` last
// (with a `model` choice when `media` lists models of their kind).
nlohmann::json build_tool_catalogue(const MediaModelSource& media);

// The Chat side's four tools: read_page, read_document, list_folder, find_files.
nlohmann::json build_chat_tool_schemas();

// generate_image and generate_video as built, without any `model` choice.
nlohmann::json build_media_tool_schemas();

// The catalogue's definition of `name` (compared whole, byte for byte: callers trim), or nothing.
std::optional<nlohmann::json> find_tool_schema(std::string_view name, const MediaModelSource& media);

// Walks `names` from `cursor`: returns the definition of the next name found in the catalogue
// or else among the Chat-side tools, skipping names found in neither; nothing when the names
// are used up. The cursor ends past the name returned.
std::optional<nlohmann::json> next_named_tool_schema(std::span<const std::string> names, std::size_t& cursor,
                                                     const MediaModelSource& media);
// The definitions of all `names`, in their order (a name given twice comes twice).
nlohmann::json named_tool_schemas(std::span<const std::string> names, const MediaModelSource& media);

// Walks the array `tools` from `cursor`: returns a copy of the next definition a subagent may
// be given (all but task, crew, ask_user, remember, update_plan, request_full_power and every
// desktop_ tool; a nameless definition passes), or nothing when the list is used up.
std::optional<nlohmann::json> filter_tools_by_name(const nlohmann::json& tools, std::size_t& cursor);
// The whole reduced list, in the order of `tools`.
nlohmann::json filter_tools_by_name(const nlohmann::json& tools);

// The ids of the browser pane's device views, in the pane's order: the `device` choices of
// browser_open, read from the device table (tools/catalogue/device_presets.hpp).
std::span<const std::string_view> device_preset_ids();

}  // namespace brind::tools
