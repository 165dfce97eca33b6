#include "search/search_hosts.hpp"

#include <mutex>

namespace brind::search {
namespace {

struct HostTable {
    std::mutex mutex;  // guards hosts
    SearchHosts hosts;
};

HostTable& table() {
    static auto* t = new HostTable;  // immortal: engine workers may read it at exit
    return *t;
}

}  // namespace

SearchHosts search_hosts() {
    std::lock_guard lock(table().mutex);
    return table().hosts;
}

void set_search_hosts_for_tests(SearchHosts hosts) {
    std::lock_guard lock(table().mutex);
    table().hosts = std::move(hosts);
}

}  // namespace brind::search
