#include "llm/image_fallback.hpp"
#include "platform/siphash.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/wire_server.hpp"
#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"
#include "state/model_tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace brind {
using llm::ChatMessage;

namespace {

// A vision model played in process: answers per image text, and remembers every call.
struct VisionScript {
    struct Call {
        state::ModelRoute route;
        std::vector<ChatMessage> messages;
        nlohmann::json tools;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::string> answers;  // image -> reply text; missing: the call fails
    std::function<void()> during_call;           // runs inside each call (e.g. to raise the stop flag)

    std::size_t call_count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class ScriptedVisionClient final : public llm::ChatClient {
public:
    ScriptedVisionClient(std::shared_ptr<VisionScript> script, state::ModelRoute route)
        : script_(std::move(script)), route_(std::move(route)) {}
    llm::ClientKind kind() const override { return llm::ClientKind::chat_completions; }
    llm::ProviderResult<llm::ModelReply> stream(std::span<const ChatMessage> messages, const nlohmann::json& tools,
                                                llm::StreamCallbacks, const runtime::CancelFlag* cancel) const override {
        std::unique_lock lock(script_->mutex);
        script_->calls.push_back({route_, {messages.begin(), messages.end()}, tools});
        auto hook = script_->during_call;
        lock.unlock();
        if (hook) hook();
        if (cancel && cancel->raised()) return std::unexpected(llm::ProviderError(Error("cancelled")));
        lock.lock();
        const std::string image = messages.empty() || !messages[0].images ? "" : messages[0].images->at(0);
        auto it = script_->answers.find(image);
        if (it == script_->answers.end()) return std::unexpected(llm::ProviderError(Error("Gateway returned 500: boom")));
        llm::ModelReply reply;
        reply.text = it->second;
        reply.usage.input = 120;
        reply.usage.output = 30;
        return reply;
    }

private:
    std::shared_ptr<VisionScript> script_;
    state::ModelRoute route_;
};

ChatMessage user(std::string content, std::optional<std::vector<std::string>> images) {
    ChatMessage m;
    m.role = "user";
    m.content = std::move(content);
    m.images = std::move(images);
    return m;
}

std::string piece(int n, std::string_view description) {
    return "\n\n[Image " + std::to_string(n) + " described in words: " + std::string(description) + "]";
}

const std::string k_placeholder(llm::k_image_placeholder);

// Every test starts from an empty cache, no runtime keys and a credential store that cannot be
// reached (so no key comes from this machine's own keyring), with the scripted vision model.
class ImageFallback : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brind-test-bus");
        env_.set("OPENAI_API_KEY", nullptr);
        env_.set("ANTHROPIC_API_KEY", nullptr);
        env_.set("GEMINI_API_KEY", nullptr);
        secret_store::configure_shared({});
        llm::clear_description_cache_for_tests();
        clear_keys();
        context_.current_provider = "deepseek";
        context_.runtime_keys = keys_;
        context_.make_client = [s = script_](const state::ModelRoute& route)
            -> Result<std::unique_ptr<llm::ChatClient>> { return std::make_unique<ScriptedVisionClient>(s, route); };
        context_.record_usage = [this](const state::ModelRoute& route, const llm::TokenUsage& usage) {
            usage_.emplace_back(route.model, usage);
        };
    }
    void TearDown() override {
        llm::clear_description_cache_for_tests();
        secret_store::configure_shared({});
    }
    // The run-only keys of this test alone: a fresh store each time.
    void clear_keys() {
        keys_ = std::make_shared<llm::RuntimeKeys>();
        context_.runtime_keys = keys_;
    }
    void set_key(std::string_view provider, std::optional<std::string_view> key) { keys_->store(provider, key); }

