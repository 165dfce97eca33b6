#pragma once
// What this computer offers the bridge side of the page: the web servers bridged agents have
// started (for the preview pane), and the installed agent programs (for the agent picker).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::bridge {

struct LocalServer {
    std::string session_id;
    std::uint16_t port = 0;
    std::string url;
    std::string process;
    std::uint32_t pid = 0;
    bool operator==(const LocalServer&) const = default;
};

// A port's answer is kept this long when it spoke HTTP, and this long when it did not.
inline constexpr std::chrono::seconds k_port_answer_keep{15};
inline constexpr std::chrono::seconds k_port_silence_keep{2};
// The HEAD probe's limits: connecting, and each of writing and reading.
inline constexpr std::chrono::milliseconds k_probe_connect_limit{500};
inline constexpr std::chrono::milliseconds k_probe_io_limit{1000};
// The listening process and at most this many ancestors less one are looked at.
inline constexpr std::size_t k_owner_walk_limit = 64;

// A program's standard output (invalid UTF-8 replaced), whatever its exit status; nothing
// when it cannot be started. Standard input and error go nowhere.
std::optional<std::string> capture_command_output(const std::string& program, const std::vector<std::string>& args);

// Host and port split at the last ":"; the port an unsigned 16-bit decimal ("+" allowed).
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address);
bool is_local_listen_host(std::string_view host);

// (port, process id) pairs of local listeners, in the order the tool printed them.
using ListenCandidates = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
ListenCandidates parse_lsof_listeners(std::string_view output);
ListenCandidates parse_ss_listeners(std::string_view output);

struct ProcessEntry {
    std::uint32_t parent = 0;
    std::string name;
};
std::map<std::uint32_t, ProcessEntry> parse_process_table(std::string_view ps_output);

// Whether the port answers a HEAD request with HTTP, asked at most once per keep time.
bool port_serves_http(std::uint16_t port);

// The servers that processes below the live sessions' children listen on, sorted by port.
std::vector<LocalServer> discover_local_servers();
nlohmann::ordered_json local_servers_json(const std::vector<LocalServer>& servers);

// The enabled provider instances whose program is installed, with its version.
nlohmann::ordered_json installed_agents_json();

}  // namespace brind::bridge
