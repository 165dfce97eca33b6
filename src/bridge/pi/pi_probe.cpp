#include "bridge/pi/pi_probe.hpp"

#include <array>
#include <map>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/base/driver_json.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/programs/response_lines.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"

namespace brind::bridge {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> k_pi_standard_levels{"off", "minimal", "low", "medium", "high", "xhigh", "max"};
// After the group kill, how long the error reader may take to hand over what it read.
constexpr std::chrono::milliseconds k_pi_stderr_grace{2'000};

std::vector<std::string> pi_model_efforts(const Json& model, bool is_current, const std::vector<std::string>& levels) {
    if (flag_of(find_member(model, "reasoning")) != true) return {};
    if (is_current && !levels.empty()) return levels;
    const Json* map = find_member(model, "thinkingLevelMap");
    std::vector<std::string> efforts;
    for (std::string_view level : k_pi_standard_levels) {
        const Json* entry = map && map->is_object() ? find_member(*map, level) : nullptr;
        const bool mapped = entry != nullptr;
        const bool mapped_to_null = mapped && entry->is_null();
        if (mapped_to_null) continue;
        if ((level == "xhigh" || level == "max") && !mapped) continue;
        efforts.emplace_back(level);
    }
    return efforts;
}

// The responses filed by their text id (a later one replaces an earlier), until all three
// ids are in, the deadline passes or the reader ends.
std::map<std::string, Json> collect_pi_responses(runtime::Receiver<Json>& receiver, std::chrono::milliseconds wait) {
    std::map<std::string, Json> by_id;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (by_id.size() < 3) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto got = receiver.recv_for(deadline - now);
        if (got.status != runtime::RecvStatus::value) break;
        if (const std::string* id = string_of(find_member(*got.value, "id"))) by_id[*id] = std::move(*got.value);
    }
    return by_id;
}

// The data of a counting response (its "success" is true), else none.
const Json* pi_data(const std::map<std::string, Json>& by_id, const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end() || flag_of(find_member(it->second, "success")) != true) return nullptr;
    const Json* data = find_member(it->second, "data");
    static const Json k_null;
    return data ? data : &k_null;
}

}  // namespace

std::vector<BridgeModel> pi_models(const Json& models_data, const std::optional<std::string>& current,
                                   const std::vector<std::string>& levels) {
    std::vector<BridgeModel> models;
    const Json* list = find_member(models_data, "models");
    if (!list || !list->is_array()) return models;
    for (const Json& entry : *list) {
        auto value = pi_model_value(entry);
        if (!value) continue;
        BridgeModel model;
        const std::string* name = string_of(find_member(entry, "name"));
        model.label = name && !name->empty() ? *name : *value;
        model.description = string_or(find_member(entry, "provider"));
        model.efforts = pi_model_efforts(entry, current == value, levels);
        model.value = std::move(*value);
        models.push_back(std::move(model));
    }
    return models;
}

namespace {

// pi in its RPC mode without a stored session, all three streams piped.
process::SpawnOptions pi_probe_options(const DriverSpec& row, const ProbeRequest& request) {
    std::vector<std::string> args = request.leading_args;
    for (std::string_view a : row.args) args.emplace_back(a);
    args.emplace_back("--no-session");
    for (const auto& a : request.agent_args) args.push_back(a);
    process::SpawnOptions options = scrub_agent_env(request.program, args);
    for (const auto& pair : request.env) options.env_set.push_back(pair);
    options.cwd = request.cwd;
    options.in = process::SpawnOptions::Stdio::pipe;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::pipe;
    return options;
}

// The report from the answers by id; no state answer: signed out when pi said it has no
// models, else a failure.
Result<ProbeReport> pi_probe_report(const std::map<std::string, Json>& by_id, const std::string& stderr_all) {
    ProbeReport report;
    const Json* state = pi_data(by_id, "state");
    if (!state) {
        if (stderr_all.find(k_pi_no_models) == std::string::npos) return fail(std::string(k_pi_no_answer));
        report.auth_status = "unauthenticated";
        return report;
    }
    const Json* current_model = find_member(*state, "model");
    const std::optional<std::string> current = current_model ? pi_model_value(*current_model) : std::nullopt;
    std::vector<std::string> levels;
    if (const Json* data = pi_data(by_id, "levels"))
        if (const Json* list = find_member(*data, "levels"); list && list->is_array())
            for (const Json& level : *list)
                if (level.is_string()) levels.push_back(level.get<std::string>());
    if (const Json* data = pi_data(by_id, "models")) report.models = pi_models(*data, current, levels);
    if (!report.models.empty() || current) {
        report.auth_status = "authenticated";
        report.auth_label = "pi";
    } else {
        report.auth_status = "unauthenticated";
    }
    return report;
}

}  // namespace

Result<ProbeReport> probe_pi(const DriverSpec& row, const ProbeRequest& request, std::chrono::milliseconds wait) {
    auto spawned = process::spawn(pi_probe_options(row, request));
    if (!spawned) return fail(Error("start Pi", std::move(spawned.error())));
    std::unique_ptr<process::Child> child = std::move(*spawned);
    auto fail_with = [&child](std::string text) -> Result<ProbeReport> {
        process::kill_process_group(*child);
        return fail(std::move(text));
    };
    process::UniqueFd out = child->take_stdout();
    if (!out) return fail_with("Pi stdout");
    process::UniqueFd err = child->take_stderr();
    if (!err) return fail_with("Pi stderr");

    // Both readers own their pipes and senders, so they may outlive the probe.
    auto [response_sender, responses] = runtime::make_channel<Json>();
    auto [stderr_sender, stderr_text] = runtime::make_channel<std::string>();
    try {
        std::thread(read_response_lines, std::move(out), std::move(response_sender)).detach();
        std::thread(process::read_pipe_to_channel, std::move(err), std::move(stderr_sender)).detach();
    } catch (const std::system_error& e) {
        return fail_with(std::string("Pi stdout: ") + e.what());
    }

    for (auto [id, type] : {std::pair{"state", "get_state"}, std::pair{"models", "get_available_models"},
                            std::pair{"levels", "get_available_thinking_levels"}}) {
        nlohmann::ordered_json line;
        line["id"] = id;
        line["type"] = type;
        (void)child->write_stdin(line.dump() + "\n");
    }
    std::map<std::string, Json> by_id = collect_pi_responses(responses, wait);
    child->close_stdin();
    process::kill_process_group(*child);
    auto err_got = stderr_text.recv_for(k_pi_stderr_grace);
    const std::string stderr_all = err_got.status == runtime::RecvStatus::value ? *err_got.value : std::string();
    return pi_probe_report(by_id, stderr_all);
}

}  // namespace brind::bridge
