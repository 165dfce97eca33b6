#pragma once
// RouteOverrides: what the user chose for this run of the program only, in memory: the
// backup route and the alias routes (the keys given for this run live in llm::RuntimeKeys).
// Each has its own lock, nothing here holds two, and every read returns a copy.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {

// The route a run switches to when its model is at its limit.
struct BackupRoute {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> key;
    bool primary_full = false;  // primaryFull

    bool operator==(const BackupRoute&) const = default;
};

// The provider, model and key chosen for one model alias, exactly as received.
struct AliasRoute {
    std::string alias_id;  // aliasId
    std::string provider;
    std::string model;
    std::string key;

    bool operator==(const AliasRoute&) const = default;
};

class RouteOverrides {
public:
    RouteOverrides() = default;
    RouteOverrides(const RouteOverrides&) = delete;
    RouteOverrides& operator=(const RouteOverrides&) = delete;

    std::optional<BackupRoute> backup_route() const;
    void set_backup_route(std::optional<BackupRoute> route);
    std::map<std::string, AliasRoute> alias_routes() const;
    std::optional<AliasRoute> alias_route(std::string_view alias_id) const;
    void set_alias_routes(std::map<std::string, AliasRoute> routes);

private:
    mutable std::mutex backup_route_mutex_;
    std::optional<BackupRoute> backup_route_;

    mutable std::mutex alias_routes_mutex_;
    std::map<std::string, AliasRoute> alias_routes_;
};

}  // namespace brind::state
