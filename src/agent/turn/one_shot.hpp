#pragma once
// One-shot model calls outside any run: a route to a model, two messages (the command's
// instructions and its request), one reply within a time limit, its usage recorded, its
// text scrubbed of upstream names. No streaming to the page, no tools, no retries and no
// backup route: a command that gets no usable reply answers null and the page keeps what
// the user had.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/run_client.hpp"
#include "platform/result.hpp"

namespace brind::llm {
class RuntimeKeys;
}
namespace brind::state {
struct AppState;
}

namespace brind::agent {

inline constexpr std::chrono::seconds k_improve_prompt_time_limit{30};
inline constexpr std::chrono::seconds k_suggestion_time_limit{10};
inline constexpr std::chrono::seconds k_diagram_time_limit{60};

// What a one-shot command reaches of the program.
struct OneShotServices {
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<const llm::RuntimeKeys> runtime_keys;  // null: no key typed for this run
    // Records one call's tokens (input, output, cached) under a model. Empty: nothing.
    std::function<Result<void>(std::string_view model, std::uint64_t input, std::uint64_t output,
                               std::uint64_t cached)>
        record_call_usage;
};

struct OneShotRoute {
    std::shared_ptr<RunClient> client;
    std::string usage_model;  // the model id as the route resolution chose it
    bool own_key = false;     // the user's own key for the provider: no usage is recorded
};

// The gateway route with a house model, for prompt improvement and suggestions: nothing when
// the choice is another provider or model, or no usable gateway key exists; an error when
// the secret store fails or the client cannot be built.
Result<std::optional<OneShotRoute>> pick_oneshot_route(const OneShotServices& services,
                                                       const std::optional<std::string>& provider,
                                                       const std::optional<std::string>& model);

// Any configured provider, for diagram simplification.
Result<std::optional<OneShotRoute>> pick_diagram_route(const OneShotServices& services,
                                                       const std::optional<std::string>& provider,
                                                       const std::optional<std::string>& model);

// The scrubbed reply text, or nothing on a time-out or a model error. `usage_line` is the
// start of the line written to standard error when the usage cannot be recorded.
std::optional<std::string> one_shot_call(const OneShotServices& services, const OneShotRoute& route,
                                         std::string_view prompt, std::string_view request,
                                         std::chrono::milliseconds limit, std::string_view usage_line);

// ---- prompt improvement ------------------------------------------------------------------

struct ClarifyingQuestion {
    std::string q;
    std::vector<std::string> options;
    bool operator==(const ClarifyingQuestion&) const = default;
};
// A rewrite carries only text; a question answer carries only questions.
struct PromptRewrite {
    std::optional<std::string> text;
    std::vector<ClarifyingQuestion> questions;
    bool operator==(const PromptRewrite&) const = default;
};

std::string_view improve_prompt_text();
// "No project is open." or "The project's top level: " with up to 40 visible names,
// folders first.
std::string describe_project_top_level(const std::optional<std::filesystem::path>& project);
std::string improve_prompt_request(std::string_view kind, const std::optional<std::filesystem::path>& project,
                                   bool ask, std::string_view draft);
std::optional<PromptRewrite> parse_prompt_rewrite(std::string_view reply, bool ask);

// ---- next-message suggestion ---------------------------------------------------------------

std::string_view suggestion_prompt_text();
std::string suggestion_request(std::span<const std::string> asked, std::string_view reply_end);
// The suggestion from a reply, or nothing when it is not one short new line of the user's,
// or proposes an action hard to undo that the user never spoke of.
std::optional<std::string> clean_suggestion(std::string_view reply, std::span<const std::string> asked);

// ---- diagram simplification ----------------------------------------------------------------

std::string_view diagram_prompt_text();
// The Mermaid code of a reply (inside its first fence when it has one), or nothing when the
// first content line starts with no diagram keyword.
std::optional<std::string> extract_mermaid_code(std::string_view reply);

}  // namespace brind::agent
