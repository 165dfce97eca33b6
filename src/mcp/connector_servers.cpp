#include "mcp/connector_servers.hpp"

#include "mcp/connector_sign_in.hpp"
#include "mcp/live_servers.hpp"
#include "platform/runtime.hpp"
#include "state/credentials.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace brind::mcp {
namespace {

std::optional<Connector> find_connector(const std::vector<Connector>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Connector& c) { return c.id == id; });
    if (it == list.end()) return std::nullopt;
    return *it;
}

Error no_connector(std::string_view id) { return Error("no connector " + std::string(id)); }

}  // namespace

void start_connector_server(Connector connector) {
    if (!connector.enabled) return;
    auto record = std::make_shared<LiveServer>(connector.id);
    retire_live_server(put_live_server(record));
    auto started = runtime::spawn_thread("mcp-start", [connector = std::move(connector), record] {
        run_connector_start(connector, record);
    });
    if (!started) {
        std::lock_guard lock(record->mutex);
        record->state = k_state_error;
        record->error = "could not start a thread for the connector";
    }
}

void stop_connector(std::string_view connector_id) { retire_live_server(take_live_server(connector_id)); }

Result<void> restart_connector(const DataDir& data_dir, std::string_view connector_id) {
    auto connector = find_connector(load_connectors(data_dir), connector_id);
    if (!connector) return fail(no_connector(connector_id));
    stop_connector(connector_id);
    start_connector_server(std::move(*connector));
    return {};
}

void start_enabled_connectors(const DataDir& data_dir) {
    for (auto& connector : load_connectors(data_dir))
        if (connector.enabled) start_connector_server(std::move(connector));
}

void stop_all_connector_servers() {
    for (const auto& id : live_server_ids()) stop_connector(id);
}

Result<void> set_connector_enabled(const DataDir& data_dir, std::string_view connector_id, bool on) {
    Connector changed;
    {
        std::lock_guard lock(connectors_file_lock());
        auto list = load_connectors(data_dir);
        auto it = std::find_if(list.begin(), list.end(), [&](const Connector& c) { return c.id == connector_id; });
        if (it == list.end()) return fail(no_connector(connector_id));
        it->enabled = on;
        changed = *it;
        TRY(save_connectors_file(data_dir, list));
    }
    if (on)
        start_connector_server(std::move(changed));
    else
        stop_connector(connector_id);
    return {};
}

Result<void> remove_connector(const DataDir& data_dir, std::string_view connector_id) {
    LiveServerHandle live;
    {
        std::lock_guard lock(connectors_file_lock());
        auto list = load_connectors(data_dir);
        auto it = std::find_if(list.begin(), list.end(), [&](const Connector& c) { return c.id == connector_id; });
        if (it == list.end()) return {};
        const Connector removed = *it;
        list.erase(it);
        TRY(save_connectors_file(data_dir, list));
        // Under the lock, so that a connector added again under the same id meanwhile keeps
        // the secrets it was added with.
        const std::string prefix = "connector." + removed.id + ".";
        for (const auto& name : removed.secret_env) (void)state::delete_secret_from_keyring(prefix + name);
        if (removed.secret_header) (void)state::delete_secret_from_keyring(prefix + *removed.secret_header);
        delete_connector_sign_in(removed.id);
        // Taken out under the lock (a connector added again under this id keeps its new
        // server), but ended after it: ending a server may wait, and no writer of the file
        // may wait with it.
        live = take_live_server(connector_id);
    }
    retire_live_server(live);
    return {};
}

Result<void> sign_out_connector(const DataDir& data_dir, std::string_view connector_id) {
    delete_connector_sign_in(connector_id);
    return restart_connector(data_dir, connector_id);
}

}  // namespace brind::mcp
