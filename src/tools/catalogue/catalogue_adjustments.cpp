// The changes made to the catalogue after its definitions are built: the Chrome properties of
// the browser tools, the media tools with the media service's models, and the platform wording.

#include <array>

#include "tools/catalogue/schema_builders.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::tools {

namespace detail {

namespace {

const std::string* name_of_function(const json& function) {
    if (!function.is_object()) return nullptr;
    const auto it = function.find("name");
    return it != function.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The member `key` of `parent` as an object, made one when it is missing or holds anything else.
json& object_member(json& parent, std::string_view key) {
    json& child = parent[key];
    if (!child.is_object()) child = json::object();
    return child;
}

json target_prop() {
    return enum_prop("string", {"pane", "chrome"},
                     "pane: the app's own browser pane. chrome: the user's own signed-in Chrome, in this chat's tab "
                     "of the BRINDLEMARSH group; chrome is the default while the prompt says Chrome is connected or "
                     "added, otherwise only when the user asks for their Chrome or a signed-in site");
}

json device_prop() {
    json ids = json::array();
    for (auto id : device_preset_ids()) ids.push_back(id);
    return enum_prop("string", std::move(ids),
                     "Chrome only: show the page as this phone or tablet (its screen size, touch and browser "
                     "identity) from this open on, until \"desktop\" takes it back; left out, the tab stays "
                     "unchanged");
}

json check_prop() {
    return prop("boolean",
                "Chrome only: true when testing a site. The tab's console errors and failed requests are then "
                "collected, and the new ones come back as page.problems with each open, read, click, key press "
                "and submitted type; it stays on from page to page until false");
}

bool takes_ref(std::string_view name) {
    return name == "browser_click" || name == "browser_type" || name == "browser_hover" || name == "browser_drag" ||
           name == "browser_upload";
}

// The models of the first media entry that makes `kind`, as the ids the `model` choice offers:
// models of another kind and editing models ("/edit") are left out, order and duplicates kept.
// An id that is not a string could never be chosen through a string property, so it is not offered.
json model_ids(const json& entries, std::string_view kind) {
    json ids = json::array();
    const auto makes_kind = [&](const json& entry) {
        if (!entry.is_object()) return false;
        const auto makes = entry.find("makes");
        if (makes == entry.end() || !makes->is_array()) return false;
        return std::any_of(makes->begin(), makes->end(),
                           [&](const json& k) { return k.is_string() && k.get_ref<const std::string&>() == kind; });
    };
    const auto entry = std::find_if(entries.begin(), entries.end(), makes_kind);
    if (entry == entries.end()) return ids;
    const auto models = entry->find("models");
    if (models == entry->end() || !models->is_array()) return ids;
    for (const json& model : *models) {
        if (!model.is_object()) continue;
        const auto k = model.find("kind");
        if (k == model.end() || !k->is_string() || k->get_ref<const std::string&>() != kind) continue;
        const auto id = model.find("id");
        if (id == model.end() || !id->is_string()) continue;
        if (id->get_ref<const std::string&>().ends_with("/edit")) continue;
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace

void add_chrome_tool_properties(json& catalogue) {
    for (json& entry : catalogue) {
        if (!entry.is_object()) continue;
        const auto function = entry.find("function");
        if (function == entry.end()) continue;
        const std::string* name = name_of_function(*function);
        if (!name || !name->starts_with("browser_")) continue;
        const auto parameters = function->find("parameters");
        if (parameters == function->end() || !parameters->is_object()) continue;
        const auto properties = parameters->find("properties");
        if (properties == parameters->end() || !properties->is_object()) continue;

        (*properties)["target"] = target_prop();
        if (takes_ref(*name)) (*properties)["ref"] = prop("string", "Chrome: an element ref from browser_read, e.g. e12");
        if (*name == "browser_drag") (*properties)["toRef"] = prop("string", "Chrome: the ref to drop on");
        if (*name == "browser_open") {
            (*properties)["device"] = device_prop();
            (*properties)["check"] = check_prop();
        }
    }
}

json media_tool_definitions(const json& media_entries) {
    json definitions = build_media_tool_schemas();
    for (json& definition : definitions) {
        const std::string* name = name_of_function(definition["function"]);
        if (!name) continue;
        const std::string_view kind = *name == "generate_image" ? "image" : *name == "generate_video" ? "video" : "";
        if (kind.empty()) continue;
        json ids = model_ids(media_entries, kind);
        if (ids.empty()) continue;
        json& properties = object_member(object_member(object_member(definition, "function"), "parameters"), "properties");
        properties["model"] =
            enum_prop("string", std::move(ids), "Optional model, only when the user asks for one by name; leave it out "
                                                "otherwise");
    }
    return definitions;
}

void apply_platform_wording(json& catalogue) {
    const auto set_property_text = [](json& function, std::string_view property, std::string text) {
        json& p = object_member(object_member(object_member(function, "parameters"), "properties"), property);
        p["description"] = std::move(text);
    };
    for (json& entry : catalogue) {
        if (!entry.is_object()) continue;
        const auto it = entry.find("function");
        if (it == entry.end()) continue;
        json& function = *it;
        const std::string* found = name_of_function(function);
        if (!found) continue;
        const std::string name = *found;
        if (name == "run_command") {
            function["description"] = run_command_description();
        } else if (name == "desktop_keys") {
            function["description"] = desktop_keys_description();
        } else if (name == "desktop_focus") {
            function["description"] = desktop_focus_description();
            set_property_text(function, "window", desktop_focus_window_description());
        } else if (name == "desktop_launch") {
            function["description"] = desktop_launch_description();
            set_property_text(function, "target", desktop_launch_target_description());
        }
    }
}

}  // namespace detail

}  // namespace brind::tools
