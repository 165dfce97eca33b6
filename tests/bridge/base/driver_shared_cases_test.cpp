// Lines no driver can read, against every registered driver: each gives no output, changes
// nothing that the driver's later answers would show, and never asks to write a yes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver_registry.hpp"
#include "driver_rig.hpp"

namespace brind::bridge::rig {
namespace {

struct BadLine {
    const char* name;
    std::string line;
};

std::vector<BadLine> bad_lines() {
    std::string huge = R"({"jsonrpc":"2.0","method":"no/such/kind","type":"no_such_type","params":{"blob":")";
    huge.append(20u << 20, 'a');
    huge += R"("}})";
    return {
        {"empty", ""},
        {"blanks", " \t  \r"},
        {"array", R"([{"id":"bm-1","result":{}},{"method":"done"}])"},
        {"empty_object", "{}"},
        {"not_json", "Loading agent... done"},
        {"invalid_utf8", "\xff\xfe\x80{\"x\xc3\x28\":1}"},
        {"cut_inside_character", "{\"jsonrpc\":\"2.0\",\"method\":\"chunk\",\"params\":{\"text\":\"caf\xc3"},
        {"twenty_megabytes", std::move(huge)},
        {"unknown_kind", R"({"jsonrpc":"2.0","method":"no/such/kind","type":"no_such_type","params":{"x":1}})"},
        {"response_to_unsent_id",
         R"({"jsonrpc":"2.0","id":"bm-999999","result":{"allow":true,"outcome":{"outcome":"selected"}}})"},
        {"response_to_unsent_number", R"({"jsonrpc":"2.0","id":999999,"result":{}})"},
        {"control_response_to_unsent_id",
         R"({"type":"control_response","response":{"subtype":"success","request_id":"bm-999999"}})"},
        {"rpc_response_to_unsent_id", R"({"type":"response","id":"bm-999999","command":"prompt","success":true})"},
    };
}


class SharedBadLines : public ::testing::TestWithParam<const RegisteredDriver*> {};

TEST_P(SharedBadLines, GiveNothingAndChangeNothing) {
    const RegisteredDriver& entry = *GetParam();
    for (const BadLine& bad : bad_lines()) {
        SCOPED_TRACE(bad.name);
        bridge_id_counter().reset_for_tests();
        auto clean = entry.make();
        entry.warm_up(*clean);
        const nlohmann::json expected = observe(*clean, entry.follow_up);

        bridge_id_counter().reset_for_tests();
        auto fed = entry.make();
        entry.warm_up(*fed);
        const std::optional<std::string> session_before = fed->session_id();
        const DriverOutputs outputs = fed->on_line(bad.line);
        EXPECT_TRUE(outputs.empty()) << outputs_json(outputs).dump();
        for (const auto& out : outputs)
            if (const auto* send = std::get_if<Send>(&out)) EXPECT_FALSE(entry.answers_yes(send->message));
        EXPECT_EQ(fed->session_id(), session_before);
        EXPECT_EQ(observe(*fed, entry.follow_up), expected);
    }
}

// A fresh driver, before anything was opened, reads the same lines the same way.
TEST_P(SharedBadLines, GiveNothingBeforeTheSessionOpens) {
    const RegisteredDriver& entry = *GetParam();
    for (const BadLine& bad : bad_lines()) {
        SCOPED_TRACE(bad.name);
        auto driver = entry.make();
        const std::optional<std::string> before = driver->session_id();
        EXPECT_TRUE(driver->on_line(bad.line).empty());
        EXPECT_EQ(driver->session_id(), before);
    }
}

std::vector<const RegisteredDriver*> all_drivers() {
    std::vector<const RegisteredDriver*> out;
    for (const auto& d : registered_drivers()) out.push_back(&d);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Registered, SharedBadLines, ::testing::ValuesIn(all_drivers()),
                         [](const auto& info) { return info.param->name; });

}  // namespace
}  // namespace brind::bridge::rig
