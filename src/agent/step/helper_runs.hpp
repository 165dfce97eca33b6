#pragma once
// Helpers that run side by side inside one tool call (a crew's members, a research plan's
// sections): each on a blocking-pool thread, at most a given number at once, the next
// starting in order whenever one finishes. None is started once the run is stopped, and the
// call waits for every started helper to end, so no helper outlives the call that ran it: a
// stopped helper ends at its next step, its model call at once and its tool call within the
// tool's grace.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "llm/provider_errors.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

using HelperResult = llm::ProviderResult<tools::ToolOutcome>;

// Runs `run(i)` for every i below `count`, at most `width` (at least 1) at once. A slot stays
// empty for a helper that was not started because `stop` (may be null) was raised first.
std::vector<std::optional<HelperResult>> run_helpers_side_by_side(std::size_t count, std::size_t width,
                                                                  const runtime::CancelFlag* stop,
                                                                  const std::function<HelperResult(std::size_t)>& run);

// How many helpers started this way are running in the process now.
std::size_t helpers_running();

}  // namespace brind::agent
