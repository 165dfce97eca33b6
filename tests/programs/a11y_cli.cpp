// Prints an accessibility worker's answers as JSON lines, for checks from outside the tests:
//   a11y_cli [--repeat N] list WINDOW              the controls of one X11 window (decimal or 0x hex id)
//   a11y_cli [--repeat N] type WINDOW NAME TEXT     types TEXT into the control named NAME
//   a11y_cli [--repeat N] invoke WINDOW NAME [ROLE] runs the control's action
//   a11y_cli [--repeat N] sequence WINDOW NAME...   acts on the named controls in turn
//   a11y_cli point X Y...                          the control at each desk point (pairs of coordinates)
// Every request but the point claims the window in the scan table and waits for each answer as
// the desktop tools do (5 s); an answer that does not come marks the window timed out. With
// --repeat the request runs N times in this one process, so a marked window is refused.
// The desktop facts come from the small X11 reader of the tests, on DISPLAY.

#include "a11y/control_workers.hpp"
#include "a11y/workers.hpp"
#include "a11y/xcb_facts.hpp"
#include "platform/channel.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace a11y = brind::a11y;
namespace runtime = brind::runtime;
using Json = nlohmann::ordered_json;

constexpr auto k_point_wait = std::chrono::seconds(60);
constexpr auto k_answer_deadline = std::chrono::seconds(5);

Json control_json(const a11y::ListedControl& c) {
    return {{"name", c.name},   {"role", c.role},     {"automationId", c.automation_id},
            {"x", c.x},         {"y", c.y},           {"width", c.width},
            {"height", c.height}, {"enabled", c.enabled}};
}

int usage() {
    std::cerr << "usage: a11y_cli [--repeat N] list WINDOW | type WINDOW NAME TEXT | invoke WINDOW NAME [ROLE] | "
                 "sequence WINDOW NAME... | a11y_cli point X Y [X Y]...\n";
    return 2;
}

int print(const Json& j) {
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return j.contains("error") ? 1 : 0;
}

Json error_json(const brind::Error& e) { return {{"error", e.message()}}; }

// One answer within the deadline; on a time-out the window is marked and nothing is given.
template <class T>
std::optional<T> await(runtime::Receiver<T>& rx, const a11y::WindowScanClaim& claim, std::uint32_t window,
                       bool& timed_out) {
    auto got = rx.recv_for(k_answer_deadline);
    if (got.status == runtime::RecvStatus::value) return std::move(got.value);
    if (got.status == runtime::RecvStatus::timeout) {
        a11y::mark_window_scan_timed_out(window, claim.cancel);
        timed_out = true;
    }
    return std::nullopt;
}

struct Command {
    std::string mode;
    std::uint32_t window = 0;
    std::vector<std::string> args;
};

template <class Request>
Request base_request(a11y::WindowScanClaim& claim, const Command& cmd, const a11y::DesktopFacts& facts) {
    Request r;
    r.guard = std::move(claim.guard);
    r.window = cmd.window;
    r.cancel = claim.cancel;
    r.facts = facts;
    return r;
}

Json run_list(a11y::WindowScanClaim claim, const Command& cmd, const a11y::DesktopFacts& facts) {
    auto [tx, rx] = runtime::make_channel<a11y::ListReply>();
    auto r = base_request<a11y::ListRequest>(claim, cmd, facts);
    r.reply = std::move(tx);
    if (!a11y::start_list_worker(std::move(r))) return {{"error", "no worker"}};
    bool late = false;
    auto got = await(rx, claim, cmd.window, late);
    if (!got) return {{"error", late ? "no answer in time" : "no answer"}};
    if (!*got) return error_json(got->error());
    auto list = Json::array();
    for (const auto& c : **got) list.push_back(control_json(c));
    return {{"controls", list}};
}

Json run_type(a11y::WindowScanClaim claim, const Command& cmd, const a11y::DesktopFacts& facts) {
    auto [tx, rx] = runtime::make_channel<a11y::TypeReply>();
    auto r = base_request<a11y::TypeRequest>(claim, cmd, facts);
    r.reply = std::move(tx);
    r.wanted_name = cmd.args.at(0);
    r.text = cmd.args.at(1);
    if (!a11y::start_type_worker(std::move(r))) return {{"error", "no worker"}};
    bool late = false;
    auto got = await(rx, claim, cmd.window, late);
    if (!got) return {{"error", late ? "no answer in time" : "no answer"}};
    if (!*got) return error_json(got->error());
    return {{"found", control_json((*got)->control)}, {"typed", (*got)->typed}};
}

