#pragma once
// Reads of the studio catalogue: the server that makes a kind, its models of a kind, the
// model a generation call sends, the rows of the page's studio model list, and the model the
// user picked for the studio. Every read works on a copy; none waits for the network.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brind::media {

struct MediaService;

// The first cached server whose `makes` holds `kind`, copied; nothing when none does.
std::optional<nlohmann::json> studio_server_for_kind(const MediaService& service, std::string_view kind);

// The server's models of `kind` in its order: objects whose `kind` is that text and whose
// `id` is no text ending in "/edit" (a model without a text id is kept).
nlohmann::json studio_models_of_kind(const nlohmann::json& server, std::string_view kind);
// The `id` of each of those models (null for one without).
nlohmann::json studio_model_ids(const nlohmann::json& server, std::string_view kind);
// Whether the server lists a model of exactly that id and kind; editing models count.
bool studio_offers_model(const nlohmann::json& server, std::string_view kind, std::string_view id);

// The model a studio generation sends: the call's text `model`, else the picked model, when
// the server offers it; its "/edit" form when the call has a starting picture and the server
// offers that. Nothing: the request names no model.
std::optional<std::string> choose_studio_model(const nlohmann::json& server, std::string_view kind,
                                               const nlohmann::json& args, bool has_picture);

// The page's list: for each server, its image models then its video models, each row
// {"id", "name", "kind", "default", "label"}.
nlohmann::ordered_json studio_model_rows(const MediaService& service);

// The model the user picked for the studio: a text that is blank after trimming clears it,
// any other is kept exactly as given.
void pick_studio_model(std::optional<std::string> id);
std::optional<std::string> picked_studio_model();

}  // namespace brind::media
