#include "bridge/acp/acp_probe.hpp"

#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "bridge/acp/acp_driver.hpp"
#include "bridge/programs/agent_env.hpp"
#include "bridge/base/driver_json.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/process_lines.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

void read_stdout_lines(process::UniqueFd out, runtime::Sender<std::string> sender) {
    process::LineReader reader(std::move(out));
    for (;;) {
        process::LineRead line = reader.read_line_capped(process::k_json_line_cap);
        if (!line.is_line()) break;
        if (!sender.send(text::lossy_utf8(line.text))) break;
    }
    reader.close();
    sender.reset();
}

void read_whole_output(process::UniqueFd out, runtime::Sender<std::string> sender) {
    std::string bytes = process::read_to_end_capped(std::move(out), k_probe_output_cap);
    (void)sender.send(text::lossy_utf8(bytes));
    sender.reset();
}

namespace {

std::int64_t acp_now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

bool object_or_true(const Json* value) { return value && (value->is_object() || (value->is_boolean() && value->get<bool>())); }

void write_line(process::Child& child, const Json& value) {
    (void)child.write_stdin(value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

// A child of the agent program: its command with `tail` after it, the pairs in its
// environment only, standard error discarded, and a detached reader thread running `body` on
// its standard output. The child is stopped with its group on every failure here.
struct AcpChild {
    std::unique_ptr<process::Child> child;
    runtime::Receiver<std::string> output;
};
using ReaderBody = void (*)(process::UniqueFd, runtime::Sender<std::string>);

Result<AcpChild> start_acp_child(const ProbeRequest& request, const std::vector<std::string>& tail, bool piped_input,
                                 ReaderBody body) {
    process::SpawnOptions options = scrub_agent_env(request.program, request.leading_args);
    for (const auto& arg : tail) options.argv.push_back(arg);
    for (const auto& pair : request.env) options.env_set.push_back(pair);
    if (!request.cwd.empty()) options.cwd = request.cwd;
    options.in = piped_input ? process::SpawnOptions::Stdio::pipe : process::SpawnOptions::Stdio::null;
    options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    auto spawned = process::spawn(std::move(options));
    if (!spawned) return fail(Error("start the coding agent", std::move(spawned.error())));
    std::unique_ptr<process::Child> child = std::move(*spawned);
    process::UniqueFd out = child->take_stdout();
    if (!out) {
        process::kill_process_group(*child);
        return fail("agent stdout");
    }
    auto [sender, receiver] = runtime::make_channel<std::string>();
    try {
        std::thread(body, std::move(out), std::move(sender)).detach();
    } catch (const std::system_error& e) {
        process::kill_process_group(*child);
        return fail(Error("start the probe's reader", Error(e.what())));
    }
    return AcpChild{std::move(child), std::move(receiver)};
}

// A side command: its whole output as text when it came within `wait`, else none. The
// command is stopped with its group in every case before the text is looked at.
std::optional<std::string> run_side_command(const ProbeRequest& request, const std::vector<std::string>& tail,
                                            std::chrono::milliseconds wait) {
    auto started = start_acp_child(request, tail, false, read_whole_output);
    if (!started) return std::nullopt;
    auto got = started->output.recv_until(std::chrono::steady_clock::now() + wait);
    process::kill_process_group(*started->child);
    if (got.status != runtime::RecvStatus::value) return std::nullopt;
    return std::move(*got.value);
}

// Words split at runs of Unicode white space.
std::vector<std::string> unicode_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = text::decode_char(text, pos);
        const std::size_t len = c.len ? c.len : 1;
        if (c.valid && text::is_unicode_space(c.value)) {
            if (!current.empty()) words.push_back(std::exchange(current, {}));
        } else {
            current.append(text.substr(pos, len));
        }
        pos += len;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string label_from_id(std::string_view id) {
    std::string spaced(id);
    for (char& c : spaced)
        if (c == '.' || c == '_' || c == '-') c = ' ';
    const std::string_view trimmed = trim(spaced);
    if (trimmed.empty()) return {};
    const auto first = text::decode_char(trimmed, 0);
    const std::size_t len = first.len ? first.len : 1;
    return text::unicode_upper(trimmed.substr(0, len)) + std::string(trimmed.substr(len));
}

std::vector<std::string> string_items(const Json* array) {
    std::vector<std::string> out;
    if (array && array->is_array())
        for (const Json& item : *array)
            if (const std::string* s = string_of(&item)) out.push_back(*s);
    return out;
}

// The probe's models, read from the driver's state.
std::vector<BridgeModel> probe_models(const AcpState& state) {
    Json available = Json::array();
    if (const Json* a = find_member(state.models, "availableModels"); a && a->is_array())
        available = *a;
    else if (const Json* b = find_path(state.init_result, "_meta.modelState.availableModels"); b && b->is_array())
        available = *b;
    std::vector<std::string> efforts;
    for (const Json& option : state.config_options)
        if (const std::string* c = string_of(find_member(option, "category")); c && *c == "thought_level") {
            for (const AcpChoice& choice : config_option_choices(option))
                if (choice.value != "default") efforts.push_back(choice.value);
            break;
        }
    std::vector<BridgeModel> models;
    if (const Json* option = find_model_option(state.config_options)) {
        for (const AcpChoice& choice : config_option_choices(*option)) {
            BridgeModel model{.value = choice.value, .label = choice.name, .description = choice.description};
            if (model.description.empty())
                for (const Json& entry : available)
                    if (const std::string* id = string_of(find_member(entry, "modelId")); id && *id == choice.value) {
                        model.description = string_or(find_member(entry, "description"));
                        break;
                    }
            model.efforts = model_efforts(available, efforts, choice.value);
            models.push_back(std::move(model));
        }
    } else {
        for (const Json& entry : available) {
            const std::string* id = string_of(find_member(entry, "modelId"));
            if (!id) continue;
            models.push_back(BridgeModel{.value = *id,
                                         .label = string_or(find_member(entry, "name"), *id),
                                         .description = string_or(find_member(entry, "description")),
                                         .efforts = model_efforts(available, efforts, *id)});
        }
    }
    if (state.display_name == "DeepSeek")
        for (BridgeModel& model : models)
            if (model.value.starts_with("deepseek/")) model.value.erase(0, 9);
    return models;
}

// Unsigned decimal digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> version_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::string strip_suffix_words(std::string name) {
    for (std::string_view suffix : {" models", " Models"})
        while (name.size() >= suffix.size() && name.ends_with(suffix)) name.erase(name.size() - suffix.size());
    return name;
}

}  // namespace

std::vector<SignInMethod> acp_sign_in_methods(const Json& auth_methods, std::string_view program) {
    std::vector<SignInMethod> methods;
    if (!auth_methods.is_array()) return methods;
    for (const Json& entry : auth_methods) {
        const std::string* id = string_of(find_member(entry, "id"));
        if (!id) continue;
        if (const std::string* type = string_of(find_member(entry, "type")); type && *type == "env_var") continue;
        SignInMethod method;
        method.id = *id;
        if (const std::string* name = string_of(find_member(entry, "name")); name && !name->empty() && *name != *id)
            method.name = *name;
        else
            method.name = label_from_id(*id);
        method.description = string_or(find_member(entry, "description"));
        bool terminal = false;
        const Json* meta = find_member(entry, "_meta");
        const Json* terminal_auth = meta ? find_member(*meta, "terminal-auth") : nullptr;
        const std::string* type = string_of(find_member(entry, "type"));
        if (terminal_auth && terminal_auth->is_object()) {
            terminal = true;
            method.args = string_items(find_member(*terminal_auth, "args"));
        } else if (type && *type == "terminal") {
            terminal = true;
            method.args = string_items(find_member(entry, "args"));
        } else {
            const auto pieces = text::split(method.description, "`");
            for (std::size_t i = 1; i < pieces.size(); i += 2) {
                if (i + 1 >= pieces.size()) break;  // no closing backquote
                auto words = unicode_words(pieces[i]);
                if (words.empty() || words.front() != program) continue;
                method.args.assign(words.begin() + 1, words.end());
                terminal = true;
                break;
            }
        }
        method.kind = terminal ? "terminal" : "agent";
        methods.push_back(std::move(method));
    }
    return methods;
}

ProviderAuth deepseek_key_status(const ProbeRequest& request, std::chrono::milliseconds wait) {
    const ProviderAuth signed_in{.status = "authenticated", .label = "DeepSeek API key"};
    for (const auto& [name, value] : request.env)
        if (name.size() == 16 && text::equals_ci(name, "deepseek_api_key") && !trim(value).empty()) return signed_in;
    if (const char* key = std::getenv("DEEPSEEK_API_KEY"); key && text::is_valid_utf8(key) && !trim(key).empty())
        return signed_in;
    const auto output = run_side_command(request, {"auth", "list", "--format", "json"}, wait);
    if (!output) return {};
    auto parsed = parse_driver_line(trim(*output));
    if (!parsed) return {};
    if (parsed->is_array())
        for (const Json& entry : *parsed) {
            const std::string* id = string_of(find_member(entry, "id"));
            const Json* connections = find_member(entry, "connections");
            if (id && *id == "deepseek" && connections && connections->is_array() && !connections->empty())
                return signed_in;
        }
    return {.status = "unauthenticated", .label = std::nullopt};
}

bool antigravity_usage_supported(const std::optional<std::string>& version) {
    if (!version) return false;
    std::string_view text = trim(*version);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    bool pre_release = false;
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre_release = true;
        core = text.substr(0, dash);
    }
    if (const auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
    std::vector<std::uint64_t> numbers;
    for (std::string_view piece : text::split(core, ".")) {
        const auto n = version_number(piece);
        if (!n) break;
        numbers.push_back(*n);
    }
    if (numbers.size() < 3) return false;
    const std::uint64_t want[3] = {1, 1, 11};
    for (int i = 0; i < 3; ++i) {
        if (numbers[i] > want[i]) return true;
        if (numbers[i] < want[i]) return false;
    }
    return !pre_release;
}

std::optional<UsageLimits> antigravity_usage_from_text(std::string_view text, std::int64_t now_ms) {
    std::optional<Json> value = parse_driver_line(trim(text));
    if (!value)
        for (std::string_view line : text::split(text, "\n")) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            if ((value = parse_driver_line(trim(line)))) break;
        }
    if (!value) return std::nullopt;
    UsageLimits limits;
    limits.checked_at = format_iso_utc_ms(now_ms);
    const Json* groups = find_path(*value, "command.data.groups");
    const Json* turns = find_member(*value, "num_turns");
    const bool zero_turns = turns && turns->is_number_unsigned() && turns->get<std::uint64_t>() == 0;
    if (!zero_turns || !groups || !groups->is_array()) {
        limits.unavailable = UsageUnavailable{.reason = "unsupported", .message = std::nullopt};
        return limits;
    }
    for (const Json& group : *groups) {
        const std::string group_name = strip_suffix_words(string_or(find_member(group, "name"), "Models"));
        const Json* buckets = find_member(group, "buckets");
        if (!buckets || !buckets->is_array()) continue;
        for (const Json& bucket : *buckets) {
            const Json* fraction = find_member(bucket, "remaining_fraction");
            if (!fraction || !fraction->is_number()) continue;
            const double used = (1.0 - fraction->get<double>()) * 100.0;
            const std::string* window = string_of(find_member(bucket, "window"));
            std::string kind = "other", label;
            std::optional<std::uint64_t> minutes;
            if (window && *window == "5h") {
                kind = "session", label = "5-hour", minutes = 300;
            } else if (window && *window == "weekly") {
                kind = "weekly", label = "Weekly", minutes = 10080;
            } else {
                label = string_or(find_member(bucket, "name"), "Limit");
            }
            std::optional<std::string> resets;
            if (const std::string* reset = string_of(find_member(bucket, "reset_time")))
                if (const auto ms = parse_iso_timestamp_ms(*reset); ms && *ms > 0) resets = format_iso_utc_ms(*ms);
            std::string id = string_or(find_member(bucket, "id"), group_name + "-" + kind);
            limits.windows.push_back(usage_window(std::move(id), kind, label + " \u00b7 " + group_name,
                                                  std::isfinite(used) ? used : 100.0, minutes, std::move(resets)));
        }
    }
    return limits;
}

