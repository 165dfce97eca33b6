#pragma once
// The engine's extension packages as this program sees them: the status probe, install and
// removal through the engine's own subcommands, the once-per-process pass that installs the
// default packages, the resource filter written into the engine's settings for one package,
// and the catalogue of suggested packages.
//
// The engine writes its settings file during its own install and remove runs, and this
// program rewrites it (and the web-access settings) too: every such run and rewrite holds one
// process-wide lock, and every rewrite goes through a temporary file and a rename.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::engine {

inline constexpr std::string_view k_source_empty = "package source is empty";
inline constexpr std::uint64_t k_query_limit_secs = 60;
inline constexpr std::uint64_t k_install_limit_secs = 300;
inline constexpr std::string_view k_catalogue_snapshot = "2026-09-12";
// The web-access package at the version the node search script was written against.
inline constexpr std::string_view k_web_access_source = "npm:pi-web-access@0.28.0";

struct EnginePackage {
    std::string source;
    std::string name;
    std::optional<std::string> path;
    bool filtered = false;
    bool operator==(const EnginePackage&) const = default;
};

struct EngineStatus {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> binary;
    std::vector<EnginePackage> packages;
    std::optional<std::string> error;
};
nlohmann::ordered_json status_json(const EngineStatus& status);

struct EngineCatalogEntry {
    std::string_view name;
    std::uint64_t downloads;
    std::string_view summary;
};
std::span<const EngineCatalogEntry> engine_catalogue();
// {"snapshot", "packages": [{name, source, downloads, summary}]}.
nlohmann::ordered_json catalogue_json();

// The sources the default pass installs when the engine lists no package of that name.
std::span<const std::string_view> default_engine_packages();

// The lock that every engine install, removal and settings rewrite of this process holds.
std::mutex& engine_settings_lock();

Result<std::string> normalize_package_source(std::string_view source);

// The packages of the engine's "list" output.
std::vector<EnginePackage> parse_package_list(std::string_view output);

EngineStatus engine_status(const std::filesystem::path& folder);

Result<std::string> install_engine_package(std::string_view source, const std::filesystem::path& folder);
Result<std::string> remove_engine_package(std::string_view source, const std::filesystem::path& folder);
// One result per non-blank source: {source, ok, error when not ok}.
nlohmann::ordered_json install_engine_packages(const std::vector<std::string>& sources,
                                               const std::filesystem::path& folder);

// The settings file: PI_CODING_AGENT_DIR/settings.json, else ~/.pi/agent/settings.json (home
// USERPROFILE, else HOME); an error when there is no home.
Result<std::filesystem::path> engine_settings_path();
// Sets `extensions` of the `packages` entry whose source is `source`; a file that does not
// parse is left as it is.
Result<void> write_resource_filter(const std::filesystem::path& settings, std::string_view source,
                                   const std::vector<std::string>& extensions);

// The web-access package's settings file: PI_CODING_AGENT_DIR, else XDG_CONFIG_HOME/pi (or an
// existing ~/.pi/web-search.json), else ~/.pi; nothing without a home.
std::optional<std::filesystem::path> web_search_settings_path();
// Turns off the web-access package's own workflow ("workflow": "none"); every failure is
// ignored.
void turn_off_web_access_workflow();

// The default pass: the first call starts it on a thread of its own, and every call waits
// for it (a raised `stop` ends the wait with "cancelled"; the pass goes on). The sources it
// installed.
Result<std::vector<std::string>> ensure_default_engine_packages(const std::filesystem::path& folder,
                                                                const runtime::CancelToken& stop = nullptr);
// Starts the pass without waiting (the start-up step).
void start_default_engine_packages(const std::filesystem::path& folder,
                                   std::function<void(const std::vector<std::string>&)> done = {});
void reset_default_packages_for_tests();

}  // namespace brind::engine
