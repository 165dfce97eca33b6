#include "state/route_overrides.hpp"

#include "platform/text.hpp"

namespace brind::state {

std::optional<std::string> RouteOverrides::runtime_key_for(std::string_view provider) const {
    std::lock_guard lock(runtime_keys_mutex_);
    auto it = runtime_keys_.find(provider);
    if (it == runtime_keys_.end()) return std::nullopt;
    return it->second;
}

void RouteOverrides::store_runtime_key(std::string_view provider, std::optional<std::string_view> key) {
    std::string name(text::trim(provider));
    std::string_view value = key ? text::trim(*key) : std::string_view();
    std::lock_guard lock(runtime_keys_mutex_);
    if (value.empty())
        runtime_keys_.erase(name);
    else
        runtime_keys_[name] = std::string(value);
}

std::optional<BackupRoute> RouteOverrides::backup_route() const {
    std::lock_guard lock(backup_route_mutex_);
    return backup_route_;
}

void RouteOverrides::set_backup_route(std::optional<BackupRoute> route) {
    std::lock_guard lock(backup_route_mutex_);
    backup_route_ = std::move(route);
}

std::map<std::string, AliasRoute> RouteOverrides::alias_routes() const {
    std::lock_guard lock(alias_routes_mutex_);
    return alias_routes_;
}

std::optional<AliasRoute> RouteOverrides::alias_route(std::string_view alias_id) const {
    std::lock_guard lock(alias_routes_mutex_);
    auto it = alias_routes_.find(std::string(alias_id));
    if (it == alias_routes_.end()) return std::nullopt;
    return it->second;
}

void RouteOverrides::set_alias_routes(std::map<std::string, AliasRoute> routes) {
    std::lock_guard lock(alias_routes_mutex_);
    alias_routes_ = std::move(routes);
}

}  // namespace brind::state
