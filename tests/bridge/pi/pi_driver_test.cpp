// The pi RPC driver against its transcripts (the opening with its settings queue and its
// failures, a turn's events, the turn's errors, the turn flags around an abort), the restart
// rule, the sign-in phrases and the extension dialogs by method, mode, id and options.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/pi/pi_driver.hpp"
#include "bridge/base/driver_rig.hpp"

namespace brind::bridge::pi_driver_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path k_pi_transcripts = fs::path(BRIND_BRIDGE_FIXTURES) / "transcripts";

PiDriver pi_for_tests() { return PiDriver({"--mode", "rpc"}, "s1"); }

TEST(PiDriver, ReplaysItsTranscripts) {
    for (const char* name :
         {"pi_open.jsonl", "pi_open_failures.jsonl", "pi_turn.jsonl", "pi_errors.jsonl", "pi_abort.jsonl"}) {
        PiDriver driver = pi_for_tests();
        EXPECT_TRUE(rig::replay_transcript(driver, k_pi_transcripts / name)) << name;
    }
}

TEST(PiDriver, RestartsOnlyWhenASettingMustBeCleared) {
    struct Case {
        const char* name;
        TurnSettings opened;
        TurnSettings last;
        TurnSettings next;
        bool restart;
    };
    const Case cases[] = {
        {"model dropped", {.model = "p/m"}, {.model = "p/m"}, {}, true},
        {"model emptied", {}, {.model = "p/m"}, {.model = ""}, true},
        {"opened with a model, last bare", {.model = "p/m"}, {}, {}, true},
        {"model changed", {.model = "p/m"}, {.model = "p/m"}, {.model = "p/n"}, false},
        {"nothing to clear", {}, {}, {}, false},
        {"level asked", {}, {}, {.effort = "high"}, false},
        {"level dropped, same model", {.effort = "high"}, {.model = "p/m", .effort = "high"}, {.model = "p/m"}, true},
        {"level dropped, both bare", {.effort = "high"}, {.effort = "high"}, {}, true},
        {"level to ultrathink", {}, {.effort = "low"}, {.effort = "ultrathink"}, true},
        {"level dropped, model changed", {}, {.model = "p/m", .effort = "high"}, {.model = "p/n"}, false},
        {"ultrathink is no level", {.effort = "ultrathink"}, {.effort = "ultrathink"}, {}, false},
        {"level changed", {.effort = "high"}, {.effort = "high"}, {.effort = "low"}, false},
    };
    for (const Case& c : cases) {
        PiDriver driver = pi_for_tests();
        driver.open("/w", std::nullopt, Mode::ask, c.opened);
        EXPECT_EQ(driver.needs_restart(c.last, c.next), c.restart) << c.name;
    }
}

TEST(PiDriver, SignInPhrasesMatchWholeWords) {
    const std::pair<const char*, bool> cases[] = {
        {"No API key found for anthropic", true},
        {"HTTP 401: UNAUTHORIZED", true},
        {"Unauthorized.", true},
        {"You are not logged in", true},
        {"Authentication failed", true},
        {"type /login to sign in", true},
        {"unauthorizedness", false},
        {"reauthentication scheduled", false},
        {"cannot read /usr/bin/login", false},
        {"see https://example.com/login-help", false},
        {"apikey missing", false},
        {"model overloaded", false},
        {"", false},
    };
    for (const auto& [text, matches] : cases) EXPECT_EQ(pi_sign_in_error(text), matches) << text;
}

TEST(PiDriver, ModelValueNeedsTwoTexts) {
    EXPECT_EQ(pi_model_value(Json{{"provider", "p"}, {"id", "a/b"}}), "p/a/b");
    EXPECT_EQ(pi_model_value(Json{{"provider", ""}, {"id", ""}}), "/");
    EXPECT_EQ(pi_model_value(Json{{"provider", "p"}, {"id", 3}}), std::nullopt);
    EXPECT_EQ(pi_model_value(Json{{"id", "m"}}), std::nullopt);
    EXPECT_EQ(pi_model_value(Json::array({"p", "m"})), std::nullopt);
}

