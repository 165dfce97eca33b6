#include "bridge/base/protocol_driver.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/json.hpp"

namespace brind::bridge {

Mode mode_from_approval(std::string_view approval) {
    if (approval == "full") return Mode::full;
    if (approval == "auto") return Mode::auto_;
    if (approval == "plan") return Mode::plan;
    return Mode::ask;
}

unsigned output_kind(const DriverOutput& output) {
    if (const auto* event = std::get_if<agent::AgentEvent>(&output)) return static_cast<unsigned>(event->kind());
    return k_first_own_output_kind + static_cast<unsigned>(output.index()) - 1;
}

// A driver's own code may still meet a library that throws (a JSON accessor on the wrong
// type, an allocation). The session layer's reader thread must not die of it, so every
// operation answers as for a line or call of no interest. The fuzzing build stops there
// instead, so that the input that made a driver throw is kept.
namespace {
void swallowed() noexcept {
#ifdef BRIND_DRIVER_THROW_IS_FATAL
    std::fputs("protocol driver: an operation threw\n", stderr);
    std::abort();
#endif
}

// Runs one operation; what it throws becomes `fallback`.
template <typename R, typename Op>
R guarded(R fallback, Op&& op) noexcept {
    try {
        return op();
    } catch (...) {
        swallowed();
        return fallback;
    }
}

}  // namespace

std::vector<std::string> ProtocolDriver::launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                                     const TurnSettings& settings) noexcept {
    return guarded<std::vector<std::string>>({}, [&] { return do_launch_args(resume_id, mode, settings); });
}

SetupBatch ProtocolDriver::open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                                const TurnSettings& settings) noexcept {
    return guarded<SetupBatch>({}, [&] { return do_open(cwd, resume_id, mode, settings); });
}

DriverOutputs ProtocolDriver::on_line(std::string_view line) noexcept {
    return guarded<DriverOutputs>({}, [&] { return do_on_line(line); });
}

SetupBatch ProtocolDriver::apply_settings(const TurnSettings& last, const TurnSettings& next) noexcept {
    return guarded<SetupBatch>({}, [&] { return do_apply_settings(last, next); });
}

bool ProtocolDriver::needs_restart(const TurnSettings& last, const TurnSettings& next) noexcept {
    // A driver that cannot tell gets a fresh child: settings are then certain to hold.
    return guarded(true, [&] { return do_needs_restart(last, next); });
}

std::vector<nlohmann::json> ProtocolDriver::prompt(std::string_view text, const TurnSettings& settings) noexcept {
    return guarded<std::vector<nlohmann::json>>({}, [&] { return do_prompt(text, settings); });
}

std::vector<nlohmann::json> ProtocolDriver::interrupt() noexcept {
    return guarded<std::vector<nlohmann::json>>({}, [&] { return do_interrupt(); });
}

nlohmann::json ProtocolDriver::answer(std::string_view request_id, bool allow, const nlohmann::json& input) noexcept {
    return guarded<nlohmann::json>(nullptr, [&] { return do_answer(request_id, allow, input); });
}

std::optional<std::string> ProtocolDriver::session_id() const noexcept {
    return guarded<std::optional<std::string>>(std::nullopt, [&] { return do_session_id(); });
}

std::string BridgeIdCounter::take_id(std::string_view prefix) {
    std::string id(prefix);
    id += "bm-";
    id += std::to_string(take());
    return id;
}

BridgeIdCounter& bridge_id_counter() {
    static BridgeIdCounter counter;
    return counter;
}

std::string json_value_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return json::to_compact(value);
}

}  // namespace brind::bridge
