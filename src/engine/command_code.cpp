#include "engine/command_code.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "engine/engine_agent.hpp"
#include "engine/json_fields.hpp"
#include "llm/name_scrub.hpp"
#include "platform/child_env.hpp"
#include "platform/child_groups.hpp"
#include "platform/files.hpp"
#include "platform/process_search.hpp"
#include "platform/text.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::engine {

namespace detail {
extern const unsigned char k_helper_package_json[];
extern const std::size_t k_helper_package_json_size;
extern const unsigned char k_helper_package_lock[];
extern const std::size_t k_helper_package_lock_size;
}  // namespace detail

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 4> k_helper_names = {"commandcode.cmd", "commandcode", "command-code.cmd",
                                                            "command-code"};
constexpr std::array<std::string_view, 6> k_todo_tools = {"todo", "todos", "todoread", "todowrite", "todo_read",
                                                          "todo_write"};

using detail::regular_file_at;

std::string string_or_empty(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t count_of(const json& usage, std::string_view key) {
    auto it = usage.find(key);
    if (it == usage.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

bool todo_tool(std::string_view name) { return text::is_one_of(name, k_todo_tools); }

// "limit" counts unless it stands inside "turn limit".
bool names_a_limit(std::string_view lower) {
    for (std::size_t at = lower.find("limit"); at != std::string_view::npos; at = lower.find("limit", at + 1))
        if (at < 5 || lower.substr(at - 5, 5) != "turn ") return true;
    return false;
}

struct HelperRunState {
    std::vector<std::string> texts;
    std::optional<std::string> final_text;
    std::optional<std::string> failure;
    TokenUsage usage;
    std::map<std::string, json, std::less<>> pending_inputs;
    StartedTools started;
};

void emit(const HelperRequest& request, DelegateEvent event) {
    if (request.event_observer) request.event_observer(event);
}

bool tool_started(const HelperRunState& state, std::string_view id) { return state.started.contains(id); }

void note_tool_start(HelperRunState& state, const HelperRequest& request, const std::string& id,
                     const std::string& name) {
    if (id.empty() || todo_tool(name) || tool_started(state, id)) return;
    json input = nullptr;
    if (auto it = state.pending_inputs.find(id); it != state.pending_inputs.end()) {
        input = std::move(it->second);
        state.pending_inputs.erase(it);
    }
    state.started[id] = {name, input};
    emit(request, DelegateEvent{DelegateEvent::ToolStart{id, name, input}});
}

void handle_result(HelperRunState& state, const json& value) {
    if (auto usage = value.find("usage"); usage != value.end() && usage->is_object()) {
        const std::uint64_t read = count_of(*usage, "cacheReadTokens"), in = count_of(*usage, "inputTokens");
        state.usage = TokenUsage{in > read ? in - read : 0, count_of(*usage, "outputTokens"),
                                 read + count_of(*usage, "cacheWriteTokens"), false};
    }
    if (const std::string final_text = string_or_empty(value, "finalText"); !text::trim(final_text).empty())
        state.final_text = final_text;
    if (string_or_empty(value, "subtype") == "error" && !state.failure) {
        auto error = value.find("error");
        state.failure = classify_command_code_failure(
            error != value.end() && error->is_string() ? error->get<std::string>() : std::string("error"));
    }
}

void handle_event(HelperRunState& state, const HelperRequest& request, const json& event) {
    const std::string type = string_or_empty(event, "type");
    if (type == "message_end") {
        auto content = event.find("content");
        if (content == event.end() || !content->is_array()) return;
        std::string joined;
        for (const json& item : *content)
            if (item.is_object() && string_or_empty(item, "type") == "text" && item.contains("text") &&
                item["text"].is_string())
                joined += item["text"].get<std::string>();
        if (text::trim(joined).empty()) return;
        state.texts.push_back(joined);
        emit(request, DelegateEvent{DelegateEvent::Text{joined}});
    } else if (type == "tool_queued") {
        const std::string id = string_or_empty(event, "toolCallId");
        if (id.empty()) return;
        state.pending_inputs[id] = event.contains("input") ? event["input"] : json(nullptr);
    } else if (type == "tool_running") {
        note_tool_start(state, request, string_or_empty(event, "toolCallId"), string_or_empty(event, "toolName"));
    } else if (text::is_one_of(type, {"tool_completed", "tool_cancelled", "tool_error", "tool_failed"})) {
        const std::string id = string_or_empty(event, "toolCallId"), name = string_or_empty(event, "toolName");
        if (id.empty() || todo_tool(name)) return;
        if (!tool_started(state, id)) note_tool_start(state, request, id, name);
        auto entry = take_started_tool(state.started, id);
        if (!entry) return;
        bool failed = type != "tool_completed";
        if (auto is_error = event.find("isError"); is_error != event.end() && *is_error == true) failed = true;
        else if (auto error = event.find("error"); error != event.end() && !error->is_null()) failed = true;
        emit(request, DelegateEvent{DelegateEvent::ToolEnd{id, entry->first, entry->second, !failed}});
    } else if (type == "run_error") {
        const json::json_pointer message("/error/message");
        state.failure = classify_command_code_failure(
            event.contains(message) && event[message].is_string() ? event[message].get<std::string>()
                                                                  : std::string("error"));
    }
}

void handle_value(HelperRunState& state, const HelperRequest& request, const json& value) {
    if (!value.is_object()) return;
    const std::string type = string_or_empty(value, "type");
    if (type == "result") handle_result(state, value);
    else if (type == "event")
        if (auto event = value.find("event"); event != value.end() && event->is_object())
            handle_event(state, request, *event);
}

std::string final_reply_text(const HelperRunState& state) {
    if (state.final_text) return std::string(text::trim(*state.final_text));
    if (!state.texts.empty()) return std::string(text::trim(state.texts.back()));
    return {};
}

// Installs the pinned helper into our prefix from the package and lock files we carry, so
// that its dependencies are the ones it was published with (a dependency that floated to a
// later release stops it from starting); npm's own scripts do not run.
Result<void> install_helper(const HelperRequest& request, const HelperOptions& options) {
    if (options.install_prefix.empty()) return fail("the helper is not installed on this PC");
    std::error_code ec;
    fs::create_directories(options.install_prefix, ec);
    const auto carried = [](const unsigned char* bytes, std::size_t size) {
        return std::string_view(reinterpret_cast<const char*>(bytes), size);
    };
    if (!files::write_file_atomically(options.install_prefix / "package.json",
                                      carried(detail::k_helper_package_json, detail::k_helper_package_json_size)) ||
        !files::write_file_atomically(options.install_prefix / "package-lock.json",
                                      carried(detail::k_helper_package_lock, detail::k_helper_package_lock_size)))
        return fail("the helper's one-time install failed: its folder cannot be written");
    process::SpawnOptions spawn;
    spawn.argv = {"npm", "ci", "--ignore-scripts", "--no-fund", "--no-audit"};
    spawn.cwd = options.install_prefix.string();
    spawn.in = spawn.out = spawn.err = process::SpawnOptions::Stdio::null;
    process::withhold_inherited_env(spawn, tools::provider_key_variables());
    auto started = process::spawn_bounded(std::move(spawn));
    if (!started) return fail("the helper could not be installed: npm is not available on this PC");
    process::Child& npm = **started;
    auto ended = npm.wait_until(std::chrono::steady_clock::now() + options.install_limit, request.cancel.get());
    if (!ended) return fail("the helper's one-time install failed: " + ended.error().message());
    if (!*ended) {
        process::kill_process_group(npm);
        if (request.cancel && request.cancel->raised()) return fail(std::string(k_cancelled));
        return fail("the helper's one-time install took too long");
    }
    if (!(*ended)->success()) return fail("the helper's one-time install failed");
    return {};
}

EngineLaunch helper_launch(const fs::path& found) {
    fs::path folder = found.parent_path();
    if (folder.empty()) folder = ".";
    const fs::path script = folder / "node_modules" / "command-code" / "dist" / "index.mjs";
    if (regular_file_at(script)) {
        const fs::path node_exe = folder / "node.exe";
        return EngineLaunch{regular_file_at(node_exe) ? node_exe.string() : std::string("node"), {script.string()}};
    }
    return EngineLaunch{found.string(), {}};
}

std::string helper_model(const std::optional<std::string>& model) {
    if (model) {
        const std::string_view m = text::trim(*model);
        if (m.find('/') != std::string_view::npos) return std::string(m);
    }
    return std::string(k_helper_default_model);
}

HelperError plain(std::string message) { return HelperError{std::move(message), std::nullopt}; }

}  // namespace

std::optional<fs::path> find_command_code_binary(const fs::path& install_prefix) {
    if (const char* named = std::getenv("BRINDLEMARSH_CMDCODE_PATH"); named && text::is_valid_utf8(named)) {
        const fs::path file{std::string(text::trim(named))};
        if (!file.empty() && regular_file_at(file)) return file;
    }
    // Only absolute folders of PATH, and only files the user may run: a relative piece would
    // name whatever folder we happen to stand in.
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) folders = process::path_entries(path);
    if (!install_prefix.empty()) {
        folders.push_back(install_prefix / "bin");
        folders.push_back(install_prefix / "node_modules" / ".bin");
    }
    for (const auto& folder : folders)
        for (auto name : k_helper_names)
            if (auto found = process::find_in_folders(name, {folder})) return found;
    return std::nullopt;
}

std::string classify_command_code_failure(std::string_view message) {
    const std::string lower = text::ascii_lower(message);
    if (text::contains_any(lower, {"401", "authentication", "authorization"})) return std::string(k_helper_sign_in_failure);
    if (text::contains_any(lower, {"402", "429", "insufficient", "credit", "quota", "balance"}) || names_a_limit(lower))
        return std::string(k_helper_used_up);
    if (text::contains_any(lower, {"max-turns", "max turns", "turn limit"})) return std::string(k_helper_out_of_steps);
    return std::string(k_helper_error);
}

namespace {

// The helper's program, installed first when this PC has none.
std::expected<fs::path, HelperError> helper_binary(const HelperRequest& request, const HelperOptions& options) {
    if (auto found = find_command_code_binary(options.install_prefix)) return *found;
    if (auto installed = install_helper(request, options); !installed)
        return std::unexpected(plain(installed.error().message()));
    if (auto found = find_command_code_binary(options.install_prefix)) return *found;
    return std::unexpected(plain("the helper is not installed on this PC"));
}

std::vector<std::string> helper_arguments(const std::string& prompt, const std::optional<std::string>& model) {
    const std::string task = std::string(k_helper_unattended_rule) + " " + std::string(k_engine_language_rule) + " " +
                             std::string(k_engine_program_search_rule) + "\n\n" + prompt;
    std::vector<std::string> args;
    for (std::string arg : {std::string("-p"), task, std::string("--output-format"), std::string("json"),
                            std::string("--yolo"), std::string("--trust"), std::string("--skip-onboarding"),
                            std::string("--no-auto-update"), std::string("--no-session"), std::string("--max-turns"),
                            std::string("150"), std::string("--model"), helper_model(model)})
        args.push_back(std::move(arg));
    return args;
}

// Reads the helper's values until its output ends; a cancel or the time limit ends its process
// group and answers with the usage seen so far.
std::expected<void, HelperError> follow_helper_output(const HelperRequest& request, const HelperOptions& options,
                                                      process::Child& child, JsonChildStreams& streams,
                                                      HelperRunState& state) {
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    LingeringOutput lingering(k_reader_grace);
    for (;;) {
        if (request.cancel && request.cancel->raised()) {
            process::kill_process_group(child);
            return std::unexpected(HelperError{std::string(k_cancelled), state.usage});
        }
        if (std::chrono::steady_clock::now() > deadline) {
            process::kill_process_group(child);
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
            return std::unexpected(HelperError{"the helper timed out after " + std::to_string(secs) + "s", state.usage});
        }
        auto next = streams.values.recv_for(k_poll);
        if (next.status == runtime::RecvStatus::timeout) {
            lingering.end_if_lingering(child);
            continue;
        }
        if (next.status == runtime::RecvStatus::closed) return {};
        handle_value(state, request, *next.value);
    }
}

EngineOutput helper_output(HelperRunState& state, const process::ExitStatus& status) {
    if (!status.success() && !state.failure)
        state.failure = status.code == 8 ? std::string(k_helper_out_of_steps) : std::string(k_helper_error);
    const std::string reply = final_reply_text(state);
    std::string output = reply;
    if (state.failure) output = reply.empty() ? *state.failure : reply + "\n\n(" + *state.failure + ")";
    EngineOutput result;
    result.output = llm::scrub_vendor_names(text::take_chars(output, k_output_chars), {});
    result.usage = state.usage;
    result.code = exit_code_of(status);
    result.success = status.success() && !state.failure;
    return result;
}

}  // namespace

HelperResult run_command_code_helper(const HelperRequest& request, const HelperOptions& options) {
    const std::string prompt(text::trim(request.prompt));
    if (prompt.empty()) return std::unexpected(plain("delegation requires a non-empty prompt"));
    const std::string key = request.key ? std::string(text::trim(*request.key)) : std::string();
    if (key.empty()) return std::unexpected(plain("the helper has no account key on this PC yet - sign in to the app first"));
    auto found = helper_binary(request, options);
    if (!found) return std::unexpected(std::move(found.error()));
    const EngineLaunch launch = helper_launch(*found);

    process::SpawnOptions spawn = launch_options(launch, helper_arguments(prompt, request.model), request.folder);
    // The key goes to the helper's environment only: never its arguments, never a log.
    spawn.env_set = {{"COMMAND_CODE_API_KEY", key}, {"COMMANDCODE_SKIP_UPDATES", "1"}};
    auto started = process::spawn_bounded(std::move(spawn));
    if (!started) return std::unexpected(plain("the helper could not start on this PC"));
    process::Child& child = **started;
    process::UniqueFd out = child.take_stdout();
    if (!out) return std::unexpected(plain("helper stdout"));
    process::UniqueFd err = child.take_stderr();
    if (!err) return std::unexpected(plain("helper stderr"));

    JsonChildStreams streams = start_json_child_readers("helper", std::move(out), std::move(err), request.stderr_observer);
    HelperRunState state;
    if (auto followed = follow_helper_output(request, options, child, streams, state); !followed)
        return std::unexpected(std::move(followed.error()));

    const process::ExitStatus status = finish_json_child(child, request.cancel, streams, options.exit_wait, k_reader_grace);
    return helper_output(state, status);
}

}  // namespace brind::engine