    brind::testing::ScopedEnv env_;
    std::shared_ptr<llm::RuntimeKeys> keys_ = std::make_shared<llm::RuntimeKeys>();
    std::shared_ptr<VisionScript> script_ = std::make_shared<VisionScript>();
    llm::VisionCallContext context_;
    std::vector<std::pair<std::string, llm::TokenUsage>> usage_;
};

TEST_F(ImageFallback, DescribesEachImageAndGivesThePlaceholderToOneThatFails) {
    set_key("brindlemarsh", " gw-key ");
    script_->answers["data:image/png;base64,AAAA"] = "  A cat asleep on a red mat.\n";
    std::vector<ChatMessage> messages{user("What is in these?", std::vector<std::string>{
                                                                    "data:image/png;base64,AAAA",
                                                                    "data:image/png;base64,BBBB"})};

    auto handled = llm::describe_images_for_text_model(context_, messages);
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_EQ(*handled, 2u);
    EXPECT_EQ(messages[0].content,
              "What is in these?" + piece(1, "A cat asleep on a red mat.") + piece(2, k_placeholder));
    EXPECT_EQ(messages[0].images, std::nullopt);

    // The request: one user message with the prompt and one image, no tools, on the gateway
    // with the key found for it, at low effort, one step, no address or session of its own.
    ASSERT_EQ(script_->call_count(), 2u);
    const auto& call = script_->calls[0];
    ASSERT_EQ(call.messages.size(), 1u);
    EXPECT_EQ(call.messages[0].role, "user");
    EXPECT_EQ(call.messages[0].content, llm::k_vision_prompt);
    EXPECT_EQ(call.messages[0].images, (std::vector<std::string>{"data:image/png;base64,AAAA"}));
    EXPECT_EQ(call.tools, nlohmann::json::array());
    state::ModelRoute expected;
    expected.provider = "brindlemarsh";
    expected.model = "gpt-6-astra";
    expected.key = "gw-key";
    expected.effort = "low";
    expected.max_steps = 1;
    EXPECT_EQ(call.route, expected);

    // Only the described image is recorded as usage.
    ASSERT_EQ(usage_.size(), 1u);
    EXPECT_EQ(usage_[0].first, "gpt-6-astra");
    EXPECT_EQ(usage_[0].second.input, 120u);

    // A later step sending the same images: the description comes from the cache (no call, no
    // usage); the failed one was not remembered and is asked for again.
    std::vector<ChatMessage> again{user("", std::vector<std::string>{"data:image/png;base64,AAAA",
                                                                     "data:image/png;base64,BBBB"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, again));
    EXPECT_EQ(again[0].content, piece(1, "A cat asleep on a red mat.") + piece(2, k_placeholder));
    EXPECT_EQ(script_->call_count(), 3u);
    EXPECT_EQ(script_->calls[2].messages[0].images->at(0), "data:image/png;base64,BBBB");
    EXPECT_EQ(usage_.size(), 1u);
}

TEST_F(ImageFallback, NumbersImagesWithinEachMessageAndLeavesOthersAlone) {
    set_key("openai", "sk-o");
    script_->answers = {{"img-a", "first"}, {"img-b", "second"}, {"img-c", "third"}};
    std::vector<ChatMessage> messages{
        user("one", std::vector<std::string>{"img-a"}),
        user("plain", std::nullopt),
        user("empty list", std::vector<std::string>{}),
        user("", std::vector<std::string>{"img-b", "img-c"}),
    };
    messages[1].role = "assistant";

    auto handled = llm::describe_images_for_text_model(context_, messages);
    ASSERT_TRUE(handled);
    EXPECT_EQ(*handled, 3u);
    EXPECT_EQ(messages[0].content, "one" + piece(1, "first"));
    EXPECT_EQ(messages[1].content, "plain");
    EXPECT_EQ(messages[2].content, "empty list");
    EXPECT_EQ(messages[2].images, std::nullopt);
    EXPECT_EQ(messages[3].content, piece(1, "second") + piece(2, "third"));
}

TEST_F(ImageFallback, LongDescriptionsAreCutByCharactersNotBytes) {
    set_key("brindlemarsh", "gw");
    std::string long_text;
    for (int i = 0; i < 5000; ++i) long_text += "\xC3\xA9";  // "é", two bytes each
    script_->answers["img"] = long_text;

    std::vector<ChatMessage> messages{user("", std::vector<std::string>{"img"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, messages));
    const std::string cut = long_text.substr(0, 8000) + "\n... (truncated)";
    EXPECT_EQ(messages[0].content, piece(1, cut));

    // The cut text is what the cache keeps.
    std::vector<ChatMessage> again{user("", std::vector<std::string>{"img"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, again));
    EXPECT_EQ(again[0].content, piece(1, cut));
    EXPECT_EQ(script_->call_count(), 1u);
}

TEST_F(ImageFallback, CacheIsEmptiedBeforeTheSixtyFifthDescription) {
    set_key("brindlemarsh", "gw");
    for (int i = 0; i <= 64; ++i) script_->answers["img-" + std::to_string(i)] = "picture " + std::to_string(i);
    auto describe = [&](int i) {
        std::vector<ChatMessage> m{user("", std::vector<std::string>{"img-" + std::to_string(i)})};
        ASSERT_TRUE(llm::describe_images_for_text_model(context_, m));
        EXPECT_EQ(m[0].content, piece(1, "picture " + std::to_string(i)));
    };
    for (int i = 0; i < 64; ++i) describe(i);
    EXPECT_EQ(llm::description_cache_size(), 64u);
    EXPECT_EQ(script_->call_count(), 64u);

    describe(64);
    EXPECT_EQ(llm::description_cache_size(), 1u);
    describe(0);  // forgotten with the rest: asked for again
    EXPECT_EQ(script_->call_count(), 66u);
    describe(64);  // still remembered
    EXPECT_EQ(script_->call_count(), 66u);
}

TEST_F(ImageFallback, CandidatesAreTriedInOrderUntilOneHasAKey) {
    script_->answers["img"] = "seen";
    struct Case {
        std::string current;
        std::vector<std::pair<std::string, std::string>> keys;
        std::optional<std::pair<std::string, std::string>> route;  // provider, model; none: no call
    };
    const Case cases[] = {
        // Only an OpenAI runtime key: the OpenAI candidate describes.
        {"deepseek", {{"openai", "sk-o"}}, std::pair{"openai", "gpt-5.4-mini"}},
        // The current provider comes first when it can see, with its own vision model.
        {"anthropic", {{"anthropic", "sk-a"}, {"brindlemarsh", "gw"}}, std::pair{"anthropic", "claude-haiku-4-5"}},
        // The gateway before the named vision providers.
        {"deepseek", {{"gemini", "g"}, {"brindlemarsh", "gw"}}, std::pair{"brindlemarsh", "gpt-6-astra"}},
        {"deepseek", {{"gemini", "g"}}, std::pair{"gemini", "gemini-2.5-flash"}},
        // Compared exactly: "OpenAI" is not the current provider that can see.
        {"OpenAI", {{"gemini", "g"}}, std::pair{"gemini", "gemini-2.5-flash"}},
        // No key anywhere: the placeholder, and nothing is called.
        {"openai", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        clear_keys();
        llm::clear_description_cache_for_tests();
        const std::size_t calls_before = script_->call_count();
        for (const auto& [p, k] : c.keys) set_key(p, k);
        context_.current_provider = c.current;

        std::vector<ChatMessage> m{user("", std::vector<std::string>{"img"})};
        ASSERT_TRUE(llm::describe_images_for_text_model(context_, m));
        if (!c.route) {
            EXPECT_EQ(m[0].content, piece(1, k_placeholder));
            EXPECT_EQ(script_->call_count(), calls_before);
            continue;
        }
        ASSERT_EQ(script_->call_count(), calls_before + 1);
        EXPECT_EQ(m[0].content, piece(1, "seen"));
        EXPECT_EQ(script_->calls.back().route.provider, c.route->first);
        EXPECT_EQ(script_->calls.back().route.model, c.route->second);
    }
}

TEST_F(ImageFallback, OwnKeyUsesOnlyTheRunsProviderAndRecordsNoUsage) {
    script_->answers["img"] = "seen";
    set_key("brindlemarsh", "gw");  // never used under the user's own key
    context_.own_key = true;

    // A provider that cannot see: every image gets the placeholder, no model is called.
    context_.current_provider = "groq";
    std::vector<ChatMessage> m{user("", std::vector<std::string>{"img", "img"})};
    auto handled = llm::describe_images_for_text_model(context_, m);
    ASSERT_TRUE(handled);
    EXPECT_EQ(*handled, 2u);
    EXPECT_EQ(m[0].content, piece(1, k_placeholder) + piece(2, k_placeholder));
    EXPECT_EQ(script_->call_count(), 0u);

    // OpenAI without any key the ordinary look-up finds: placeholder, no call.
    context_.current_provider = "openai";
    m = {user("", std::vector<std::string>{"img"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, m));
    EXPECT_EQ(m[0].content, piece(1, k_placeholder));
    EXPECT_EQ(script_->call_count(), 0u);

    // With the key in its variable: described on OpenAI with that key, not recorded.
    env_.set("OPENAI_API_KEY", "  sk-env  ");
    m = {user("", std::vector<std::string>{"img"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, m));
    EXPECT_EQ(m[0].content, piece(1, "seen"));
    ASSERT_EQ(script_->call_count(), 1u);
    EXPECT_EQ(script_->calls[0].route.provider, "openai");
    EXPECT_EQ(script_->calls[0].route.key, "sk-env");
    EXPECT_TRUE(usage_.empty());
}

TEST_F(ImageFallback, EmptyRepliesAndClientErrorsGiveThePlaceholder) {
    set_key("brindlemarsh", "gw");
    script_->answers["blank"] = " \n\t ";
    // A route whose client cannot be built.
    context_.make_client = [](const state::ModelRoute&) -> Result<std::unique_ptr<llm::ChatClient>> {
        return fail("unknown provider 'x'");
    };
    std::vector<ChatMessage> m{user("", std::vector<std::string>{"blank"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, m));
    EXPECT_EQ(m[0].content, piece(1, k_placeholder));

    // A reply that is only white space.
    context_.make_client = [s = script_](const state::ModelRoute& route) -> Result<std::unique_ptr<llm::ChatClient>> {
        return std::make_unique<ScriptedVisionClient>(s, route);
    };
    m = {user("", std::vector<std::string>{"blank"})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, m));
    EXPECT_EQ(m[0].content, piece(1, k_placeholder));
    EXPECT_EQ(llm::description_cache_size(), 0u);
    EXPECT_TRUE(usage_.empty());
}

TEST_F(ImageFallback, NoImagesIsAnError) {
    std::vector<ChatMessage> m{user("hello", std::nullopt), user("there", std::vector<std::string>{})};
    auto handled = llm::describe_images_for_text_model(context_, m);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().message(), "there are no images to describe");
    EXPECT_EQ(m[0].content, "hello");
    EXPECT_EQ(m[1].content, "there");
}

TEST_F(ImageFallback, StopEndsTheWorkBeforeTheNextImage) {
    set_key("brindlemarsh", "gw");
    script_->answers = {{"x", "ex"}, {"y", "why"}, {"z", "zed"}};
    runtime::CancelFlag stop;
    context_.stop = &stop;
    // The stop arrives while the first image of the second message is being described.
    script_->during_call = [&] {
        if (script_->call_count() == 2) stop.raise();
    };
    std::vector<ChatMessage> m{user("a", std::vector<std::string>{"x"}), user("b", std::vector<std::string>{"y", "z"}),
                               user("c", std::vector<std::string>{"z"})};

    auto handled = llm::describe_images_for_text_model(context_, m);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().message(), "cancelled");
    EXPECT_EQ(m[0].content, "a" + piece(1, "ex"));  // handled before the stop: kept
    EXPECT_EQ(m[1].content, "b");                    // in progress: images gone, no text
    EXPECT_EQ(m[1].images, std::nullopt);
    EXPECT_EQ(m[2].content, "c");  // not reached
    EXPECT_EQ(m[2].images, (std::vector<std::string>{"z"}));
    EXPECT_EQ(script_->call_count(), 2u);
}

// The real client for the gateway, against a local server speaking chat completions.
TEST_F(ImageFallback, GatewayVisionModelOverTheWire) {
    using brind::testing::WireReply;
    state::reset_model_tables_for_tests();
    brind::testing::WireServer server;
    llm::set_gateway_addresses_for_tests(server.base_url("/functions/v1/llm-proxy"),
                                         server.base_url("/functions/v1/llm-proxy"));
    set_key("brindlemarsh", "gw-key");
    context_.make_client = nullptr;  // client_for_model
    auto chunk = [](nlohmann::json delta, nlohmann::json finish) {
        return nlohmann::json{{"id", "chatcmpl-9"},
                              {"object", "chat.completion.chunk"},
                              {"created", 1767225600},
                              {"model", "gpt-6-astra"},
                              {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    };
    nlohmann::json usage = {{"id", "chatcmpl-9"}, {"object", "chat.completion.chunk"}, {"created", 1767225600},
                            {"model", "gpt-6-astra"}, {"choices", nlohmann::json::array()},
                            {"usage", {{"prompt_tokens", 812}, {"completion_tokens", 9}, {"total_tokens", 821}}}};
    server.enqueue(WireReply::events({chunk({{"role", "assistant"}, {"content", "A red "}}, nullptr),
                                      chunk({{"content", "bicycle by a wall."}}, nullptr), chunk({}, "stop"), usage}));

    const std::string image = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
    std::vector<ChatMessage> m{user("Fix this bike?", std::vector<std::string>{image})};
    auto handled = llm::describe_images_for_text_model(context_, m);
    llm::set_gateway_addresses_for_tests(std::nullopt, std::nullopt);
    ASSERT_TRUE(handled) << handled.error().long_form();
    EXPECT_EQ(m[0].content, "Fix this bike?" + piece(1, "A red bicycle by a wall."));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/functions/v1/llm-proxy/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer gw-key");
    const auto body = requests[0].json();
    EXPECT_EQ(body["model"], "gpt-6-astra");
    EXPECT_FALSE(body.contains("tools") && !body["tools"].empty());
    EXPECT_NE(body.dump().find(image), std::string::npos);
    EXPECT_NE(body.dump().find("Describe the attached image in full"), std::string::npos);
    ASSERT_EQ(usage_.size(), 1u);
    EXPECT_EQ(usage_[0].second.input + usage_[0].second.cached, 812u);
    EXPECT_EQ(usage_[0].second.output, 9u);

    // Sent again in a later step: from the cache, the server is not asked.
    std::vector<ChatMessage> again{user("", std::vector<std::string>{image})};
    ASSERT_TRUE(llm::describe_images_for_text_model(context_, again));
    EXPECT_EQ(again[0].content, piece(1, "A red bicycle by a wall."));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SipHash, ImageCacheKeyIsTheTextAndOneFfByte) {
    // The cache key is the image text followed by one 0xFF byte; pieces hash as the whole.
    EXPECT_EQ(llm::image_cache_key(""), 0x30406ea523c53defULL);
    EXPECT_EQ(llm::image_cache_key("abc"), 0xef09e0f4895a251dULL);
    EXPECT_EQ(llm::image_cache_key("data:image/png;base64,iVBORw0KGgo="), 0x6a658c5a5c192a91ULL);
    hashing::SipHasher pieces(0, 0, 1, 3);
    pieces.write("data:image/png;");
    pieces.write("base64,iVBORw0KGgo=");
    pieces.write("\xff");
    EXPECT_EQ(pieces.finish(), 0x6a658c5a5c192a91ULL);
}

}  // namespace

}  // namespace brind
