#pragma once
// The one interface every model call goes through: given the conversation, the tool
// schemas and three optional callbacks, a client streams one model reply. Clients are
// immutable after construction and are used from several threads at once.
//
// A call is a blocking function run on a worker thread. It takes the run's stop flag; when
// the flag is raised the call ends at once with the error "cancelled", the transfer is
// abandoned, and no callback runs after the call has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/chat_message.hpp"
#include "llm/provider_errors.hpp"
#include "llm/tool_args.hpp"
#include "state/model_route.hpp"

namespace brind::runtime {
class CancelFlag;
}

namespace brind::llm {

struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;  // an object once read by parse_tool_arguments

    bool operator==(const ToolCall&) const = default;
};

// Each callback may be empty. They are called from the thread that runs the call, in
// stream order, never concurrently, and must not block.
struct StreamCallbacks {
    std::function<void(std::string_view)> on_text;
    std::function<void(std::string_view)> on_reasoning;
    std::function<void(const ToolCall&)> on_tool_call;
};

struct ModelReply {
    std::optional<std::uint64_t> output_ms;  // first to last output delta; only for a proper end
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;
    std::string finish_reason;  // as sent; empty when none arrived
    TokenUsage usage;
    std::optional<nlohmann::json> provider_state;  // travels back on the assistant message
    bool incomplete = false;                       // the stream was cut before its proper end

    bool operator==(const ModelReply&) const = default;
};

enum class ClientKind { fusion, chat_completions, responses, anthropic, gemini };
std::string_view client_kind_name(ClientKind kind);

// Provider state leaves a client wrapped as {"client": kind, "model": id, "state": value}, so
// the next request replays it only to the same kind of client and the same model; reasoning
// items of one provider are meaningless, or refused, at another. `tag_provider_state` wraps,
// `provider_state_for` unwraps what the given client may replay: the inner value when the tag
// matches (model compared exactly), nothing when it names another client or model, and an
// untagged value as it stands.
nlohmann::json tag_provider_state(ClientKind kind, std::string_view model, nlohmann::json state);
const nlohmann::json* provider_state_for(const ChatMessage& message, ClientKind kind, std::string_view model);

// What every client is told of its route: the provider (as the route names it, for labels
// and per-provider rules), its address, the key ("" for none), the model, the effort text,
// and the session id the OpenCode providers get in "x-opencode-session".
struct ClientConfig {
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string effort;
    std::optional<std::string> opencode_session;

    bool operator==(const ClientConfig&) const = default;
};

class ChatClient {
public:
    virtual ~ChatClient() = default;
    virtual ClientKind kind() const = 0;
    // `tools` should be an array of function-tool schemas; anything else means no tools.
    // `cancel` may be null.
    virtual ProviderResult<ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                              StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const = 0;
};

// Whether a route goes to the Responses API: GPT, Grok and Muse models reached through the
// OpenCode providers (the model id trimmed and ASCII-lower-cased; "opencodego" read as
// "opencode-go").
bool prefers_responses_api(std::string_view provider, std::string_view model);

class RuntimeKeys;

// Picks and builds the client for a route. It only reads the route and, for the free
// rotation, the keys handed over for this run: no input or output, no provider is
// contacted. Errors: "unknown provider '{id}'" and the OpenCode Gemini text.
Result<std::unique_ptr<ChatClient>> client_for_model(const state::ModelRoute& route, const RuntimeKeys& runtime_keys);

// The config of a client for a route: provider and model as the route names them, the
// address by base_url_for, the key or "", the effort and the OpenCode session id.
ClientConfig client_config(const state::ModelRoute& route);

// The route's base address when present and not blank (as given), else the provider's.
std::string base_url_for(std::string_view provider, const std::optional<std::string>& base_url);

// The id the OpenCode providers get in "x-opencode-session": the route's session id, or a
// fresh "brindlemarsh-{nanos}-{counter}"; none for every other provider.
std::optional<std::string> opencode_session_id(const state::ModelRoute& route);

}  // namespace brind::llm
