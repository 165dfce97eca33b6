#include "driver_registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "sample_driver.hpp"

namespace brind::bridge::rig {
namespace {

// Opened, acknowledged, a turn running, a question pending.
void warm_up_sample(ProtocolDriver& driver) {
    const TurnSettings settings{.model = "m1"};
    driver.launch_args(std::nullopt, Mode::ask, settings);
    for (const auto& id : driver.open("/work", std::nullopt, Mode::ask, settings).await_ids)
        driver.on_line(R"({"id":")" + id + R"(","result":{"session":"s-1"}})");
    driver.prompt("hello", settings);
    driver.on_line(R"({"method":"chunk","params":{"text":"Hi"}})");
    driver.on_line(R"({"id":"q1","method":"ask","params":{"tool":"Bash","input":{"command":"ls"}}})");
}

bool sample_answers_yes(const nlohmann::json& line) {
    const auto* allow = line.is_object() && line.contains("result") && line["result"].is_object()
                            ? &line["result"]
                            : nullptr;
    return allow && allow->contains("allow") && (*allow)["allow"] != false;
}

}  // namespace

const std::vector<RegisteredDriver>& registered_drivers() {
    static const std::vector<RegisteredDriver> drivers{
        {.name = "sample",
         .make = make_sample_driver,
         .for_chat = [](const std::string& chat) -> std::unique_ptr<ProtocolDriver> {
             return std::make_unique<SampleDriver>(chat);
         },
         .warm_up = warm_up_sample,
         .follow_up = {R"({"id":"bm-3","result":{}})", R"({"method":"chunk","params":{"text":" there"}})",
                       R"({"method":"done","params":{"usage":{"input":5,"output":2}}})"},
         .answers_yes = sample_answers_yes},
    };
    return drivers;
}

const RegisteredDriver& registered_driver(std::string_view name) {
    for (const auto& driver : registered_drivers())
        if (driver.name == name) return driver;
    ADD_FAILURE() << "no registered driver " << name;
    return registered_drivers().front();
}

bool writes_as_json(const nlohmann::json& value) {
    try {
        const std::string text = value.dump();  // throws on invalid UTF-8
        return brind::json::parse_strict(text).has_value();
    } catch (...) {
        return false;
    }
}

}  // namespace brind::bridge::rig