UsageLimits antigravity_usage(const ProbeRequest& request, std::chrono::milliseconds wait) {
    std::vector<std::string> tail;
    for (std::size_t i = 0; i < request.agent_args.size(); ++i) {
        const std::string& arg = request.agent_args[i];
        if (arg == "--app-data-dir") {
            tail.push_back(arg);
            if (i + 1 < request.agent_args.size()) tail.push_back(request.agent_args[i + 1]);
            break;
        }
        if (arg.starts_with("--app-data-dir=")) {
            tail.emplace_back("--app-data-dir");
            tail.push_back(arg.substr(15));
            break;
        }
    }
    for (const char* arg : {"-p", "/usage", "--output-format", "json"}) tail.emplace_back(arg);
    const auto output = run_side_command(request, tail, wait);
    const std::int64_t now = acp_now_unix_ms();
    std::optional<UsageLimits> limits = output ? antigravity_usage_from_text(*output, now) : std::nullopt;
    if (!limits) return usage_limits_probe_failed(now, std::string("Antigravity could not read usage."));
    return std::move(*limits);
}

namespace {

// How the wait for the probe's session ended: the session is open, the agent refused it (a
// sign-in is needed, or another failure), or no answer came in time.
struct AcpSessionWait {
    enum class Outcome { ready, failed, late };
    Outcome outcome = Outcome::late;
    std::string message;
};

// Hands the agent's lines to the driver until the session request `ready` is acknowledged,
// a fatal line comes, the output ends or the deadline passes. Every permission asked is
// refused.
AcpSessionWait wait_for_acp_session(AcpDriver& driver, process::Child& child, runtime::Receiver<std::string>& receiver,
                                    const std::string& ready, std::chrono::steady_clock::time_point deadline,
                                    const std::string& name) {
    using Outcome = AcpSessionWait::Outcome;
    AcpSessionWait wait;
    for (;;) {
        auto got = receiver.recv_until(deadline);
        if (got.status == runtime::RecvStatus::timeout) {
            wait.message = name + " did not answer in time.";
            return wait;
        }
        if (got.status == runtime::RecvStatus::closed) {
            wait.message = name + " stopped before it answered.";
            return wait;
        }
        for (DriverOutput& output : driver.on_line(*got.value)) {
            if (auto* ask = std::get_if<PermissionRequest>(&output)) {
                write_line(child, driver.answer(ask->request_id, false, ask->input));
            } else if (auto* send = std::get_if<Send>(&output)) {
                write_line(child, send->message);
            } else if (auto* ack = std::get_if<Acknowledged>(&output)) {
                if (ack->id != ready) continue;
                wait.outcome = Outcome::ready;
                return wait;
            } else if (auto* fatal = std::get_if<Fatal>(&output)) {
                wait.outcome = Outcome::failed;
                wait.message = fatal->message;
                return wait;
            }
        }
    }
}

// Closes (or deletes) the probe's session where the agent offers it, so that no stored
// session is left behind, and waits at most the close wait for the answer.
void close_probe_session(const AcpState& state, process::Child& child, runtime::Receiver<std::string>& receiver,
                         std::chrono::milliseconds wait) {
    const Json* caps = find_path(state.init_result, "agentCapabilities.sessionCapabilities");
    std::optional<std::string> method;
    if (caps && object_or_true(find_member(*caps, "close")))
        method = "session/close";
    else if (caps && object_or_true(find_member(*caps, "delete")))
        method = "session/delete";
    if (!method) return;
    const nlohmann::ordered_json close{{"id", "probe-close"},
                                       {"jsonrpc", "2.0"},
                                       {"method", *method},
                                       {"params", {{"sessionId", *state.acp_session}}}};
    (void)child.write_stdin(close.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    const auto close_deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto got = receiver.recv_until(close_deadline);
        if (got.status != runtime::RecvStatus::value) break;
        if (got.value->find("\"probe-close\"") != std::string::npos) break;
    }
}

// What the agent said of itself; `signed_in` false: it asked for a sign-in.
ProbeReport acp_probe_report(const DriverSpec& row, const ProbeRequest& request, const AcpState& state, bool signed_in,
                             const AcpProbeWaits& waits) {
    ProbeReport report;
    if (const std::string* version = string_of(find_path(state.init_result, "agentInfo.version"))) report.version = *version;
    if (!signed_in) {
        report.auth_status = "unauthenticated";
    } else {
        report.auth_status = "authenticated";
        report.auth_label = state.account_tier;
        if (row.id == "deepseek") {
            ProviderAuth auth = deepseek_key_status(request, waits.command);
            report.auth_status = std::move(auth.status);
            report.auth_label = std::move(auth.label);
        }
    }
    if (const Json* methods = find_member(state.init_result, "authMethods"); methods && methods->is_array())
        report.sign_in_methods = acp_sign_in_methods(*methods, row.program);
    report.can_sign_out = object_or_true(find_path(state.init_result, "agentCapabilities.auth.logout"));
    if (row.id == "antigravity" && request.include_usage && report.auth_status == "authenticated" &&
        antigravity_usage_supported(report.version))
        report.usage_limits = antigravity_usage(request, waits.command);
    report.models = probe_models(state);
    return report;
}

}  // namespace

