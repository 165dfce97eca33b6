// The catalogue builder, the media model source and the lookups by name.

#include "tools/catalogue/tool_catalogue.hpp"

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools {

using nlohmann::json;

void MediaModelSource::install(Provider provider) {
    auto shared = provider ? std::make_shared<const Provider>(std::move(provider)) : nullptr;
    std::lock_guard lock(mutex_);
    provider_ = std::move(shared);
}

json MediaModelSource::entries() const {
    std::shared_ptr<const Provider> provider;
    {
        std::lock_guard lock(mutex_);
        provider = provider_;
    }
    if (!provider) return json::array();
    try {
        json list = (*provider)();
        return list.is_array() ? std::move(list) : json::array();
    } catch (...) {
        // A provider that fails offers no models; the media tools are still built.
        return json::array();
    }
}

json build_tool_catalogue(const MediaModelSource& media) {
    json catalogue = json::array();
    detail::add_file_tools(catalogue);
    detail::add_command_tools(catalogue);
    detail::add_knowledge_tools(catalogue);
    detail::add_engine_tools(catalogue);
    detail::add_browser_tools(catalogue);
    detail::add_viewing_tools(catalogue);
    detail::add_desktop_tools(catalogue);
    detail::add_done_tool(catalogue);
    detail::add_search_and_plan_tools(catalogue);

    detail::add_chrome_tool_properties(catalogue);
    for (json& definition : detail::media_tool_definitions(media.entries())) catalogue.push_back(std::move(definition));
    detail::apply_platform_wording(catalogue);
    return catalogue;
}

namespace {

// The string at "/function/name", or nothing.
const std::string* name_of(const json& definition) {
    if (!definition.is_object()) return nullptr;
    const auto function = definition.find("function");
    if (function == definition.end() || !function->is_object()) return nullptr;
    const auto name = function->find("name");
    return name != function->end() && name->is_string() ? name->get_ptr<const std::string*>() : nullptr;
}

std::optional<json> take_named(json list, std::string_view name) {
    for (json& definition : list) {
        const std::string* n = name_of(definition);
        if (n && *n == name) return std::move(definition);
    }
    return std::nullopt;
}

bool kept_from_subagents(std::string_view name) {
    return name == "task" || name == "crew" || name == "ask_user" || name == "remember" || name == "update_plan" ||
           name == "request_full_power" || name.starts_with("desktop_");
}

}  // namespace

std::optional<json> find_tool_schema(std::string_view name, const MediaModelSource& media) {
    return take_named(build_tool_catalogue(media), name);
}

std::optional<json> next_named_tool_schema(std::span<const std::string> names, std::size_t& cursor,
                                           const MediaModelSource& media) {
    while (cursor < names.size()) {
        const std::string& name = names[cursor++];
        if (auto found = find_tool_schema(name, media)) return found;
        if (auto found = take_named(build_chat_tool_schemas(), name)) return found;
    }
    return std::nullopt;
}

json named_tool_schemas(std::span<const std::string> names, const MediaModelSource& media) {
    json out = json::array();
    std::size_t cursor = 0;
    while (auto definition = next_named_tool_schema(names, cursor, media)) out.push_back(std::move(*definition));
    return out;
}

std::optional<json> filter_tools_by_name(const json& tools, std::size_t& cursor) {
    if (!tools.is_array()) return std::nullopt;
    while (cursor < tools.size()) {
        const json& definition = tools[cursor++];
        const std::string* name = name_of(definition);
        if (name && kept_from_subagents(*name)) continue;
        return definition;
    }
    return std::nullopt;
}

json filter_tools_by_name(const json& tools) {
    json out = json::array();
    std::size_t cursor = 0;
    while (auto definition = filter_tools_by_name(tools, cursor)) out.push_back(std::move(*definition));
    return out;
}

}  // namespace brind::tools
