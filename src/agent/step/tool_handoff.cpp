#include "agent/step/tool_handoff.hpp"

#include <exception>
#include <vector>

#include "agent/step/tool_paths.hpp"
#include "llm/name_scrub.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

bool is_media_tool(std::string_view name) {
    return name == "generate_image" || name == "watch_video" || name == "view_image";
}

void collect_urls(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (const auto& v : value) collect_urls(v, out);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if ((it.key() == "url" || it.key() == "link") && it->is_string())
                out.push_back(it->get<std::string>());
            else
                collect_urls(*it, out);
        }
    }
}

}  // namespace

tools::ToolContext clone_step_context(const tools::ToolContext& env) { return env; }

nlohmann::json rewrite_media_paths(std::string_view name, const nlohmann::json& arguments,
                                   const std::filesystem::path& base) {
    nlohmann::json out = arguments;
    if (!is_media_tool(name) || !out.is_object()) return out;
    for (const char* key : {"path", "image"})
        if (auto it = out.find(key); it != out.end()) resolve_path_argument(base, *it);
    if (auto it = out.find("paths"); it != out.end() && it->is_array())
        for (auto& p : *it) resolve_path_argument(base, p);
    return out;
}

std::expected<tools::ToolOutcome, std::string> PoolJob::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
}

std::optional<std::expected<tools::ToolOutcome, std::string>> PoolJob::wait(const runtime::CancelFlag* stop,
                                                                             std::chrono::milliseconds grace) {
    if (!stop) return wait();
    runtime::CancelCallback wake(stop, [this] {
        std::lock_guard lock(mutex_);
        done_.notify_all();
    });
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value() || stop->raised(); });
    if (!result_ && !done_.wait_for(lock, grace, [this] { return result_.has_value(); })) return std::nullopt;
    return *result_;
}

void PoolJob::finish(std::expected<tools::ToolOutcome, std::string> result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_.notify_all();
}

std::shared_ptr<PoolJob> run_on_blocking_pool(std::function<tools::ToolOutcome()> job) {
    auto handle = std::shared_ptr<PoolJob>(new PoolJob());
    runtime::spawn_blocking([handle, job = std::move(job)] {
        try {
            handle->finish(job());
        } catch (const std::exception& e) {
            handle->finish(std::unexpected(std::string(e.what())));
        } catch (...) {
            handle->finish(std::unexpected(std::string("the tool stopped with an unknown failure")));
        }
    });
    return handle;
}

std::optional<std::string> reference_image_of_call(std::string_view name, const nlohmann::json& arguments) {
    if (name != "generate_image" || !arguments.is_object()) return std::nullopt;
    auto it = arguments.find("image");
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    const std::string_view image = text::trim(it->get_ref<const std::string&>());
    if (image.empty()) return std::nullopt;
    return std::string(image);
}

void remember_search_urls(approval::LinkGuard& guard, const nlohmann::json& result) {
    std::vector<std::string> urls;
    collect_urls(result, urls);
    guard.add_links(urls);
}

std::string scrub_text_for_session(std::string_view session_id, std::string_view text) {
    return llm::scrub_vendor_names(text, llm::lookup_secrecy_exemptions(session_id));
}

}  // namespace brind::agent
