#pragma once
// Keys handed over for this run of the program only, kept in memory in one store: set-up
// makes the process's store and hands it down through the services, tests build their own.
// Provider ids are trimmed and their ASCII letters lower-cased on the way in and on every
// look-up (the free-model rotation and the run's key refresh look providers up this way);
// keys are trimmed, and an absent or blank key removes the provider's entry. The gateway's
// key is also the account key its hosted search and media services use.
//
// Any thread; every read returns a copy.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brind::llm {

class RuntimeKeys {
public:
    RuntimeKeys() = default;
    RuntimeKeys(const RuntimeKeys&) = delete;
    RuntimeKeys& operator=(const RuntimeKeys&) = delete;

    void store(std::string_view provider, std::optional<std::string_view> key);
    std::optional<std::string> key_for(std::string_view provider) const;
    // The gateway's key, which its hosted services take as the account's.
    std::optional<std::string> account_key() const;

private:
    mutable std::mutex mutex_;  // guards keys_
    std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace brind::llm
