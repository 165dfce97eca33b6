// Console output of a run's commands as console_line events.
#include "agent/events/console_lines.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/events/event_emitter.hpp"

namespace brind::agent {
namespace {

TEST(ConsoleLineSink, SendsEachLineAsAConsoleLineOfTheSession) {
    std::vector<std::string> payloads;
    auto events = std::make_shared<EventEmitter>(
        [&](const std::string&, const std::string& payload) { payloads.push_back(payload); });
    tools::OutputSink sink = console_line_sink(events, "s1");
    events.reset();  // the sink keeps the emitter alive
    sink("stdout", "built 3 files");
    sink("stderr", "warning: \"x\"");
    EXPECT_EQ(payloads, (std::vector<std::string>{
                            R"({"kind":"console_line","sessionId":"s1","stream":"stdout","line":"built 3 files"})",
                            R"({"kind":"console_line","sessionId":"s1","stream":"stderr","line":"warning: \"x\""})",
                        }));
}

}  // namespace
}  // namespace brind::agent
