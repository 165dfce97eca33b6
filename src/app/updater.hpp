#pragma once
// The self-updater: a release description fetched from the configured endpoint, accepted
// only when its detached minisign signature (Ed25519) verifies against the configured public
// key; the artifact it names is downloaded, checked against the SHA-256 digest the signed
// description gives, and put in place of the program file (write beside, then rename).
// The installed file's digest is recorded in the data folder, so that a running copy hands
// over only to a program file that a verified update put there.

#include "platform/result.hpp"
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::app {

// A minisign public key: "Ed", an 8-byte key id and the 32-byte Ed25519 key, in base64.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};
// Accepts the base64 line alone or the whole key file (an "untrusted comment:" line first).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks a detached minisign signature over `message`: the key id must be the key's, the
// signature (pure "Ed" or BLAKE2b-prehashed "ED") must verify, and so must the global
// signature over the signature and the trusted comment. Fails with "the update's signature
// is not valid" over the reason.
Result<void> verify_minisign(std::string_view message, std::string_view signature_file,
                             const MinisignPublicKey& key);

// The signed release description.
struct ReleaseInfo {
    std::string version;
    std::string notes;
    std::string url;     // where the artifact is downloaded from
    std::string sha256;  // lower-case hex digest of the artifact
};
Result<ReleaseInfo> parse_release_info(std::string_view text);

// Compares dotted versions ("1.2.10" > "1.2.9"); a pre-release ("1.2.0-beta") sorts below
// its release. Negative, zero or positive like strcmp.
int compare_versions(std::string_view a, std::string_view b);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// verified-update.json in the data folder: the program file a verified update installed.
inline constexpr std::string_view k_verified_update_file = "verified-update.json";
struct VerifiedUpdate {
    std::string path;
    std::string sha256;
    std::string version;
};
Result<void> record_verified_update(const std::filesystem::path& data_dir, const VerifiedUpdate& record);
Result<VerifiedUpdate> read_verified_update(const std::filesystem::path& data_dir);

// Where updates come from. The signature of a description at URL is at URL + ".minisig".
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key;  // minisign public key text
};
// Fetches and verifies the release description from the first endpoint that answers.
// Nothing when the description's version is not newer than `current_version` (or the
// endpoint answers 204).
Result<std::optional<ReleaseInfo>> check_for_update(const UpdaterSettings& settings,
                                                    std::string_view current_version);

// Downloads `release`'s artifact, checks its digest, records it in `data_dir` and renames
// it over `target`.
Result<void> install_release(const ReleaseInfo& release, const std::filesystem::path& target,
                             const std::filesystem::path& data_dir);

// The program file an update replaces: APPIMAGE when set and not empty, else the program
// file this process was started from.
std::filesystem::path update_target_path();

// The answer of "plugin:updater|check" (install false: null, or {version, currentVersion,
// notes}) or of "plugin:updater|install" (checks again, then installs; null), with the
// updater settings and the version taken at start; an install keeps its records in
// `data_dir` and fails with "no app data dir" without one. Blocks: run it on the blocking pool.
struct StartValues;
Result<nlohmann::ordered_json> run_updater_command(const StartValues& start,
                                                   const std::optional<std::filesystem::path>& data_dir, bool install);

}  // namespace brind::app
