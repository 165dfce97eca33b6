#pragma once
// The route of one model call: which provider and model answer it, with which key and
// address, at what effort, and the run facts some clients send along.

#include <cstdint>
#include <optional>
#include <string>

namespace brind::state {

struct ModelRoute {
    std::string provider;
    std::string model;
    std::optional<std::string> key;       // may be empty text
    std::optional<std::string> base_url;  // overrides the provider's default address
    std::string effort;
    std::optional<std::string> session_id;
    std::optional<std::string> house_model;  // the house-settings model id the route was chosen for
    std::uint32_t max_steps = 0;
    bool fast = false;
    bool extended_effort = false;

    bool operator==(const ModelRoute&) const = default;
};

}  // namespace brind::state
