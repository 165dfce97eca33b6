// Fuzz target: one input is a session of every registered protocol driver. The input is cut
// into lines; a line whose first byte is '0' to '8' calls the operation of that number with
// the rest of the line (made valid UTF-8) as its argument (0 open, 1 apply_settings, 2 needs_restart, 3 prompt,
// 4 interrupt, 5 answer, 6 launch_args, 7 session_id, 8 a refusal), every other line is a line
// the child wrote. An odd first byte starts from the driver's warmed-up state (a turn running,
// a permission request pending) instead of a fresh driver.
//
// Besides the sanitizers' findings, and an operation that throws (which the fuzzing build of
// the drivers turns into an abort), every line a driver asks to write must be a JSON value
// that writes as valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/driver_registry.hpp"
#include "platform/text.hpp"

namespace brind::bridge::rig {
namespace {

void check_line(const RegisteredDriver& entry, const nlohmann::json& line) {
    if (writes_as_json(line)) return;
    std::fprintf(stderr, "driver_lines_fuzz: %s asked to write a line that is not JSON\n", entry.name.c_str());
    std::abort();
}

void check_lines(const RegisteredDriver& entry, const std::vector<nlohmann::json>& lines) {
    for (const auto& line : lines) check_line(entry, line);
}

TurnSettings settings_from(std::string_view bytes) {
    TurnSettings s;
    if (!bytes.empty()) s.model = std::string(bytes);
    if (bytes.size() > 2) s.effort = std::string(bytes.substr(0, 4));
    s.fast = bytes.size() % 2 == 1;
    return s;
}

void run_session(const RegisteredDriver& entry, std::string_view input) {
    bridge_id_counter().reset_for_tests();
    auto driver = entry.make();
    if (!input.empty() && (static_cast<unsigned char>(input[0]) & 1)) entry.warm_up(*driver);
    TurnSettings last;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        const char op = line.empty() ? '\0' : line[0];
        // Arguments come from the page and from the driver's own outputs, both valid UTF-8.
        const std::string rest = brind::text::lossy_utf8(line.empty() ? line : line.substr(1));
        const Mode mode = static_cast<Mode>(rest.size() % 4);
        switch (op) {
            case '0': check_lines(entry, driver->open(rest, std::nullopt, mode, last).messages); break;
            case '1': {
                const TurnSettings next = settings_from(rest);
                check_lines(entry, driver->apply_settings(last, next).messages);
                last = next;
                break;
            }
            case '2': driver->needs_restart(last, settings_from(rest)); break;
            case '3': check_lines(entry, driver->prompt(rest, last)); break;
            case '4': check_lines(entry, driver->interrupt()); break;
            case '5': check_line(entry, driver->answer(rest, rest.size() % 2 == 0, nlohmann::json::object())); break;
            case '6': driver->launch_args(rest, mode, last); break;
            case '7': driver->session_id(); break;
            case '8': check_line(entry, driver->answer(rest, false, nlohmann::json(rest))); break;
            default:
                for (const DriverOutput& out : driver->on_line(line))
                    if (const auto* send = std::get_if<Send>(&out)) check_line(entry, send->message);
                driver->session_id();
        }
        if (input.empty()) break;
    }
}

}  // namespace
}  // namespace brind::bridge::rig

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : brind::bridge::rig::registered_drivers()) brind::bridge::rig::run_session(entry, input);
    return 0;
}
