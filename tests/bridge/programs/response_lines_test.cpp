#include "bridge/programs/response_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace brind::bridge {
namespace {

TEST(ResponseLines, OnlyResponseObjectsReachTheChannel) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string input =
        "{\"type\":\"response\",\"id\":1}\n"
        "\n"
        "starting up...\n"
        "{\"type\":\"event\",\"id\":2}\n"
        "[{\"type\":\"response\"}]\n"
        "{\"type\":\"response\",\"id\":3} trailing\n"
        "  {\"type\":\"response\",\"id\":4}\r\n"
        "{\"type\":\"response\",\"id\":5}";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto [sender, receiver] = runtime::make_channel<nlohmann::json>();
    std::thread reader(read_response_lines, process::UniqueFd(fds[0]), std::move(sender));
    std::vector<int> ids;
    while (auto value = receiver.recv()) ids.push_back((*value)["id"]);
    reader.join();
    EXPECT_EQ(ids, (std::vector<int>{1, 4, 5}));
}

}  // namespace
}  // namespace brind::bridge
