#include "llm/http_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/wire_server.hpp"
#include "llm/chat_completions.hpp"

namespace brind::llm {
namespace {

using brind::testing::WireReply;
using brind::testing::WireServer;
using brind::testing::WireStep;

// A body of `megabytes` pieces of 1 MiB after `head` that then never ends.
WireReply endless_body(int status, const std::string& head, int megabytes) {
    WireReply reply = WireReply::text(status, head);
    for (int i = 0; i < megabytes; ++i) reply.steps.push_back(WireStep::data(std::string(1024 * 1024, 'x')));
    reply.steps.push_back(WireStep::stall());
    return reply;
}

TEST(HttpClientBody, AFailureBodyIsReadOnlyAsFarAsAnErrorTextNeeds) {
    WireServer server;
    server.enqueue(endless_body(500, "upstream exploded ", 8));
    ChatCompletionsClient client;
    client.config.provider = "custom-wire";
    client.config.base_url = server.base_url("/v1");
    client.config.model = "m";
    client.http = shared_http_client();

    const std::vector<ChatMessage> history = {{.role = "user", .content = "Hi"}};
    auto call = std::async(std::launch::async,
                           [&] { return client.stream(history, nlohmann::json::array(), {}, nullptr); });
    const bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server.release();  // lets a reader that waits for the end of the body finish
    ASSERT_TRUE(returned) << "the reader waited for the end of an endless failure body";
    auto reply = call.get();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("Custom provider returned 500: upstream exploded xxx"))
        << reply.error().message();
}

TEST(HttpClientBody, ReadAllCutsAFailureBodyAtTheLimitAndKeepsASuccessBodyWhole) {
    for (int status : {503, 200}) {
        SCOPED_TRACE(status);
        WireServer server;
        // A character straddles the limit: the cut must not split it.
        std::string head(k_failure_body_limit - 1, 'a');
        head += "\xE2\x82\xAC";
        WireReply reply = WireReply::text(status, head);
        reply.steps.push_back(WireStep::data(std::string(300 * 1024, 'b')));
        server.enqueue(std::move(reply));
        http::Request request;
        request.url = server.base_url("/body");
        auto opened = shared_http_client()->open_stream(std::move(request), nullptr, std::nullopt);
        ASSERT_TRUE(opened);
        auto body = opened->read_all(nullptr);
        ASSERT_TRUE(body) << body.error().long_form();
        if (status == 200) {
            EXPECT_EQ(body->size(), head.size() + 300 * 1024);
        } else {
            EXPECT_EQ(*body, head.substr(0, k_failure_body_limit - 1));
        }
    }
}

TEST(HttpClientBody, AFailureBodyCutWhereAPieceEndsInsideACharacterKeepsNoHalfOfIt) {
    // The limit falls inside the euro sign, and so does the end of the first piece.
    const std::string head(k_failure_body_limit - 1, 'a');
    for (const std::string first : {head + "\xE2", head + "\xE2\x82"}) {
        SCOPED_TRACE(first.size());
        auto body = std::make_shared<BodyChunks>();
        ASSERT_TRUE(body->push(first));
        ASSERT_TRUE(body->push(std::string("\xE2\x82\xAC").substr(first.size() - head.size()) + "bbb"));
        body->finish();
        OpenedStream opened(http::Response{.status = 500}, body);
        auto all = opened.read_all(nullptr);
        ASSERT_TRUE(all) << all.error().message();
        EXPECT_EQ(*all, head);
    }
}

}  // namespace
}  // namespace brind::llm
