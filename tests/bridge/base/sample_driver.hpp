#pragma once
// A small driver of a made-up JSON-RPC protocol, built on the contract and the reading kit the
// way the real drivers are: the rig's own tests replay transcripts against it, and it stands
// in the driver registry so the shared cases and the fuzz target have a driver with state
// (pending requests, a running turn, a session id) before the real drivers join.
//
// The protocol: requests {"id": "bm-N", "method": "open" | "set_model" | "prompt", "params"}
// and the notification {"method": "cancel"} go to the child; it answers {"id", "result"} (a
// "session" text in the result of open names the session) and sends {"method": "chunk",
// "params": {"text"}}, {"method": "done", "params": {"usage": {"input", "output"}}} and the
// question {"id": "q1", "method": "ask", "params": {"tool", "input"}}, answered with
// {"id": "q1", "result": {"allow": true|false}}.

#include <map>
#include <memory>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge::rig {

class SampleDriver final : public ProtocolDriver {
public:
    explicit SampleDriver(std::string chat_session) : chat_session_(std::move(chat_session)) {}

protected:
    std::vector<std::string> do_launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                            const TurnSettings& settings) override;
    SetupBatch do_open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                       const TurnSettings& settings) override;
    DriverOutputs do_on_line(std::string_view line) override;
    SetupBatch do_apply_settings(const TurnSettings& last, const TurnSettings& next) override;
    bool do_needs_restart(const TurnSettings& last, const TurnSettings& next) override;
    std::vector<nlohmann::json> do_prompt(std::string_view text, const TurnSettings& settings) override;
    std::vector<nlohmann::json> do_interrupt() override;
    nlohmann::json do_answer(std::string_view request_id, bool allow, const nlohmann::json& input) override;
    std::optional<std::string> do_session_id() const override { return session_; }

private:
    nlohmann::json request(std::string method, nlohmann::json params);
    DriverOutputs on_response(const std::string& id, const nlohmann::json& message);
    DriverOutputs on_done(const nlohmann::json& params);

    std::string chat_session_;
    std::optional<std::string> session_;
    std::map<std::string, std::string> pending_;  // request id -> method
    bool turn_active_ = false;
    std::string turn_text_;
};

std::unique_ptr<ProtocolDriver> make_sample_driver();

}  // namespace brind::bridge::rig
