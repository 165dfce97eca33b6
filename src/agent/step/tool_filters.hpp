#pragma once
// The two name tests that decide, before anything else, whether a tool may be used in the run
// at hand: the Chat side offers only its reading tools (and connector tools that are safe to
// read with), and the read-only modes Plan and Ask change nothing. Names are compared exactly,
// after the caller has trimmed them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/agent_mode.hpp"

namespace brind::agent {

// The connector look-ups the filters need; set-up fills them from the connector module, which
// finds a tool's connector by the id its running server is stored under. An empty member
// means no connector is live: the Chat side then refuses every connector tool, and the
// read-only modes count every connector tool as one that changes things.
struct ConnectorLookups {
    // Whether the running connector tool of that name may be used on the Chat side (its
    // connector listed and enabled, its catalogue letting it through).
    std::function<bool(std::string_view name)> usable_in_chat;
    // Whether the running connector tool of that name is marked read-only.
    std::function<bool(std::string_view name)> tool_is_read_only;
};

// Whether the tool `name` may be used on the run's side: on the code side every tool but the
// four Chat reading tools; on the Chat side its own tools and allowed connector tools.
bool tool_filtered_for_chat(AgentMode mode, std::string_view name, const ConnectorLookups& connectors);

// True when the run is in Plan or Ask and `name` may change something.
bool is_state_changing_tool(AgentMode mode, std::string_view name, const ConnectorLookups& connectors);

// A connector tool's name: at least 5 bytes, beginning "mcp__".
bool is_connector_tool_name(std::string_view name);

}  // namespace brind::agent