Result<ProbeReport> probe_acp_agent(const DriverSpec& row, const ProbeRequest& request, const AcpProbeWaits& waits) {
    std::vector<std::string> tail(row.args.begin(), row.args.end());
    tail.insert(tail.end(), request.agent_args.begin(), request.agent_args.end());
    auto started = start_acp_child(request, tail, true, read_stdout_lines);
    if (!started) return fail(std::move(started.error()));
    process::Child& child = *started->child;
    runtime::Receiver<std::string>& receiver = started->output;

    const std::string name(row.name);
    auto driver = new_acp_driver(row, "probe");
    SetupBatch batch = driver->open(request.cwd, std::nullopt, Mode::ask, TurnSettings{});
    for (const Json& message : batch.messages) write_line(child, message);
    const std::string ready = batch.await_ids.empty() ? std::string() : batch.await_ids.front();

    using Outcome = AcpSessionWait::Outcome;
    const AcpSessionWait wait = wait_for_acp_session(*driver, child, receiver, ready,
                                                     std::chrono::steady_clock::now() + waits.session, name);
    const AcpState& state = driver->state();
    if (wait.outcome == Outcome::ready && state.acp_session) close_probe_session(state, child, receiver, waits.close);
    process::kill_process_group(child);

    if (wait.outcome == Outcome::late) return fail(wait.message);
    if (wait.outcome == Outcome::failed && !state.sign_in_needed) return fail(wait.message);
    return acp_probe_report(row, request, state, wait.outcome != Outcome::failed, waits);
}

}  // namespace brind::bridge
