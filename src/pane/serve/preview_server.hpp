#pragma once
// The preview file server: a small HTTP/1.1 server on 127.0.0.1 that serves the user's
// project as real pages to the web interface and the browser pane. Persistent connections
// (pipelined requests answered in turn), GET and HEAD only, one byte range at most, no
// caching, no listings. Nothing outside the chosen root is ever served: paths are contained
// by their canonical form.

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {
struct AppState;
}

namespace brind::pane {

// A battle copy behind a host "battle-{id}-{side}.localhost": the copy's side folder and
// the battle's stored prefix (the project's place inside its repository).
struct BattleSide {
    std::filesystem::path side_folder;
    std::string prefix;
};

// The scene player page among the embedded page's assets.
inline constexpr std::string_view k_scene_player_asset = "code/scene_player.html";

inline constexpr std::chrono::milliseconds k_preview_head_deadline{10'000};
inline constexpr std::size_t k_preview_max_waiting = 1024;

struct PreviewServerConfig {
    // The folder a local request is served from: the open project, else the workspace.
    std::function<std::filesystem::path()> local_root;
    // The battle copy a host names, or nothing; unset: no battle host is served.
    std::function<std::optional<BattleSide>(std::string_view host)> battle_side;
    // The page answered at "/__scene-player"; empty: that path is looked up as a file.
    std::string scene_player_page;
    // How long a connection has from its accept, or from its last answer, to send its next
    // request, however it drips it in: a kept-alive connection quiet for longer is closed. A
    // test may shorten it.
    std::chrono::milliseconds head_deadline = k_preview_head_deadline;
    // Connections that may wait for a worker while every worker is busy (a worker serves one
    // connection while it stays open); one more is answered 503 and closed. The workers'
    // number is fixed (256).
    std::size_t max_waiting = k_preview_max_waiting;
};

// The port of the process's preview server; 0 while none runs.
std::uint16_t preview_server_port();

class PreviewServer {
public:
    // Binds 127.0.0.1 on a port the system picks and starts accepting.
    static Result<std::unique_ptr<PreviewServer>> start(PreviewServerConfig config);
    ~PreviewServer();
    PreviewServer(const PreviewServer&) = delete;
    PreviewServer& operator=(const PreviewServer&) = delete;

    std::uint16_t port() const;

    struct Impl;

private:
    explicit PreviewServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts the process's server, which runs until the process ends, and records its port.
// On failure the port stays 0 and the error says why.
Result<std::uint16_t> start_preview_server(PreviewServerConfig config);

// "http://127.0.0.1:{port}" of the process's server, or nothing while none runs.
std::optional<std::string> preview_server_url();
// The server path of a project file: relative to the current root, segments joined by "/".
// Nothing for the root itself, a missing file or one outside the root; an error only for a
// path the resolver refuses ("path is empty").
Result<std::optional<std::string>> preview_route(const state::AppState& state, std::string_view path);

// Helpers of the request handler.
std::string preview_mime_type(const std::filesystem::path& file);
// The Host value trimmed and lower-cased, without its port ("[::1]" kept whole).
std::string preview_host_name(std::string_view host_value);
bool is_loopback_host(std::string_view host);
// The target without query or fragment, percent escapes decoded, invalid UTF-8 replaced.
std::string decode_request_path(std::string_view target);
// The regular file (or folder's index.html) `decoded` names under `root`, or nothing for a
// dot segment, a NUL, a link or path that leads outside, or a missing file.
std::optional<std::filesystem::path> resolve_served_file(const std::filesystem::path& root, std::string_view decoded);
// The folder a battle copy serves: the side folder, or the folder its prefix names inside
// it; nothing for an absolute prefix, ".." or empty segments, or a folder that resolves
// outside the side folder or does not exist.
std::optional<std::filesystem::path> battle_served_folder(const BattleSide& side);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
// The one range a Range value asks of a file of `size` bytes (size > 0), or nothing when it
// cannot be satisfied. Only the first of several ranges counts.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size);

}  // namespace brind::pane
