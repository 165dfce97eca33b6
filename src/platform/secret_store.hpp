#pragma once
// A client of the freedesktop Secret Service on the session bus. Items are found by a map
// of lookup attributes; secrets travel over an encrypted session
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"), or "plain" only when the service refuses that.
//
// Every failure is an error whose text begins with one of two prefixes:
//   "Couldn't access platform secure storage: " - the bus or the service cannot be reached;
//   "Platform secure storage failure: "          - the service was reached and failed or
//                                                  refused (a locked collection, a dismissed
//                                                  prompt, an unexpected reply...).
// followed by the reason in plain words (and, when there is no store at all, what to do about
// it); the D-Bus error sits beneath as the cause.

#include "platform/result.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::secret_store {

using Attributes = std::map<std::string, std::string>;

inline constexpr std::string_view k_access_prefix = "Couldn't access platform secure storage: ";
inline constexpr std::string_view k_failure_prefix = "Platform secure storage failure: ";
// After the reason when there is no store to ask (no service, none that starts, no bus).
inline constexpr std::string_view k_no_store_hint =
    "Keys are kept in the desktop's keyring: install a keyring that offers the Secret Service, and unlock it.";

inline constexpr std::string_view k_algorithm_dh = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::string_view k_algorithm_plain = "plain";

inline constexpr std::chrono::milliseconds k_default_call_timeout{25'000};
// A prompt waits for a person (an unlock dialog); after this it is dismissed.
inline constexpr std::chrono::milliseconds k_default_prompt_timeout{120'000};

struct Options {
    std::chrono::milliseconds call_timeout = k_default_call_timeout;
    std::chrono::milliseconds prompt_timeout = k_default_prompt_timeout;
    // Raised: a prompt being waited for is dismissed and the operation fails.
    const runtime::CancelFlag* cancel = nullptr;
    // Open the session with this algorithm only (tests use "plain"); none: encrypted first,
    // "plain" when the service answers that it does not support the encrypted one.
    std::optional<std::string> algorithm;
};

// One connection to the session bus and one open session with the service. Operations
// are serialised by the client's own lock, so one client may be shared between threads.
class Client {
public:
    static Result<std::unique_ptr<Client>> connect(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sets the secret of the item that matches `attributes` (the first unlocked one,
    // unlocking a locked match if needed); when none matches, creates an item in the
    // default collection (made as "Login" when there is none) with `attributes` plus
    // `extra_attributes` (kept on the item, not used to find it) and `label`.
    Result<void> store(const Attributes& attributes, std::string_view label, std::string_view secret,
                       const Attributes& extra_attributes = {});

    // The secret of the first unlocked match; a locked match is unlocked first (which may
    // show a prompt). None when nothing matches; an error when the match stays locked.
    Result<std::optional<std::string>> lookup(const Attributes& attributes);

    // Deletes every item that matches (unlocking locked ones first). Nothing matching is fine.
    Result<void> remove(const Attributes& attributes);

    // Whether an unlocked item matches. Never prompts: when only locked items match, the
    // result is the error "... the collection is locked".
    Result<bool> exists(const Attributes& attributes);

    // The algorithm the session was opened with.
    const std::string& algorithm() const;
    // False once the bus connection or the session was lost; open a new client then.
    bool usable() const;

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The same operations through one process-wide client, opened on first use and opened
// again after its connection or session is lost.
Result<void> store(const Attributes& attributes, std::string_view label, std::string_view secret,
                   const Attributes& extra_attributes = {});
Result<std::optional<std::string>> lookup(const Attributes& attributes);
Result<void> remove(const Attributes& attributes);
Result<bool> exists(const Attributes& attributes);

// Options for the process-wide client; drops the current one so the next call opens a
// new client with them.
void configure_shared(Options options);

}  // namespace brind::secret_store