Json run_invoke(a11y::WindowScanClaim claim, const Command& cmd, const a11y::DesktopFacts& facts) {
    auto [found_tx, found_rx] = runtime::make_channel<a11y::ListedControl>();
    auto [tx, rx] = runtime::make_channel<a11y::InvokeOutcome>();
    auto r = base_request<a11y::InvokeRequest>(claim, cmd, facts);
    r.found = std::move(found_tx);
    r.reply = std::move(tx);
    r.wanted_name = cmd.args.at(0);
    if (cmd.args.size() > 1) r.wanted_role = cmd.args[1];
    if (!a11y::start_invoke_worker(std::move(r))) return {{"error", "no worker"}};
    Json out = Json::object();
    bool late = false;
    auto got = await(rx, claim, cmd.window, late);
    // The found control, when there was one, came before the outcome.
    if (auto found = found_rx.try_recv(); found.status == runtime::RecvStatus::value)
        out["found"] = control_json(*found.value);
    if (!got) return {{"error", late ? "no answer in time" : "no answer"}};
    if (!*got) {
        out["error"] = got->error().message();
        return out;
    }
    out["nothingDone"] = (*got)->nothing_done;
    out["word"] = (*got)->word ? Json((*got)->word.value()) : Json(nullptr);
    return out;
}

Json run_sequence(a11y::WindowScanClaim claim, const Command& cmd, const a11y::DesktopFacts& facts) {
    auto [found_tx, found_rx] = runtime::make_channel<a11y::FoundMessage>();
    auto [step_tx, step_rx] = runtime::make_channel<a11y::StepReply>();
    auto r = base_request<a11y::SequenceRequest>(claim, cmd, facts);
    r.found = std::move(found_tx);
    r.step = std::move(step_tx);
    for (const auto& name : cmd.args) r.steps.push_back({name, std::nullopt});
    r.step_count = r.steps.size();
    r.run_stop = runtime::make_cancel_token();
    if (!a11y::start_sequence_worker(std::move(r))) return {{"error", "no worker"}};
    auto steps = Json::array();
    bool late = false;
    for (std::size_t i = 0; i < cmd.args.size(); ++i) {
        auto found = await(found_rx, claim, cmd.window, late);
        if (!found) break;
        if (!*found) return {{"steps", steps}, {"error", found->error().message()}};
        Json step = {{"found", control_json(**found)}};
        auto reply = await(step_rx, claim, cmd.window, late);
        if (!reply) {
            steps.push_back(step);
            break;
        }
        if (!*reply) {
            steps.push_back(step);
            return {{"steps", steps}, {"error", reply->error().message()}};
        }
        step["acted"] = **reply ? Json(reply->value().value()) : Json(nullptr);
        steps.push_back(step);
        if (!**reply) break;
    }
    Json out = {{"steps", steps}};
    if (late) out["error"] = "no answer in time";
    return out;
}

int run_point(int argc, char** argv, int first, const a11y::DesktopFacts& facts) {
    std::vector<a11y::DeskPoint> points;
    for (int i = first; i + 1 < argc; i += 2)
        points.push_back({static_cast<std::int32_t>(std::atoi(argv[i])), static_cast<std::int32_t>(std::atoi(argv[i + 1]))});
    auto [tx, rx] = runtime::make_channel<a11y::PointAnswer>();
    if (!a11y::start_point_worker({tx, std::move(points), runtime::make_cancel_token(), facts})) return 1;
    tx.reset();
    auto got = rx.recv_for(k_point_wait);
    if (got.status != runtime::RecvStatus::value) return print({{"error", "no answer"}});
    if (!*got.value) return print(error_json(got.value->error()));
    auto list = Json::array();
    for (const auto& hit : **got.value) {
        if (!hit) {
            list.push_back(nullptr);
            continue;
        }
        auto j = control_json(hit->control);
        j["clickable"] = hit->clickable;
        list.push_back(j);
    }
    return print({{"points", list}});
}

bool arity_fits(const Command& cmd) {
    if (cmd.mode == "list") return cmd.args.empty();
    if (cmd.mode == "type") return cmd.args.size() == 2;
    if (cmd.mode == "invoke") return cmd.args.size() == 1 || cmd.args.size() == 2;
    if (cmd.mode == "sequence") return !cmd.args.empty();
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int repeat = 1;
    if (argc > 2 && std::string(argv[1]) == "--repeat") {
        repeat = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    if (argc <= first) return usage();
    auto facts = a11y_test::xcb_desktop_facts(static_cast<std::uint32_t>(getpid()));
    const std::string mode = argv[first];
    if (mode == "point") {
        if (argc - first < 3 || (argc - first - 1) % 2 != 0) return usage();
        return run_point(argc, argv, first + 1, facts);
    }
    if (argc <= first + 1) return usage();
    Command cmd{mode, static_cast<std::uint32_t>(std::strtoul(argv[first + 1], nullptr, 0)), {}};
    for (int i = first + 2; i < argc; ++i) cmd.args.emplace_back(argv[i]);
    if (!arity_fits(cmd)) return usage();
    int status = 0;
    for (int n = 0; n < repeat; ++n) {
        auto claim = a11y::claim_window_scan(cmd.window, facts);
        if (!claim) {
            status |= print(error_json(claim.error()));
            continue;
        }
        Json answer = mode == "list"     ? run_list(std::move(*claim), cmd, facts)
                      : mode == "type"   ? run_type(std::move(*claim), cmd, facts)
                      : mode == "invoke" ? run_invoke(std::move(*claim), cmd, facts)
                                         : run_sequence(std::move(*claim), cmd, facts);
        status |= print(answer);
    }
    return status;
}
