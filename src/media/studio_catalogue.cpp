// The studio catalogue's readers and the picked studio model.

#include "media/studio_catalogue.hpp"

#include <mutex>

#include "media/media_client.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace {

constexpr std::string_view k_edit_suffix = "/edit";

struct PickedModel {
    std::mutex mutex;  // guards id
    std::optional<std::string> id;
};
PickedModel& picked() {
    static auto* slot = new PickedModel;
    return *slot;
}

bool text_equals(const nlohmann::json& object, const char* key, std::string_view want) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool is_editing_model(const nlohmann::json& model) {
    const auto id = model.find("id");
    return id != model.end() && id->is_string() && id->get_ref<const std::string&>().ends_with(k_edit_suffix);
}

const nlohmann::json* models_of(const nlohmann::json& server) {
    if (!server.is_object()) return nullptr;
    const auto models = server.find("models");
    return models != server.end() && models->is_array() ? &*models : nullptr;
}

nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
}

}  // namespace

std::optional<nlohmann::json> studio_server_for_kind(const MediaService& service, std::string_view kind) {
    for (auto& server : cached_studio_catalogue(service)) {
        if (!server.is_object()) continue;
        const auto makes = server.find("makes");
        if (makes == server.end() || !makes->is_array()) continue;
        for (const auto& k : *makes)
            if (k.is_string() && k.get_ref<const std::string&>() == kind) return std::move(server);
    }
    return std::nullopt;
}

nlohmann::json studio_models_of_kind(const nlohmann::json& server, std::string_view kind) {
    nlohmann::json out = nlohmann::json::array();
    const auto* models = models_of(server);
    if (!models) return out;
    for (const auto& model : *models)
        if (model.is_object() && text_equals(model, "kind", kind) && !is_editing_model(model)) out.push_back(model);
    return out;
}

nlohmann::json studio_model_ids(const nlohmann::json& server, std::string_view kind) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& model : studio_models_of_kind(server, kind)) ids.push_back(member_or_null(model, "id"));
    return ids;
}

bool studio_offers_model(const nlohmann::json& server, std::string_view kind, std::string_view id) {
    const auto* models = models_of(server);
    if (!models) return false;
    for (const auto& model : *models)
        if (model.is_object() && text_equals(model, "id", id) && text_equals(model, "kind", kind)) return true;
    return false;
}

std::optional<std::string> choose_studio_model(const nlohmann::json& server, std::string_view kind,
                                               const nlohmann::json& args, bool has_picture) {
    std::optional<std::string> candidate;
    const auto asked = args.is_object() ? args.find("model") : args.end();
    if (args.is_object() && asked != args.end() && asked->is_string()) candidate = asked->get<std::string>();
    else candidate = picked_studio_model();
    if (!candidate || !studio_offers_model(server, kind, *candidate)) return std::nullopt;
    if (has_picture) {
        std::string editing = *candidate + std::string(k_edit_suffix);
        if (studio_offers_model(server, kind, editing)) return editing;
    }
    return candidate;
}

nlohmann::ordered_json studio_model_rows(const MediaService& service) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& server : cached_studio_catalogue(service)) {
        const nlohmann::json label = server.is_object() ? member_or_null(server, "label") : nlohmann::json();
        for (const char* kind : {"image", "video"}) {
            for (const auto& model : studio_models_of_kind(server, kind)) {
                nlohmann::ordered_json row;
                row["id"] = member_or_null(model, "id");
                row["name"] = member_or_null(model, "name");
                row["kind"] = kind;
                row["default"] = member_or_null(model, "default");
                row["label"] = label;
                rows.push_back(std::move(row));
            }
        }
    }
    return rows;
}

void pick_studio_model(std::optional<std::string> id) {
    if (id && text::trim(*id).empty()) id.reset();
    std::lock_guard lock(picked().mutex);
    picked().id = std::move(id);
}

std::optional<std::string> picked_studio_model() {
    std::lock_guard lock(picked().mutex);
    return picked().id;
}

}  // namespace brind::media
