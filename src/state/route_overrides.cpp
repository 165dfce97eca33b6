#include "state/route_overrides.hpp"

namespace brind::state {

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