// The extension dialogs: method x mode x id x options. Each row gives the automatic answer
// written back, the question put to the user, the cancel, or nothing; what the user's answer
// becomes follows for the questions.
TEST(PiDriver, DialogsByMethodModeIdAndOptions) {
    enum class Expect { nothing, auto_yes, ask, cancel };
    const Json k_opts = Json::array({"alpha", "beta"});
    const Json k_empty = Json::array();
    const Json k_odd = Json::array({1, "beta"});
    struct Case {
        const char* name;
        const char* method;
        Mode mode;
        Json id;
        Json options;
        Expect expect;
        // For a question: its tool, its input's message, and the user's yes and no.
        const char* tool = nullptr;
        Json message = nullptr;
        Json yes = nullptr;
        Json no = nullptr;
    };
    const Json yes_confirm_text = {{"type", "extension_ui_response"}, {"id", "d1"}, {"confirmed", true}};
    const Json no_confirm_text = {{"type", "extension_ui_response"}, {"id", "d1"}, {"confirmed", false}};
    const Json cancel_text = {{"type", "extension_ui_response"}, {"id", "d1"}, {"cancelled", true}};
    const Case cases[] = {
        {"confirm, full: answered yes", "confirm", Mode::full, "d1", nullptr, Expect::auto_yes},
        {"confirm, full, number id", "confirm", Mode::full, 42, nullptr, Expect::auto_yes},
        {"confirm, ask: asked", "confirm", Mode::ask, "d1", nullptr, Expect::ask, "Delete it?", "Really?",
         yes_confirm_text, no_confirm_text},
        {"confirm, auto: asked", "confirm", Mode::auto_, "d1", k_opts, Expect::ask, "Delete it?", "Really?",
         yes_confirm_text, no_confirm_text},
        {"confirm, plan: asked", "confirm", Mode::plan, "d1", nullptr, Expect::ask, "Delete it?", "Really?",
         yes_confirm_text, no_confirm_text},
        {"select, full: asked, never answered alone", "select", Mode::full, "d1", k_opts, Expect::ask, "Delete it?",
         "Really? (picks: alpha)",
         Json{{"type", "extension_ui_response"}, {"id", "d1"}, {"value", "alpha"}}, cancel_text},
        {"select, ask, number id", "select", Mode::ask, 7, k_opts, Expect::ask, "Delete it?", "Really? (picks: alpha)",
         Json{{"type", "extension_ui_response"}, {"id", 7}, {"value", "alpha"}},
         Json{{"type", "extension_ui_response"}, {"id", 7}, {"cancelled", true}}},
        {"select, empty options: a yes cancels", "select", Mode::ask, "d1", k_empty, Expect::ask, "Delete it?",
         "Really?", cancel_text, cancel_text},
        {"select, first option not a text", "select", Mode::full, "d1", k_odd, Expect::ask, "Delete it?", "Really?",
         cancel_text, cancel_text},
        {"input: cancelled", "input", Mode::full, "d1", nullptr, Expect::cancel},
        {"editor: cancelled", "editor", Mode::ask, 9, nullptr, Expect::cancel},
        {"confirm, null id", "confirm", Mode::full, nullptr, nullptr, Expect::nothing},
        {"confirm, empty id", "confirm", Mode::full, "", nullptr, Expect::nothing},
        {"select, null id", "select", Mode::ask, nullptr, k_opts, Expect::nothing},
        {"input, empty id", "input", Mode::ask, "", nullptr, Expect::nothing},
        {"unknown method", "setWidget", Mode::full, "d1", k_opts, Expect::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PiDriver driver = pi_for_tests();
        driver.open("/w", std::nullopt, c.mode, {});
        Json request{{"type", "extension_ui_request"}, {"method", c.method}, {"title", "Delete it?"}, {"message", "Really?"}};
        if (!c.id.is_null()) request["id"] = c.id;
        if (!c.options.is_null()) request["options"] = c.options;
        const DriverOutputs out = driver.on_line(request.dump());
        const Json got = rig::outputs_json(out);
        switch (c.expect) {
            case Expect::nothing: EXPECT_EQ(got, Json::array()); break;
            case Expect::auto_yes:
                EXPECT_EQ(got, Json::array({{{"kind", "send"},
                                             {"message",
                                              {{"type", "extension_ui_response"}, {"id", c.id}, {"confirmed", true}}}}}));
                break;
            case Expect::cancel:
                EXPECT_EQ(got, Json::array({{{"kind", "send"},
                                             {"message",
                                              {{"type", "extension_ui_response"}, {"id", c.id}, {"cancelled", true}}}}}));
                break;
            case Expect::ask: {
                ASSERT_EQ(out.size(), 1u) << got.dump();
                const auto* asked = std::get_if<PermissionRequest>(&out[0]);
                ASSERT_NE(asked, nullptr) << got.dump();
                EXPECT_EQ(asked->request_id, "s1:" + json_value_text(c.id));
                EXPECT_EQ(asked->tool, c.tool);
                EXPECT_EQ(asked->input["message"], c.message);
                EXPECT_EQ(asked->input["options"], c.options);
                EXPECT_EQ(driver.answer(asked->request_id, true, asked->input), c.yes);
                EXPECT_EQ(driver.answer(asked->request_id, false, asked->input), c.no);
                break;
            }
        }
    }
}

TEST(PiDriver, DialogTextsFallBackWhenBlank) {
    PiDriver driver = pi_for_tests();
    driver.open("/w", std::nullopt, Mode::ask, {});
    const DriverOutputs out = driver.on_line(
        R"({"type":"extension_ui_request","id":"d2","method":"select","title":"  ","options":["only"]})");
    ASSERT_EQ(out.size(), 1u);
    const auto& asked = std::get<PermissionRequest>(out[0]);
    EXPECT_EQ(asked.tool, "a Pi extension");
    EXPECT_EQ(asked.input, (Json{{"id", "d2"}, {"method", "select"}, {"title", nullptr}, {"message", "Picks: only"},
                                 {"options", Json::array({"only"})}}));
}

// An answer never says yes for a request the driver could not have asked: no usable id, or
// no method text.
TEST(PiDriver, AnswersWithoutAUsableRequestAreNoYes) {
    PiDriver driver = pi_for_tests();
    const Json inputs[] = {
        Json{{"method", "confirm"}},
        Json{{"id", nullptr}, {"method", "confirm"}},
        Json{{"id", ""}, {"method", "select"}, {"options", Json::array({"a"})}},
        Json{{"id", "d1"}, {"options", Json::array({"a"})}},
        Json{{"id", "d1"}, {"method", 3}},
        Json(nullptr),
        Json::array({"confirm"}),
    };
    for (const Json& input : inputs) {
        const Json answer = driver.answer("s1:x", true, input);
        EXPECT_EQ(answer["type"], "extension_ui_response") << input.dump();
        EXPECT_NE(answer.value("confirmed", false), true) << input.dump();
        EXPECT_FALSE(answer.contains("value")) << input.dump();
    }
}

}  // namespace
}  // namespace brind::bridge::pi_driver_tests
