// The per-model tables the page hands over whole from the account service: alias labels,
// multiples, paces and routes, the house settings, and the backup route. Each command
// replaces its table in one step; entries that break a rule are skipped silently and the
// rest is applied. Nothing here is written anywhere: the route keys live only in memory.
#include "settings/command_groups.hpp"

#include "commands/dispatcher.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/model_tables.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace brind::settings::detail {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr double k_min_multiple = 0.5;
constexpr double k_max_multiple = 50.0;
constexpr double k_min_pace = 20.0;
constexpr double k_max_pace = 170.0;
constexpr double k_unpaced = std::numeric_limits<double>::infinity();

struct AliasLabelInput {
    std::string alias_id;
    std::string label;
    std::optional<std::string> company;
    static Result<AliasLabelInput> from_json(const nlohmann::json& v) {
        auto rec = TRY(json::RecordReader::open(v, "AliasLabelInput"));
        return AliasLabelInput{TRY(rec.required("aliasId", json::read_string)),
                               TRY(rec.required("label", json::read_string)),
                               TRY(rec.optional("company", json::read_string))};
    }
};
struct AliasNumberInput {
    std::string alias_id;
    double value = 0;
    static Result<AliasNumberInput> read(const nlohmann::json& v, std::string_view record, std::string_view key) {
        auto rec = TRY(json::RecordReader::open(v, record));
        return AliasNumberInput{TRY(rec.required("aliasId", json::read_string)), TRY(rec.required(key, json::read_f64))};
    }
};
struct AliasMultipleInput : AliasNumberInput {
    static Result<AliasMultipleInput> from_json(const nlohmann::json& v) {
        return AliasMultipleInput{TRY(read(v, "AliasMultipleInput", "multiple"))};
    }
};
struct AliasPaceInput : AliasNumberInput {
    static Result<AliasPaceInput> from_json(const nlohmann::json& v) {
        return AliasPaceInput{TRY(read(v, "AliasPaceInput", "tps"))};
    }
};
struct AliasRouteInput {
    state::AliasRoute route;
    static Result<AliasRouteInput> from_json(const nlohmann::json& v) {
        auto rec = TRY(json::RecordReader::open(v, "AliasRoute"));
        return AliasRouteInput{{TRY(rec.required("aliasId", json::read_string)),
                                TRY(rec.required("provider", json::read_string)),
                                TRY(rec.required("model", json::read_string)),
                                TRY(rec.required("key", json::read_string))}};
    }
};
struct HouseSettingsInput {
    std::string alias_id;
    std::vector<std::string> efforts;
    std::optional<double> pace_min, pace_max, fast_min, fast_max;
    std::optional<double> price_input, price_output, price_cache;
    static Result<HouseSettingsInput> from_json(const nlohmann::json& v) {
        auto rec = TRY(json::RecordReader::open(v, "HouseSettingsInput"));
        HouseSettingsInput in;
        in.alias_id = TRY(rec.required("aliasId", json::read_string));
        in.efforts = TRY(rec.optional("efforts", json::read_string_list)).value_or(std::vector<std::string>{});
        in.pace_min = TRY(rec.optional("paceMin", json::read_f64));
        in.pace_max = TRY(rec.optional("paceMax", json::read_f64));
        in.fast_min = TRY(rec.optional("fastMin", json::read_f64));
        in.fast_max = TRY(rec.optional("fastMax", json::read_f64));
        in.price_input = TRY(rec.optional("priceInput", json::read_f64));
        in.price_output = TRY(rec.optional("priceOutput", json::read_f64));
        in.price_cache = TRY(rec.optional("priceCache", json::read_f64));
        return in;
    }
};

template <class E>
struct EntriesArgs {
    std::vector<E> entries;
    static constexpr auto fields = std::tuple{field("entries", &EntriesArgs::entries)};
};
struct RoutesArgs {
    std::vector<AliasRouteInput> routes;
    static constexpr auto fields = std::tuple{field("routes", &RoutesArgs::routes)};
};
struct ModelsArgs {
    std::vector<std::string> models;
    static constexpr auto fields = std::tuple{field("models", &ModelsArgs::models)};
};
struct BackupRouteArgs {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> key;
    bool primary_full = false;
    static constexpr auto fields = std::tuple{
        field("provider", &BackupRouteArgs::provider), field("model", &BackupRouteArgs::model),
        field("key", &BackupRouteArgs::key), field("primaryFull", &BackupRouteArgs::primary_full)};
};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The effort ladder: names and ranks ("light" and "low" share a rank).
struct Rung {
    std::string_view name;
    int rank;
};
constexpr std::array<Rung, 8> k_effort_ladder{{{"none", -1},
                                               {"light", 0},
                                               {"low", 0},
                                               {"medium", 1},
                                               {"high", 2},
                                               {"xhigh", 3},
                                               {"max", 4},
                                               {"ultra", 5}}};

std::optional<int> effort_rank(std::string_view name) {
    for (const auto& r : k_effort_ladder)
        if (r.name == name) return r.rank;
    return std::nullopt;
}

// Ladder names only, in ladder order (ties keep their order), each name once.
std::vector<std::string> ladder_efforts(const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (const auto& e : given)
        if (effort_rank(e) && std::ranges::find(out, e) == out.end()) out.push_back(e);
    std::ranges::stable_sort(out, {}, [](const std::string& e) { return *effort_rank(e); });
    return out;
}

