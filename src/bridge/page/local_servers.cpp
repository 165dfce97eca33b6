#include "bridge/page/local_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "bridge/programs/discovery.hpp"
#include "bridge/session/live_sessions.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_search.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

struct PortAnswer {
    bool answered = false;
    std::chrono::steady_clock::time_point when;
};

struct PortAnswerCache {
    std::mutex mutex;
    std::map<std::uint16_t, PortAnswer> ports;
};

PortAnswerCache& port_answer_cache() {
    static auto* cache = new PortAnswerCache;
    return *cache;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
    }
}

// A tool of the system found on PATH's absolute entries only.
std::optional<std::string> system_tool(std::string_view name) {
    const char* path = std::getenv("PATH");
    auto found = process::find_on_path(name, path ? path : "");
    if (!found) return std::nullopt;
    return found->string();
}

std::optional<std::string> run_system_tool(std::string_view name, const std::vector<std::string>& args) {
    const auto program = system_tool(name);
    if (!program) return std::nullopt;
    return capture_command_output(*program, args);
}

bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

timeval timeval_of(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// One HEAD request to the host (a numeric IPv4 or bracketed IPv6 address) on the port.
bool host_answers_http(std::string_view host, std::uint16_t port) {
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    int family = AF_INET;
    if (host.starts_with('[') && host.ends_with(']')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6->sin6_addr) != 1) return false;
        addr_len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (::inet_pton(AF_INET, std::string(host).c_str(), &v4->sin_addr) != 1) return false;
        addr_len = sizeof(sockaddr_in);
    }
    process::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd p{fd.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(k_probe_connect_limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    }
    if (!set_blocking(fd.get(), true)) return false;
    const timeval io = timeval_of(k_probe_io_limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
    const std::string request = "HEAD / HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char head[5];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::recv(fd.get(), head + got, sizeof head - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(head, sizeof head) == "HTTP/";
}

// The chat id of each process that is a live session's child.
std::map<std::uint32_t, std::string> session_processes() {
    std::vector<std::pair<std::string, std::shared_ptr<Guarded<std::shared_ptr<process::Child>>>>> entries;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        for (const auto& [key, session] : table.sessions) entries.emplace_back(key, session.child);
    }
    std::map<std::uint32_t, std::string> out;
    for (const auto& [key, slot] : entries) {
        if (!slot) continue;
        std::optional<std::uint32_t> pid;
        {
            std::lock_guard lock(slot->mutex);
            if (slot->value && slot->value->pid() > 0) pid = static_cast<std::uint32_t>(slot->value->pid());
        }
        if (!pid) continue;
        out[*pid] = key.substr(0, key.find(k_side_session_marker));
    }
    return out;
}

}  // namespace

std::optional<std::string> capture_command_output(const std::string& program, const std::vector<std::string>& args) {
    process::SpawnOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = process::SpawnOptions::Stdio::null;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    auto run = process::run(std::move(options), std::nullopt, nullptr);
    if (!run) return std::nullopt;
    return text::lossy_utf8(run->out);
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view port_text = address.substr(colon + 1);
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    const auto port = parse_u32(port_text);
    if (!port || *port > 0xffff) return std::nullopt;
    return std::pair{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

bool is_local_listen_host(std::string_view host) {
    for (std::string_view known : {"*", "::", "::1", "[::]", "[::1]", "0.0.0.0", "127.0.0.1", "localhost"})
        if (host == known) return true;
    return false;
}

ListenCandidates parse_lsof_listeners(std::string_view output) {
    ListenCandidates out;
    std::uint32_t pid = 0;
    for_each_line(output, [&](std::string_view line) {
        if (line.empty()) return;
        if (line.front() == 'p') {
            pid = parse_u32(line.substr(1)).value_or(0);
        } else if (line.front() == 'n') {
            const auto split = split_host_port(line.substr(1));
            if (split && pid != 0 && is_local_listen_host(split->first)) out.emplace_back(split->second, pid);
        }
    });
    return out;
}

ListenCandidates parse_ss_listeners(std::string_view output) {
    ListenCandidates out;
    for_each_line(output, [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() < 4) return;
        const auto split = split_host_port(fields[3]);
        if (!split) return;
        const auto at = line.find("pid=");
        if (at == std::string_view::npos) return;
        std::string_view digits = line.substr(at + 4);
        std::size_t n = 0;
        while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
        const auto pid = parse_u32(digits.substr(0, n));
        if (!pid) return;
        std::string_view host = split->first;
        while (host.starts_with('[')) host.remove_prefix(1);
        while (host.ends_with(']')) host.remove_suffix(1);
        host = host.substr(0, host.find('%'));
        if (!is_local_listen_host(host)) return;
        out.emplace_back(split->second, *pid);
    });
    return out;
}

std::map<std::uint32_t, ProcessEntry> parse_process_table(std::string_view ps_output) {
    std::map<std::uint32_t, ProcessEntry> out;
    for_each_line(ps_output, [&](std::string_view line) {
        const auto fields = fields_of(line);
        if (fields.size() < 2) return;
        const auto pid = parse_u32(fields[0]);
        const auto parent = parse_u32(fields[1]);
        if (!pid || !parent) return;
        std::string command;
        for (std::size_t i = 2; i < fields.size(); ++i) {
            if (i > 2) command += ' ';
            command += fields[i];
        }
        const auto slash = command.rfind('/');
        out[*pid] = ProcessEntry{*parent, slash == std::string::npos ? command : command.substr(slash + 1)};
    });
    return out;
}

bool port_serves_http(std::uint16_t port) {
    auto& cache = port_answer_cache();
    const runtime::Clock& clock = runtime::clock();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.ports.find(port); it != cache.ports.end()) {
            const auto keep = it->second.answered ? std::chrono::steady_clock::duration(k_port_answer_keep)
                                                  : std::chrono::steady_clock::duration(k_port_silence_keep);
            if (clock.mono() - it->second.when < keep) return it->second.answered;
        }
    }
    const bool answered = host_answers_http("127.0.0.1", port) || host_answers_http("[::1]", port);
    std::lock_guard lock(cache.mutex);
    cache.ports[port] = PortAnswer{answered, clock.mono()};
    return answered;
}

