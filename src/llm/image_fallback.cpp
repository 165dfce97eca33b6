#include "llm/image_fallback.hpp"

#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/runtime.hpp"
#include "platform/siphash.hpp"
#include "platform/text.hpp"
#include "state/credentials.hpp"
#include "state/providers.hpp"

#include <bit>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace brind::llm {
namespace {

constexpr std::string_view k_no_images = "there are no images to describe";
constexpr std::string_view k_cancelled = "cancelled";

bool is_vision_provider(std::string_view p) { return p == "openai" || p == "gemini" || p == "anthropic"; }

struct DescriptionCache {
    std::mutex mutex;
    std::map<std::uint64_t, std::string> entries;
};

DescriptionCache& cache() {
    static auto* c = new DescriptionCache;  // shared by every run for the life of the process
    return *c;
}

std::optional<std::string> cached_description(std::uint64_t key) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) return std::nullopt;
    return it->second;
}

void remember_description(std::uint64_t key, const std::string& description) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.entries.size() >= k_description_cache_limit) c.entries.clear();
    c.entries[key] = description;
}

std::optional<std::string> trimmed_non_empty(std::optional<std::string> key) {
    if (!key) return std::nullopt;
    std::string_view t = text::trim(*key);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The route an image is described on, or the (dropped) reason why there is none.
Result<state::ModelRoute> choose_vision_route(const VisionCallContext& context) {
    if (context.own_key) {
        const std::string& provider = context.current_provider;
        if (!is_vision_provider(provider)) return fail("no model that can see images is available on your key");
        auto key = trimmed_non_empty(state::resolve_provider_key(provider));
        if (!key) return fail("no key is available for a vision model");
        return vision_route(provider, vision_model_for(provider), std::move(*key));
    }

    std::vector<std::pair<std::string, std::string>> candidates;
    if (is_vision_provider(context.current_provider))
        candidates.emplace_back(context.current_provider, std::string(vision_model_for(context.current_provider)));
    candidates.emplace_back(std::string(state::k_gateway_provider), std::string(state::k_gateway_default_model));
    for (std::string_view p : {"openai", "anthropic", "gemini"})
        candidates.emplace_back(std::string(p), std::string(vision_model_for(p)));

    for (auto& [provider, model] : candidates)
        if (auto key = vision_key_for(context.runtime_keys.get(), provider))
            return vision_route(provider, model, std::move(*key));
    return fail("no model that can see images is available");
}

// One image's description, or the (dropped) reason it could not be made.
Result<std::string> describe_one(const VisionCallContext& context, const std::string& image) {
    state::ModelRoute route = TRY(choose_vision_route(context));
    const RuntimeKeys none;
    auto client = TRY(context.make_client ? context.make_client(route)
                                          : client_for_model(route, context.runtime_keys ? *context.runtime_keys : none));

    ChatMessage request;
    request.role = "user";
    request.content = std::string(k_vision_prompt);
    request.images = std::vector<std::string>{image};
    auto reply = client->stream(std::span<const ChatMessage>(&request, 1), nlohmann::json::array(), StreamCallbacks{},
                                context.stop);
    if (!reply) return fail(std::move(reply.error()).into_error());

    std::string_view trimmed = text::trim(reply->text);
    if (trimmed.empty()) return fail("the description came back empty");
    std::string description;
    if (text::char_count(trimmed) > k_description_max_chars) {
        description = std::string(text::take_chars(trimmed, k_description_max_chars));
        description += k_description_cut_mark;
    } else {
        description = std::string(trimmed);
    }

    if (!context.own_key && context.record_usage) context.record_usage(route, reply->usage);
    return description;
}

}  // namespace

std::optional<std::string> vision_key_for(const RuntimeKeys* runtime_keys, std::string_view provider) {
    if (runtime_keys)
        if (auto key = trimmed_non_empty(runtime_keys->key_for(provider))) return key;
    auto stored = state::read_secret_entry(provider);
    if (!stored) return std::nullopt;  // a store that cannot be read offers no key
    return trimmed_non_empty(std::move(*stored));
}

state::ModelRoute vision_route(std::string_view provider, std::string_view model, std::string key) {
    state::ModelRoute route;
    route.provider = std::string(provider);
    route.model = resolve_request_model_id(provider, model);
    route.key = std::move(key);
    route.effort = "low";
    route.max_steps = 1;
    return route;
}

std::string_view vision_model_for(std::string_view provider) {
    if (provider == "anthropic") return k_anthropic_vision_model;
    if (provider == "gemini") return k_gemini_vision_model;
    return default_model_for_provider("openai");
}

Result<std::size_t> describe_images_for_text_model(const VisionCallContext& context,
                                                   std::vector<ChatMessage>& messages) {
    std::size_t handled = 0;
    for (ChatMessage& message : messages) {
        std::optional<std::vector<std::string>> images = std::move(message.images);
        message.images = std::nullopt;
        if (!images || images->empty()) continue;

        std::string pending;
        std::size_t number = 0;
        for (const std::string& image : *images) {
            ++number;
            if (context.stop && context.stop->raised()) return fail(std::string(k_cancelled));

            const std::uint64_t key = image_cache_key(image);
            std::string description;
            if (auto hit = cached_description(key)) {
                description = std::move(*hit);
            } else if (auto made = describe_one(context, image)) {
                description = std::move(*made);
                remember_description(key, description);
            } else {
                description = std::string(k_image_placeholder);
            }
            pending += "\n\n[Image " + std::to_string(number) + " described in words: " + description + "]";
            ++handled;
        }
        message.content += pending;
    }
    if (handled == 0) return fail(std::string(k_no_images));
    return handled;
}

std::uint64_t image_cache_key(std::string_view image) {
    hashing::SipHasher h(0, 0, 1, 3);
    h.write(image);
    h.write("\xff");
    return h.finish();
}

std::size_t description_cache_size() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

void clear_description_cache_for_tests() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

}  // namespace brind::llm