std::optional<std::pair<double, double>> pace_range(std::optional<double> lo, std::optional<double> hi) {
    if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) return std::nullopt;
    if (k_min_pace <= *lo && *lo <= *hi && *hi <= k_max_pace) return std::pair{*lo, *hi};
    return std::nullopt;
}

std::optional<std::array<double, 3>> price_triple(const HouseSettingsInput& in) {
    if (!in.price_input || !in.price_output || !in.price_cache) return std::nullopt;
    std::array<double, 3> p{*in.price_input, *in.price_output, *in.price_cache};
    if (!std::ranges::all_of(p, [](double v) { return std::isfinite(v) && v >= 0.0; })) return std::nullopt;
    for (double& v : p) v += 0.0;  // -0 is stored as 0
    return p;
}

std::map<std::string, state::AliasLabel> label_table(const std::vector<AliasLabelInput>& entries) {
    std::map<std::string, state::AliasLabel> table;
    for (const auto& e : entries) {
        std::string id = trimmed(e.alias_id), label = trimmed(e.label);
        if (id.empty() || label.empty()) continue;
        std::optional<std::string> company;
        if (e.company && !text::trim(*e.company).empty()) company = trimmed(*e.company);
        table.insert_or_assign(std::move(id), state::AliasLabel{std::move(label), std::move(company)});
    }
    return table;
}

template <class E, class Rule>
std::map<std::string, double> number_table(const std::vector<E>& entries, Rule rule) {
    std::map<std::string, double> table;
    for (const auto& e : entries) {
        std::string id = trimmed(e.alias_id);
        if (id.empty()) continue;
        if (auto v = rule(e.value)) table.insert_or_assign(std::move(id), *v);
    }
    return table;
}

std::optional<double> multiple_rule(double m) {
    if (!std::isfinite(m)) return std::nullopt;
    return std::min(k_max_multiple, std::max(k_min_multiple, m));
}

std::optional<double> pace_rule(double tps) {
    if (!std::isfinite(tps) || tps <= 0.0) return std::nullopt;
    if (tps > k_max_pace) return k_unpaced;
    return std::max(tps, k_min_pace);
}

std::map<std::string, state::AliasRoute> route_table(const std::vector<AliasRouteInput>& routes) {
    std::map<std::string, state::AliasRoute> table;
    for (const auto& in : routes) {
        const auto& r = in.route;
        const bool complete = std::ranges::none_of(std::array<std::string_view, 4>{r.alias_id, r.provider, r.model, r.key},
                                                   [](std::string_view s) { return text::trim(s).empty(); });
        if (complete) table.insert_or_assign(trimmed(r.alias_id), r);
    }
    return table;
}

std::map<std::string, state::HouseSettings> house_table(const std::vector<HouseSettingsInput>& entries) {
    std::map<std::string, state::HouseSettings> table;
    for (const auto& e : entries) {
        std::string id = trimmed(e.alias_id);
        if (id.empty()) continue;
        state::HouseSettings hs;
        hs.pace = pace_range(e.pace_min, e.pace_max);
        hs.fast = pace_range(e.fast_min, e.fast_max);
        hs.prices = price_triple(e);
        hs.efforts = ladder_efforts(e.efforts);
        table.insert_or_assign(std::move(id), std::move(hs));
    }
    return table;
}

// A trimmed text, or none when absent or blank.
std::optional<std::string> present(const std::optional<std::string>& s) {
    if (!s || text::trim(*s).empty()) return std::nullopt;
    return trimmed(*s);
}

std::optional<state::BackupRoute> backup_route(const BackupRouteArgs& a) {
    state::BackupRoute r{present(a.provider), present(a.model), present(a.key), a.primary_full};
    if (!r.provider || !r.model || !r.key) return std::nullopt;
    return r;
}

}  // namespace

void add_model_table_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_settings_module);
    r.add<EntriesArgs<AliasLabelInput>>("set_alias_labels", [](const CommandContext&, const auto& a) -> Result<Value> {
        state::replace_alias_labels(label_table(a.entries));
        return Value(nullptr);
    });
    r.add<EntriesArgs<AliasMultipleInput>>("set_alias_multiples",
                                           [](const CommandContext&, const auto& a) -> Result<Value> {
                                               state::replace_alias_multiples(number_table(a.entries, multiple_rule));
                                               return Value(nullptr);
                                           });
    r.add<EntriesArgs<AliasPaceInput>>("set_alias_paces", [](const CommandContext&, const auto& a) -> Result<Value> {
        state::replace_alias_paces(number_table(a.entries, pace_rule));
        return Value(nullptr);
    });
    r.add<RoutesArgs>("set_alias_routes", [](const CommandContext& ctx, const RoutesArgs& a) -> Result<Value> {
        ctx.services().state->routes->set_alias_routes(route_table(a.routes));
        return Value(nullptr);
    });
    r.add<ModelsArgs>("usage_rates", [](const CommandContext&, const ModelsArgs& a) -> Result<Value> {
        Value rates = Value::object();
        for (const auto& m : a.models) rates[m] = state::alias_multiple_for(m);
        return rates;
    });
    r.add<EntriesArgs<HouseSettingsInput>>("set_house_settings",
                                           [](const CommandContext&, const auto& a) -> Result<Value> {
                                               state::replace_house_settings(house_table(a.entries));
                                               return Value(nullptr);
                                           });
    r.add<BackupRouteArgs>("set_backup_route", [](const CommandContext& ctx, const BackupRouteArgs& a) -> Result<Value> {
        ctx.services().state->routes->set_backup_route(backup_route(a));
        return Value(nullptr);
    });
}

}  // namespace brind::settings::detail