std::vector<LocalServer> discover_local_servers() {
    const auto sessions = session_processes();
    if (sessions.empty()) return {};
    std::map<std::uint32_t, ProcessEntry> processes;
    if (auto ps = run_system_tool("ps", {"-A", "-o", "pid=,ppid=,comm="})) processes = parse_process_table(*ps);
    ListenCandidates candidates;
    const auto lsof = run_system_tool("lsof", {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpn"});
    if (lsof && !lsof->empty()) {
        candidates = parse_lsof_listeners(*lsof);
    } else if (auto ss = run_system_tool("ss", {"-ltnpH"})) {
        candidates = parse_ss_listeners(*ss);
    }
    std::vector<LocalServer> out;
    std::set<std::uint16_t> ports;
    for (const auto& [port, pid] : candidates) {
        if (ports.contains(port)) continue;
        // The agent's own servers run in its group (every session child leads one); what its
        // tools start runs in groups of their own.
        if (sessions.contains(pid)) continue;
        if (const pid_t group = ::getpgid(static_cast<pid_t>(pid)); group > 0 && sessions.contains(static_cast<std::uint32_t>(group)))
            continue;
        const std::string* owner = nullptr;
        std::uint32_t current = pid;
        for (std::size_t looked = 0; looked < k_owner_walk_limit; ++looked) {
            if (auto it = sessions.find(current); it != sessions.end()) {
                owner = &it->second;
                break;
            }
            const auto entry = processes.find(current);
            if (entry == processes.end() || entry->second.parent == 0 || entry->second.parent == current) break;
            current = entry->second.parent;
        }
        if (!owner) continue;
        if (!port_serves_http(port)) continue;
        const auto entry = processes.find(pid);
        out.push_back(LocalServer{*owner, port, "http://localhost:" + std::to_string(port) + "/",
                                  entry == processes.end() ? std::string() : entry->second.name, pid});
        ports.insert(port);
    }
    std::sort(out.begin(), out.end(), [](const LocalServer& a, const LocalServer& b) { return a.port < b.port; });
    return out;
}

nlohmann::ordered_json local_servers_json(const std::vector<LocalServer>& servers) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& server : servers) {
        nlohmann::ordered_json row;
        row["sessionId"] = server.session_id;
        row["port"] = server.port;
        row["url"] = server.url;
        row["process"] = server.process;
        row["pid"] = server.pid;
        out.push_back(std::move(row));
    }
    return out;
}

nlohmann::ordered_json installed_agents_json() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& instance : load_bridge_providers().instances) {
        if (!instance.enabled) continue;
        const auto program = resolve_agent_binary(instance);
        if (!program) continue;
        const ResolvedAgent agent = inspect_agent_program(instance, program->program, program->leading_args);
        nlohmann::ordered_json row;
        row["id"] = agent.instance_id;
        row["driver"] = agent.driver_id;
        row["name"] = agent.display_name;
        row["version"] = agent.version ? nlohmann::ordered_json(*agent.version) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace brind::bridge
