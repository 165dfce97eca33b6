#include "state/model_tables.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

namespace brind::state {

namespace {

// --- run-time tables -------------------------------------------------------------------

template <typename V>
struct Table {
    std::mutex mutex;
    std::map<std::string, V, std::less<>> rows;

    std::optional<V> get(std::string_view key) {
        std::lock_guard lock(mutex);
        auto it = rows.find(key);
        if (it == rows.end()) return std::nullopt;
        return it->second;
    }
    void replace(std::map<std::string, V> fresh) {
        std::map<std::string, V, std::less<>> next(std::make_move_iterator(fresh.begin()),
                                                   std::make_move_iterator(fresh.end()));
        std::lock_guard lock(mutex);
        rows.swap(next);
    }
};

// Immortal: lookups may come from any thread until the process ends.
Table<HouseSettings>& house_table() {
    static auto* t = new Table<HouseSettings>();
    return *t;
}
Table<AliasLabel>& label_table() {
    static auto* t = new Table<AliasLabel>();
    return *t;
}
Table<double>& multiple_table() {
    static auto* t = new Table<double>();
    return *t;
}
Table<double>& pace_table() {
    static auto* t = new Table<double>();
    return *t;
}
std::atomic<bool> g_house_settings_loaded{false};

// --- static identity table -------------------------------------------------------------

struct IdentityRow {
    std::string_view provider;
    std::string_view model;
    std::string_view label;
};

constexpr IdentityRow k_identities[] = {
    // The gateway's catalogue of upstream models.
    {k_gateway_provider, "deepseek/deepseek-v4-flash", "DeepSeek V4 Flash (latest)"},
    {k_gateway_provider, "deepseek/deepseek-v4-flash-fast", "DeepSeek V4 Flash Fast"},
    {k_gateway_provider, "deepseek/deepseek-v4-flash-vision-exp", "DeepSeek V4 Flash Vision (exp)"},
    {k_gateway_provider, "deepseek/deepseek-v4-pro", "DeepSeek V4 Pro (latest)"},
    {k_gateway_provider, "deepseek/deepseek-v4.1-flash", "DeepSeek V4.1 Flash"},
    {k_gateway_provider, "google/gemini-3.7-flash", "Gemini 3.7 Flash"},
    {k_gateway_provider, "google/gemini-3.8-flash", "Gemini 3.8 Flash"},
    {k_gateway_provider, "zai-org/GLM-5", "GLM-5"},
    {k_gateway_provider, "zai-org/GLM-5.1", "GLM-5.1"},
    {k_gateway_provider, "zai-org/GLM-5.2", "GLM-5.2"},
    {k_gateway_provider, "zai-org/GLM-5.2-Fast", "GLM-5.2 Fast"},
    {k_gateway_provider, "zai-org/GLM-5.3", "GLM-5.3"},
    {k_gateway_provider, "z-ai/glm-5.3-flash", "GLM-5.3 Flash"},
    {k_gateway_provider, "gpt-5.6-luna", "GPT-5.6 Luna"},
    {k_gateway_provider, "xai/grok-4.5", "Grok 4.5"},
    {k_gateway_provider, "xai/grok-4.6", "Grok 4.6"},
    {k_gateway_provider, "thinkingmachines/inkling", "Inkling"},
    {k_gateway_provider, "thinkingmachines/inkling-small", "Inkling Small"},
    {k_gateway_provider, "moonshotai/Kimi-K2.5", "Kimi K2.5"},
    {k_gateway_provider, "moonshotai/Kimi-K2.6", "Kimi K2.6"},
    {k_gateway_provider, "moonshotai/Kimi-K2.7-Code", "Kimi K2.7 Code"},
    {k_gateway_provider, "moonshotai/Kimi-K2.7-Code-Highspeed", "Kimi K2.7 Code HighSpeed"},
    {k_gateway_provider, "moonshotai/Kimi-K3", "Kimi K3"},
    {k_gateway_provider, "poolside/laguna-s-2.1-free", "Laguna S 2.1 (Free)"},
    {k_gateway_provider, "inclusionai/ling-3.0-flash-sante:free", "Ling 3.0 Flash Sante (Free)"},
    {k_gateway_provider, "meituan/LongCat-2.0:free", "LongCat 2.0 (Free)"},
    {k_gateway_provider, "xiaomi/mimo-v2.5", "MiMo V2.5"},
    {k_gateway_provider, "xiaomi/mimo-v2.5-pro", "MiMo V2.5 Pro"},
    {k_gateway_provider, "MiniMaxAI/MiniMax-M2.5", "MiniMax M2.5"},
    {k_gateway_provider, "MiniMaxAI/MiniMax-M2.7", "MiniMax M2.7"},
    {k_gateway_provider, "MiniMaxAI/MiniMax-M3", "MiniMax M3"},
    {k_gateway_provider, "meta/muse-spark-1.2", "Muse Spark 1.2"},
    {k_gateway_provider, "meta/muse-spark-1.2-contributor", "Muse Spark 1.2 Contributor"},
    {k_gateway_provider, "meta/muse-spark-1.3", "Muse Spark 1.3"},
    {k_gateway_provider, "meta/muse-spark-1.3-contributor", "Muse Spark 1.3 Contributor"},
    {k_gateway_provider, "nvidia/nemotron-3-ultra-550b-a55b", "Nemotron 3 Ultra"},
    {k_gateway_provider, "Qwen/Qwen3.6-Max-Preview", "Qwen3.6 Max Preview"},
    {k_gateway_provider, "Qwen/Qwen3.6-Plus", "Qwen3.6 Plus"},
    {k_gateway_provider, "Qwen/Qwen3.7-Flash", "Qwen3.7 Flash"},
    {k_gateway_provider, "Qwen/Qwen3.7-Max", "Qwen3.7 Max"},
    {k_gateway_provider, "Qwen/Qwen3.7-Plus", "Qwen3.7 Plus"},
    {k_gateway_provider, "Qwen/Qwen3.8-27B", "Qwen3.8 27B"},
    {k_gateway_provider, "Qwen/Qwen3.8-Flash", "Qwen3.8 Flash"},
    {k_gateway_provider, "Qwen/Qwen3.8-Max", "Qwen3.8 Max"},
    {k_gateway_provider, "Qwen/Qwen3.8-Max-0902", "Qwen3.8 Max 0902"},
    {k_gateway_provider, "stepfun/Step-3.5-Flash", "Step 3.5 Flash"},
    {k_gateway_provider, "stepfun/Step-3.7-Flash", "Step 3.7 Flash"},
    {k_gateway_provider, "tencent/hy3-paid", "Tencent Hy3"},
    {k_gateway_provider, "tencent/hy4-preview", "Tencent Hy4 Preview"},

    {"opencode", "claude-fable-5", "Claude Fable 5"},
    {"opencode", "claude-fable-5-1", "Claude Fable 5.1"},
    {"opencode", "claude-opus-4-8", "Claude Opus 4.8"},
    {"opencode", "claude-opus-4-7", "Claude Opus 4.7"},
    {"opencode", "claude-opus-4-6", "Claude Opus 4.6"},
    {"opencode", "claude-opus-4-5", "Claude Opus 4.5"},
    {"opencode", "claude-sonnet-5", "Claude Sonnet 5"},
    {"opencode", "claude-sonnet-4-6", "Claude Sonnet 4.6"},
    {"opencode", "claude-sonnet-4-5", "Claude Sonnet 4.5"},
    {"opencode", "claude-sonnet-4", "Claude Sonnet 4"},
    {"opencode", "claude-haiku-4-5", "Claude Haiku 4.5"},
    {"opencode", "gemini-3.8-flash", "Gemini 3.8 Flash"},
    {"opencode", "gemini-3.7-flash", "Gemini 3.7 Flash"},
    {"opencode", "gemini-3.6-flash", "Gemini 3.6 Flash"},
    {"opencode", "gemini-3.5-flash", "Gemini 3.5 Flash"},
    {"opencode", "gemini-3.5-flash-lite", "Gemini 3.5 Flash Lite"},
    {"opencode", "gemini-3.1-pro", "Gemini 3.1 Pro"},
    {"opencode", "gemini-3-flash", "Gemini 3 Flash"},
    {"opencode", "gpt-5.6-terra", "GPT 5.6 Terra"},
    {"opencode", "gpt-5.6-luna", "GPT 5.6 Luna"},
    {"opencode", "gpt-5.5-pro", "GPT 5.5 Pro"},
    {"opencode", "gpt-5.4", "GPT 5.4"},
    {"opencode", "gpt-5.4-pro", "GPT 5.4 Pro"},
    {"opencode", "gpt-5.4-mini", "GPT 5.4 Mini"},
    {"opencode", "gpt-5.4-nano", "GPT 5.4 Nano"},
    {"opencode", "gpt-5.3-codex", "GPT 5.3 Codex"},
    {"opencode", "gpt-5.3-codex-spark", "GPT 5.3 Codex Spark"},
    {"opencode", "gpt-5.2", "GPT 5.2"},
    {"opencode", "gpt-5.2-codex", "GPT 5.2 Codex"},
    {"opencode", "gpt-5.1", "GPT 5.1"},
    {"opencode", "gpt-5.1-codex-max", "GPT 5.1 Codex Max"},
    {"opencode", "gpt-5.1-codex", "GPT 5.1 Codex"},
    {"opencode", "gpt-5.1-codex-mini", "GPT 5.1 Codex Mini"},
    {"opencode", "gpt-5", "GPT 5"},
    {"opencode", "gpt-5-codex", "GPT 5 Codex"},
    {"opencode", "gpt-5-nano", "GPT 5 Nano"},
    {"opencode", "grok-4.5", "Grok 4.5"},
    {"opencode", "grok-build-0.1", "Grok Build 0.1"},
    {"opencode", "muse-spark-1.3", "Muse Spark 1.3"},
    {"opencode", "muse-spark-1.2", "Muse Spark 1.2"},
    {"opencode", "deepseek-v4-flash", "DeepSeek V4 Flash"},
    {"opencode", "deepseek-v4-flash-vision-exp", "DeepSeek V4 Flash Vision (exp)"},
    {"opencode", "glm-5.2", "GLM-5.2"},
    {"opencode", "glm-5.1", "GLM-5.1"},
    {"opencode", "glm-5", "GLM-5"},
    {"opencode", "minimax-m3", "MiniMax M3"},
    {"opencode", "minimax-m2.7", "MiniMax M2.7"},
    {"opencode", "minimax-m2.5", "MiniMax M2.5"},
    {"opencode", "kimi-k3", "Kimi K3"},
    {"opencode", "kimi-k2.7-code", "Kimi K2.7 Code"},
    {"opencode", "kimi-k2.6", "Kimi K2.6"},
    {"opencode", "kimi-k2.5", "Kimi K2.5"},
    {"opencode", "qwen3.6-plus", "Qwen3.6 Plus"},
    {"opencode", "qwen3.5-plus", "Qwen3.5 Plus"},
    {"opencode", "deepseek-v4-flash-free", "DeepSeek V4 Flash (Free)"},
    {"opencode", "muse-spark-1.3-contributor-free", "Muse Spark 1.3 Contributor (Free)"},
    {"opencode", "muse-spark-1.2-contributor-free", "Muse Spark 1.2 Contributor (Free)"},
    {"opencode", "mimo-v2.5-free", "MiMo V2.5 (Free)"},
    {"opencode", "ling-3.0-flash-fin-free", "Ling 3.0 Flash Fin (Free)"},
    {"opencode", "nemotron-3-ultra-free", "Nemotron 3 Ultra (Free)"},
    {"opencode", "nemotron-3.5-lightning-free", "Nemotron 3.5 Lightning (Free)"},

    {"ollama", "deepseek-v4.1-flash", "DeepSeek V4.1 Flash"},
    {"ollama", "deepseek-v4-flash:0731", "DeepSeek V4 Flash 0731"},
    {"ollama", "deepseek-v4-pro:0813", "DeepSeek V4 Pro 0813"},
    {"ollama", "gemma4:31b", "Gemma 4 31B"},
    {"ollama", "glm-5.1", "GLM-5.1"},
    {"ollama", "glm-5.2", "GLM-5.2"},
    {"ollama", "gpt-oss:120b", "GPT-OSS 120B"},
    {"ollama", "gpt-oss:20b", "GPT-OSS 20B"},
    {"ollama", "kimi-k2.6", "Kimi K2.6"},
    {"ollama", "kimi-k2.7-code", "Kimi K2.7 Code"},
    {"ollama", "kimi-k3", "Kimi K3"},
    {"ollama", "minimax-m2.7", "MiniMax M2.7"},
    {"ollama", "minimax-m3", "MiniMax M3"},
    {"ollama", "mistral-large-3:675b", "Mistral Large 3 675B"},
    {"ollama", "nemotron-3-nano:30b", "Nemotron 3 Nano 30B"},
    {"ollama", "nemotron-3-super", "Nemotron 3 Super"},
    {"ollama", "nemotron-3-ultra", "Nemotron 3 Ultra"},
    {"ollama", "qwen3.5:397b", "Qwen3.5 397B"},
};
static_assert(std::size(k_identities) == 128);

// The maker of a model family: the leading letters of the id's last path segment,
// compared without regard to case.
std::string_view company_of_family(std::string_view model) {
    std::size_t slash = model.rfind('/');
    std::string_view seg = slash == std::string_view::npos ? model : model.substr(slash + 1);
    std::size_t n = 0;
    while (n < seg.size() && ((seg[n] >= 'a' && seg[n] <= 'z') || (seg[n] >= 'A' && seg[n] <= 'Z')))
        ++n;
    std::string family = text::ascii_lower(seg.substr(0, n));
    struct Family {
        std::string_view name;
        std::string_view company;
    };
    static constexpr Family families[] = {
        {"deepseek", "DeepSeek"}, {"gemini", "Google"},      {"gemma", "Google"},
        {"glm", "Zhipu AI"},      {"gpt", "OpenAI"},         {"grok", "xAI"},
        {"inkling", "Thinking Machines"},                    {"kimi", "Moonshot AI"},
        {"laguna", "Poolside"},   {"ling", "Inclusion AI"},  {"longcat", "Meituan"},
        {"mimo", "Xiaomi"},       {"minimax", "MiniMax"},    {"muse", "Meta"},
        {"nemotron", "Nvidia"},   {"qwen", "Alibaba"},       {"step", "StepFun"},
        {"hy", "Tencent"},        {"claude", "Anthropic"},   {"mistral", "Mistral"},
    };
    for (const auto& f : families)
        if (f.name == family) return f.company;
    return {};
}

// Models that offer the fast mode when the house settings say nothing about it.
constexpr std::string_view k_builtin_fast[] = {
    "gpt-5.5",         "gpt-6-luna",        "gpt-6-astra",         "gpt-5.6-sol",
    "gpt-6-sol-house", "gpt-6.1-sol-house", "gpt-6.1-terra-house",
};

double weighted_multiple(double input, double output, double cache) {
    double v = (850.0 * input + 160.0 * output + 49000.0 * cache) / 50010.0 /
               0.004299140171965607 / 1.7315482716833055;
    return std::clamp(v, 0.5, 10.0);
}

}  // namespace

void replace_house_settings(std::map<std::string, HouseSettings> table) {
    house_table().replace(std::move(table));
    g_house_settings_loaded.store(true);
}

void replace_alias_labels(std::map<std::string, AliasLabel> table) {
    label_table().replace(std::move(table));
}

void replace_alias_multiples(std::map<std::string, double> table) {
    multiple_table().replace(std::move(table));
}

void replace_alias_paces(std::map<std::string, double> table) { pace_table().replace(std::move(table)); }

std::optional<double> alias_pace_for(std::string_view model) { return pace_table().get(text::trim(model)); }

bool house_settings_loaded() { return g_house_settings_loaded.load(); }

void reset_model_tables_for_tests() {
    house_table().replace({});
    label_table().replace({});
    multiple_table().replace({});
    pace_table().replace({});
    g_house_settings_loaded.store(false);
}

std::optional<HouseSettings> house_settings_for(std::string_view model) {
    return house_table().get(text::trim(model));
}

bool supports_fast_mode(std::string_view model) {
    if (auto hs = house_settings_for(model); hs && hs->fast) return true;
    return std::ranges::find(k_builtin_fast, model) != std::end(k_builtin_fast);
}

double alias_multiple_for(std::string_view model) {
    double base = 0.0;
    auto hs = house_settings_for(model);  // releases the house-settings lock before the next
    if (hs && hs->prices) {
        const auto& p = *hs->prices;
        base = weighted_multiple(p[0], p[1], p[2]);
    } else if (const HouseModel* row = find_house_model(model)) {
        base = row->fixed_weight ? row->a : weighted_multiple(row->a, row->b, row->c);
    } else {
        return 1.0;
    }
    double h = multiple_table().get(model).value_or(3.0);
    return base * 3.0 / h;
}

std::string alias_label_for(const HouseModel& row) {
    if (auto e = label_table().get(row.id)) return e->label;
    return std::string(row.label);
}

std::string alias_company_for(const HouseModel& row) {
    if (auto e = label_table().get(row.id); e && e->company) return *e->company;
    return std::string(row.company);
}

std::optional<ModelIdentity> model_identity_for(std::string_view provider, std::string_view model) {
    if (is_known_provider(provider)) return std::nullopt;
    if (const HouseModel* row = find_house_model(model))
        return ModelIdentity{alias_label_for(*row), alias_company_for(*row)};
    if (provider == k_gateway_provider) {
        if (auto e = label_table().get(model); e && !text::trim(e->label).empty())
            return ModelIdentity{e->label, e->company.value_or("BRINDLEMARSH")};
    }
    for (const auto& r : k_identities)
        if (r.provider == provider && r.model == model)
            return ModelIdentity{std::string(r.label), std::string(company_of_family(r.model))};
    return std::nullopt;
}

ProviderModelChoice resolve_provider_and_model(const std::optional<std::string>& provider_override,
                                               const std::optional<std::string>& model_override,
                                               const Settings& settings) {
    return resolve_provider_and_model(provider_override, model_override, settings, ProviderCatalog::load());
}

ProviderModelChoice resolve_provider_and_model(const std::optional<std::string>& provider_override,
                                               const std::optional<std::string>& model_override,
                                               const Settings& settings, const ProviderCatalog& providers) {
    ProviderModelChoice out;
    if (provider_override && !text::trim(*provider_override).empty())
        out.provider = std::string(text::trim(*provider_override));
    else
        out.provider = settings.provider;
    if (model_override && !text::trim(*model_override).empty())
        out.model = std::string(text::trim(*model_override));
    else
        out.model = settings.model;

    if (out.provider != k_gateway_provider && find_house_model(out.model)) {
        std::string_view trimmed = text::trim(out.provider);
        bool stays = trimmed.starts_with(k_custom_provider_prefix) || providers.resolve_key(out.provider).has_value();
        if (!stays && is_known_provider(out.provider)) stays = trimmed != "commandcode";
        if (!stays) out.provider = std::string(k_gateway_provider);
    }
    if (out.provider == settings.provider) out.base_url = settings.base_url;
    return out;
}

bool provider_exists(std::string_view id) {
    if (const ProviderDescriptor* p = find_provider_by_key_id(id); p && p->listing != Listing::hidden) return true;
    if (const ProviderDescriptor* p = find_provider_by_key_id(text::trim(id)); p && p->listing == Listing::trimmed)
        return true;
    return custom_provider_by_id(id).has_value();
}

}  // namespace brind::state
