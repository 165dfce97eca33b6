#pragma once
// The client of the hosted media function: one POST per request with the account key as its
// bearer token, result downloads that only ever travel over https, and the studio catalogue,
// a process-wide copy of the studio servers the function offers, refreshed in the background.
//
// The request operations block their thread until the reply is in, the time-out ran out or
// the stop flag was raised: call them from blocking work, never from a command worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::llm {
class RuntimeKeys;
}

namespace brind::media {

// The hosted media function of this build.
inline constexpr std::string_view k_media_endpoint = "https://api.brindlemarsh.app/functions/v1/media";

// How long a download may take as a whole, and the most it may bring (256 MiB).
inline constexpr std::chrono::seconds k_download_limit{180};
inline constexpr std::uint64_t k_download_max_bytes = 256ULL * 1024 * 1024;
// The catalogue refresh's request limit, and the age past which a cached copy is refreshed.
inline constexpr std::chrono::seconds k_catalogue_request_limit{15};
inline constexpr std::chrono::seconds k_catalogue_fresh_for{60};

// Error texts callers compare with.
inline constexpr std::string_view k_sign_in_text = "sign in to generate images and videos";
inline constexpr std::string_view k_stopped_text = "stopped";
inline constexpr std::string_view k_no_link_text = "the result had no usable link";
inline constexpr std::string_view k_generation_failed_text = "the generation failed";
inline constexpr std::string_view k_result_too_big_text = "the result is too big to fetch";

// Where the media function is and whose key it takes. Set-up makes one for the process; tests
// point it at a stand-in.
struct MediaService {
    // The account key's store; null: no key, nothing is ever sent.
    std::shared_ptr<const llm::RuntimeKeys> keys;
    std::string endpoint{k_media_endpoint};
    // Certificate authorities to trust instead of the system's (tests only).
    std::string ca_file;
    // The most a result download may bring; tests lower it rather than send 256 MiB.
    std::uint64_t max_download_bytes = k_download_max_bytes;

    std::optional<std::string> account_key() const;
};

// Why a request failed, for callers that retry what was lost on the way but not a refusal.
enum class MediaFailure : std::uint8_t { no_key, stopped, refused, transport };

// One request with `body` (the caller builds all of it, "action" included), a total limit
// of `timeout`, abandoned with "stopped" while `stop` is raised before the reply's head.
// Status 200 answers the reply's JSON (null when the whole body is not JSON); any other
// status fails with the reply's text "message" or "the generation failed"; a body cut off
// fails with the client's text.
Result<nlohmann::json> call_media_function(const MediaService& service, const nlohmann::json& body,
                                           std::chrono::seconds timeout, const runtime::CancelFlag& stop,
                                           MediaFailure* why = nullptr);

// The bytes behind a result link: https only, on every hop of a redirect too ("the result had
// no usable link"); 400 to 599 fail with the status; over the service's cap fails; a raised
// `stop` ends it with "stopped" at any point. No key is sent.
Result<std::string> download_media_result(const MediaService& service, std::string_view url,
                                          const runtime::CancelFlag& stop);

// Starts one background refresh of the studio catalogue (none while one runs) and returns at
// once; without an account key it empties the catalogue instead.
void refresh_media_catalogue(const MediaService& service);

// A copy of the catalogue's servers in the function's order; empty when nothing is cached. A
// missing copy, or one older than k_catalogue_fresh_for on the process clock, starts a
// refresh; the older copy is still answered. Never waits for the network.
nlohmann::json cached_studio_catalogue(const MediaService& service);

// Whether a refresh thread is running (tests wait on it).
bool catalogue_refresh_running();
// Empties the catalogue and the picked studio model (tests only; no refresh may be running).
void reset_media_state_for_tests();
// Puts `servers` in the catalogue as fetched at `fetched_at` (tests only).
void store_catalogue_for_tests(nlohmann::json servers, std::chrono::steady_clock::time_point fetched_at);

}  // namespace brind::media
