// The commands that list, save and remove the user's own providers. A change holds the
// process-wide custom-providers lock across read, change and write, so overlapping saves keep
// each other's records; a file that cannot be read is kept aside before the first write.
// Saving and removing touch the credential store, which may wait for an unlock prompt, so
// both run as blocking jobs.
#include "settings/command_groups.hpp"
#include "settings/text_bounds.hpp"

#include "commands/deferred.hpp"
#include "llm/provider_request.hpp"
#include "platform/text.hpp"
#include "platform/text_clip.hpp"
#include "platform/url.hpp"
#include "state/credentials.hpp"
#include "state/custom_providers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace brind::settings::detail {
namespace {

namespace fs = std::filesystem;
using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr std::size_t k_name_chars = 40;
constexpr std::size_t k_max_models = 200;
constexpr std::size_t k_shortest_base_url = 10;
constexpr std::string_view k_fallback_slug = "provider";

// The provider as the page sends it: the record with an id that may be empty.
struct ProviderInput {
    state::CustomProvider record;
    static Result<ProviderInput> from_json(const nlohmann::json& v) {
        return ProviderInput{TRY(state::custom_provider_from_json(v))};
    }
};

struct SaveArgs {
    ProviderInput provider;
    std::optional<std::string> key;
    static constexpr auto fields = std::tuple{field("provider", &SaveArgs::provider), field("key", &SaveArgs::key)};
};
struct IdArgs {
    std::string id;
    static constexpr auto fields = std::tuple{field("id", &IdArgs::id)};
};

Result<fs::path> data_folder(const CommandContext& ctx) {
    if (!ctx.services().data_dir) return fail("create the data folder");
    return *ctx.services().data_dir;
}

// "custom-" and the name's ASCII letters and digits, each other run as one "-".
std::string slug_id(std::string_view name) {
    std::string slug;
    for (char c : text::ascii_lower(name)) {
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            slug.push_back(c);
        else if (!slug.empty() && slug.back() != '-')
            slug.push_back('-');
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.empty()) slug = k_fallback_slug;
    return std::string(state::k_custom_provider_prefix) + slug;
}

bool id_taken(const std::vector<state::CustomProvider>& list, std::string_view id) {
    return std::ranges::any_of(list, [&](const auto& p) { return p.id == id; });
}

std::string fresh_id(const std::vector<state::CustomProvider>& list, std::string_view name) {
    const std::string first = slug_id(name);
    std::string candidate = first;
    for (int n = 2; id_taken(list, candidate); ++n) candidate = first + "-" + std::to_string(n);
    return candidate;
}

// The address as stored, or the message of its first broken rule. A login in the address
// would be stored in clear in custom-providers.json and sent to every request: the key field
// is the place for it.
Result<std::string> checked_address(std::string_view sent) {
    std::string_view base = text::trim(sent);
    while (base.ends_with('/')) base.remove_suffix(1);
    const bool web = text::starts_with_ci(base, "https://") || text::starts_with_ci(base, "http://");
    if (!web || base.size() < k_shortest_base_url) return fail("The address must start with http:// or https://");
    TRY(within(base, k_longest_address, "The address"));
    // Secrets are hidden before the cut, so that a cut cannot hide the "@" that marks them.
    auto refused = [&](std::string_view why) {
        return fail("The address \"" + text::clip_for_echo(llm::hide_address_secrets(base)) + "\" cannot be used: " +
                    std::string(why) + ".");
    };
    if (auto usable = llm::check_http_address(base); !usable) return refused(usable.error().message());
    if (auto parsed = url::parse(base); parsed && (!parsed->username().empty() || !parsed->password().empty()))
        return refused("it holds a user name or password. Leave them out of the address and put the key in the key "
                       "field");
    return std::string(base);
}

// The record with its rules applied, id still as sent; or the message of the first rule broken.
Result<state::CustomProvider> checked(state::CustomProvider in) {
    state::CustomProvider out;
    out.name = std::string(text::take_chars(text::trim(in.name), k_name_chars));
    if (out.name.empty()) return fail("Give the provider a name.");
    out.base_url = TRY(checked_address(in.base_url));
    std::set<std::string, std::less<>> seen;
    for (const auto& m : in.models) {
        std::string_view t = text::trim(m);
        if (t.empty() || !seen.emplace(t).second) continue;
        TRY(within(t, k_longest_id, "A model id"));
        out.models.emplace_back(t);
        if (out.models.size() == k_max_models) break;
    }
    // Ids are kept trimmed: every look-up trims the id it is given. "custom-" alone names no
    // provider a look-up could find.
    std::string_view id = text::trim(in.id);
    if (!id.empty() && (!id.starts_with(state::k_custom_provider_prefix) || id == state::k_custom_provider_prefix))
        return fail(text::clip_for_echo(in.id) + " is not a custom provider.");
    TRY(within(id, k_longest_id, "The provider's id"));
    out.id = std::string(id);
    return out;
}

Result<Value> save_custom_provider(const fs::path& data_dir, state::CustomProvider input,
                                   const std::optional<std::string>& key) {
    state::CustomProvider p = TRY(checked(std::move(input)));
    {
        std::lock_guard lock(state::custom_providers_lock());
        auto list = TRY(state::load_custom_providers_for_change(data_dir));
        if (p.id.empty()) p.id = fresh_id(list, p.name);
        auto same = std::ranges::find_if(list, [&](const auto& q) { return q.id == p.id; });
        if (same != list.end())
            *same = p;
        else
            list.push_back(p);
        TRY(state::save_custom_providers(data_dir, list));
    }
    if (key) {
        if (std::string_view k = text::trim(*key); !k.empty()) TRY(state::save_secret_to_keyring(p.id, k));
    }
    return Value::parse(state::serialize_custom_provider(p));
}

Result<Value> remove_custom_provider(const fs::path& data_dir, std::string_view sent_id) {
    const std::string id(text::trim(sent_id));
    {
        std::lock_guard lock(state::custom_providers_lock());
        auto list = TRY(state::load_custom_providers_for_change(data_dir));
        std::erase_if(list, [&](const auto& p) { return p.id == id; });
        TRY(state::save_custom_providers(data_dir, list));
    }
    if (id.starts_with(state::k_custom_provider_prefix)) TRY(state::delete_secret_from_keyring(id));
    return Value(nullptr);
}

}  // namespace

void add_custom_provider_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_settings_module);
    r.add<commands::NoArgs>("custom_providers", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        auto out = Value::array();
        if (!ctx.services().data_dir) return out;
        for (const auto& p : state::load_custom_providers(*ctx.services().data_dir))
            out.push_back(Value::parse(state::serialize_custom_provider(p)));
        return out;
    });
    r.add<SaveArgs>("save_custom_provider", [](const CommandContext& ctx, const SaveArgs& a) -> Result<Value> {
        fs::path dir = TRY(data_folder(ctx));
        return commands::settle_from_blocking_job(
            ctx, [dir = std::move(dir), record = a.provider.record, key = a.key]() -> Result<Value> {
                return save_custom_provider(dir, record, key);
            });
    });
    r.add<IdArgs>("remove_custom_provider", [](const CommandContext& ctx, const IdArgs& a) -> Result<Value> {
        fs::path dir = TRY(data_folder(ctx));
        return commands::settle_from_blocking_job(ctx, [dir = std::move(dir), id = a.id]() -> Result<Value> {
            return remove_custom_provider(dir, id);
        });
    });
}

}  // namespace brind::settings::detail
