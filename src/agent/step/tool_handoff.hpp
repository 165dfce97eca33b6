#pragma once
// The hand-off of one tool call to the tool dispatcher: its own copy of the working
// environment, media paths made full before anyone judges them, the hop onto the blocking
// pool, and what a call's result tells the run about what it has read.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "approval/link_guard.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

// A copy of the run's working environment for one call: shared handles (the app, the stop
// flag, the output sink) are shared, texts copied.
tools::ToolContext clone_step_context(const tools::ToolContext& env);

// For generate_image, watch_video and view_image: "path", "image" and each text of "paths"
// made full against `base` (resolve_path_argument); every other tool and key unchanged.
nlohmann::json rewrite_media_paths(std::string_view name, const nlohmann::json& arguments,
                                   const std::filesystem::path& base);

// How long a running call may still take once the run is stopped before it is abandoned.
inline constexpr std::chrono::milliseconds k_stopped_call_grace{1'500};

// A dispatcher call running on the blocking pool. It owns everything it touches, so a caller
// that stops waiting leaves it to finish on its own.
class PoolJob {
public:
    // Blocks until the job has ended: its outcome, or the text of the failure that ended it.
    std::expected<tools::ToolOutcome, std::string> wait();
    // The same, unless `stop` is raised and the job has not ended `grace` later: nothing then,
    // and the job is left to finish on its own.
    std::optional<std::expected<tools::ToolOutcome, std::string>> wait(const runtime::CancelFlag* stop,
                                                                       std::chrono::milliseconds grace);

private:
    friend std::shared_ptr<PoolJob> run_on_blocking_pool(std::function<tools::ToolOutcome()> job);
    void finish(std::expected<tools::ToolOutcome, std::string> result);

    std::mutex mutex_;  // guards result_
    std::condition_variable done_;
    std::optional<std::expected<tools::ToolOutcome, std::string>> result_;
};

// Starts `job` on the blocking pool; a job that throws ends its handle with the exception's text.
std::shared_ptr<PoolJob> run_on_blocking_pool(std::function<tools::ToolOutcome()> job);

// The reference image of a generate_image call: its "image" text, trimmed, when not empty.
std::optional<std::string> reference_image_of_call(std::string_view name, const nlohmann::json& arguments);

// Every "url" or "link" text of a search result, walked depth first in document order, added
// to the addresses the run may open (in their compared form; other texts are skipped).
void remember_search_urls(approval::LinkGuard& guard, const nlohmann::json& result);

// The upstream-name scrub with the names this session may mention.
std::string scrub_text_for_session(std::string_view session_id, std::string_view text);

}  // namespace brind::agent
