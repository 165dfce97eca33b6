#pragma once
// The drivers under test. Each driver adds its entry to registered_drivers() (in
// driver_registry.cpp), and the shared cases (bad lines, the fuzz target) run against it.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge::rig {

struct RegisteredDriver {
    std::string name;  // a test name: letters, digits and "_"
    std::function<std::unique_ptr<ProtocolDriver>()> make;
    // The same driver for one chat, as the session layer makes it.
    std::function<std::unique_ptr<ProtocolDriver>(const std::string& chat)> for_chat;
    // Brings a fresh driver to the state the shared cases start from: opened, acknowledged,
    // a turn running with a permission request pending.
    std::function<void(ProtocolDriver&)> warm_up;
    // Lines of the protocol that read the driver's state when fed after a case (a response to
    // a pending id, a turn's end): a state change shows in what they give.
    std::vector<std::string> follow_up;
    // Whether a line the driver asks to write says yes to a permission request.
    std::function<bool(const nlohmann::json&)> answers_yes;
};

const std::vector<RegisteredDriver>& registered_drivers();
// The entry named `name`; the test fails without one.
const RegisteredDriver& registered_driver(std::string_view name);
// A case's parameter is shown by the driver's name.
inline void PrintTo(const RegisteredDriver* driver, std::ostream* os) { *os << driver->name; }

// Whether a line a driver asks to write (a Send, a batch message, a prompt, interrupt or
// answer line) is a JSON value that writes as valid UTF-8 and reads back.
bool writes_as_json(const nlohmann::json& value);

}  // namespace brind::bridge::rig
