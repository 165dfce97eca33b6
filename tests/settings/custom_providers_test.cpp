// The custom provider commands and the file they keep.
#include "settings_harness.hpp"

#include "state/custom_providers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace brind;
using brind::testing::read_text;
using brind::testing::SettingsHarness;
using nlohmann::json;

namespace {

json provider(const std::string& name, const std::string& base = "https://llm.example/v1", const std::string& id = "",
              json models = json::array()) {
    return {{"id", id}, {"name", name}, {"baseUrl", base}, {"models", std::move(models)}};
}

shell::ReplyOutcome save(SettingsHarness& h, json p, json key = nullptr) {
    return h.call("save_custom_provider", {{"provider", std::move(p)}, {"key", std::move(key)}});
}

std::vector<std::string> saved_ids(SettingsHarness& h) {
    std::vector<std::string> ids;
    for (const auto& p : h.call("custom_providers").value) ids.push_back(p["id"].get<std::string>());
    return ids;
}

}  // namespace

TEST(CustomProviders, SavedRecordsFollowTheRules) {
    SettingsHarness h;
    std::vector<std::string> models;
    for (int i = 0; i < 250; ++i) models.push_back("m" + std::to_string(i));
    struct Case {
        const char* what;
        json provider;
        json expected;  // members of the answer
    };
    const std::vector<Case> cases = {
        {"ids come from the name", provider("Acme AI 2.5"), {{"id", "custom-acme-ai-2-5"}, {"name", "Acme AI 2.5"}}},
        {"a repeated name counts up", provider("Acme AI 2.5"), {{"id", "custom-acme-ai-2-5-2"}}},
        {"and up again", provider("  Acme AI 2.5 "), {{"id", "custom-acme-ai-2-5-3"}, {"name", "Acme AI 2.5"}}},
        {"a name without ASCII letters", provider("Ωμέγα"), {{"id", "custom-provider"}}},
        {"punctuation only", provider("!!!"), {{"id", "custom-provider-2"}}},
        {"trailing slashes go", provider("Slashes", "https://llm.example/v1///"), {{"baseUrl", "https://llm.example/v1"}}},
        {"the scheme's case is kept", provider("Caps", "HTTP://LLM.example"), {{"baseUrl", "HTTP://LLM.example"}}},
        {"names are cut to 40 characters", provider(std::string(30, 'x') + std::string(30, 'y')),
         {{"name", std::string(30, 'x') + std::string(10, 'y')}}},
        {"multi-byte names are cut by character", provider(std::string(39, 'n') + "ééé"),
         {{"name", std::string(39, 'n') + "é"}}},
        {"models are trimmed, blanks and repeats dropped",
         provider("Models", "https://llm.example", "", {" a ", "", "b", "a"}), {{"models", {"a", "b"}}}},
        {"at most 200 models", provider("Many", "https://llm.example", "", models),
         {{"models", std::vector<std::string>(models.begin(), models.begin() + 200)}}},
        {"an unknown custom id is kept", provider("Mine", "https://llm.example", "custom-mine"), {{"id", "custom-mine"}}},
        {"ids are trimmed", provider("Spaced", "https://llm.example", " custom-x "), {{"id", "custom-x"}}},
    };
    for (const auto& c : cases) {
        auto r = save(h, c.provider);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.value;
        for (const auto& [key, want] : c.expected.items()) EXPECT_EQ(json(r.value[key]), want) << c.what;
    }
    // " custom-x" is found again under its trimmed id, and the file keeps the answers' records.
    ASSERT_TRUE(state::custom_provider_by_id("custom-x"));
    EXPECT_EQ(state::custom_provider_by_id("custom-x")->name, "Spaced");
    EXPECT_EQ(h.call("custom_providers").value.size(), cases.size());
}

TEST(CustomProviders, RefusedRecordsChangeNothing) {
    SettingsHarness h;
    ASSERT_TRUE(save(h, provider("Keep")).ok);
    const std::string before = read_text(h.file("custom-providers.json"));
    struct Case {
        json provider;
        std::string error;
    };
    const std::vector<Case> cases = {
        {provider("   ", "ftp://x"), "Give the provider a name."},
        {provider("Short", "HTTP://ab"), "The address must start with http:// or https://"},
        {provider("Ftp", "ftp://llm.example"), "The address must start with http:// or https://"},
        {provider("Slashes", "https:////"), "The address must start with http:// or https://"},
        {provider("Bracket", "http://[bad"), "The address \"http://[bad\" cannot be used: invalid IPv6 address."},
        {provider("Zone", "http://[fe80::1%25eth0]/v1"),
         "The address \"http://[fe80::1%25eth0]/v1\" cannot be used: invalid IPv6 address."},
        {provider("Port", "https://llm.example:99999/v1"),
         "The address \"https://llm.example:99999/v1\" cannot be used: invalid port number."},
        {provider("Blank", "https://llm example/v1"),
         "The address \"https://llm example/v1\" cannot be used: a blank or control character."},
        {provider("No host", "https:///v1/x"), "The address \"https:///v1/x\" cannot be used: no host."},
        {provider("Secret", "https://me:hunter2@llm.example:x/v1"),
         "The address \"https://***@llm.example:x/v1\" cannot be used: invalid port number."},
        {provider("Builtin", "https://llm.example", "openai"), "openai is not a custom provider."},
        // The prefix alone names nothing a look-up could find.
        {provider("Prefix", "https://llm.example", "custom-"), "custom- is not a custom provider."},
        {provider("Prefix", "https://llm.example", " custom- "), " custom-  is not a custom provider."},
        // A login in the address would be stored in clear: the key field is the place for it.
        {provider("Login", "https://me:hunter2@llm.example/v1"),
         "The address \"https://***@llm.example/v1\" cannot be used: it holds a user name or password. Leave them "
         "out of the address and put the key in the key field."},
        {provider("User", "https://me@llm.example/v1"),
         "The address \"https://***@llm.example/v1\" cannot be used: it holds a user name or password. Leave them "
         "out of the address and put the key in the key field."},
        {provider("Wide blank", "https://llm.example/v1\u3000x"),
         "The address \"https://llm.example/v1\u3000x\" cannot be used: a blank or control character."},
        {provider("No-break", "https://llm\u00a0example/v1"),
         "The address \"https://llm\u00a0example/v1\" cannot be used: a blank or control character."},
        {provider("Spaced", "https://llm.example", " Custom-x"), " Custom-x is not a custom provider."},
    };
    for (const auto& c : cases) {
        auto r = save(h, c.provider);
        EXPECT_FALSE(r.ok) << c.provider;
        EXPECT_EQ(r.value, c.error);
    }
    auto no_id = h.call("save_custom_provider", {{"provider", {{"name", "x"}, {"baseUrl", "https://llm.example"}}}});
    EXPECT_FALSE(no_id.ok);
    EXPECT_EQ(no_id.value, "invalid args `provider` for command `save_custom_provider`: missing field `id`");
    EXPECT_EQ(read_text(h.file("custom-providers.json")), before);
}

TEST(CustomProviders, LongTextsAreRefusedAndEchoedCut) {
    SettingsHarness h;
    ASSERT_TRUE(save(h, provider("Keep")).ok);
    const std::string before = read_text(h.file("custom-providers.json"));
    const std::string huge(5'000'000, 'x');
    const std::string cut = std::string(100, 'x') + "\u2026";
    struct Case {
        json provider;
        std::string error;
    };
    const std::vector<Case> cases = {
        {provider("Id", "https://llm.example", "custom-" + std::string(994, 'i')),
         "The provider's id is too long: at most 1000 characters."},
        {provider("Address", "https://llm.example/" + std::string(4'077, 'a')),
         "The address is too long: at most 4096 characters."},
        {provider("Model", "https://llm.example", "", {std::string(1'001, 'm')}),
         "A model id is too long: at most 1000 characters."},
        {provider("Echo", "https://llm.example", huge), cut + " is not a custom provider."},
        {provider("Echo", "https://llm.example:99999/" + std::string(3'000, 'p')),
         "The address \"https://llm.example:99999/" + std::string(74, 'p') +
             "\u2026\" cannot be used: invalid port number."},
    };
    for (const auto& c : cases) {
        auto r = save(h, c.provider);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.error);
    }
    // At the bounds they are kept.
    auto longest = save(h, provider("Longest", "https://llm.example/" + std::string(4'076, 'a'),
                                    "custom-" + std::string(993, 'i'), {std::string(1'000, 'm')}));
    ASSERT_TRUE(longest.ok) << longest.value.dump().substr(0, 200);
    std::filesystem::remove(h.file("custom-providers.json"));
    std::ofstream(h.file("custom-providers.json"), std::ios::binary) << before;
}

// A failed write answers what failed and why: every cause of the error, the system's own text
// last.
TEST(CustomProviders, AFailedWriteAnswersTheWholeChainOfCauses) {
    SettingsHarness h;
    ASSERT_TRUE(save(h, provider("Keep")).ok);
    // The data folder is a file: nothing below it can be made.
    std::filesystem::remove_all(h.data_dir());
    std::ofstream(h.data_dir()) << "not a folder";
    auto r = save(h, provider("New"));
    ASSERT_FALSE(r.ok);
    const std::string text = r.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("create the data folder: ")) << text;
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
}

TEST(CustomProviders, FileFormReplacementAndRemoval) {
    SettingsHarness h;
    EXPECT_EQ(json(h.call("custom_providers").value), json::array());
    std::filesystem::remove_all(h.data_dir());  // the first save creates the folder
    ASSERT_TRUE(save(h, provider("One", "https://one.example", "custom-one", {"m1"})).ok);
    ASSERT_TRUE(save(h, provider("Two", "https://two.example", "custom-two")).ok);
    ASSERT_TRUE(save(h, provider("One again", "https://one.example", "custom-one")).ok);
    EXPECT_EQ(saved_ids(h), (std::vector<std::string>{"custom-one", "custom-two"}));
    EXPECT_EQ(read_text(h.file("custom-providers.json")),
              "[\n"
              "  {\n"
              "    \"id\": \"custom-one\",\n"
              "    \"name\": \"One again\",\n"
              "    \"baseUrl\": \"https://one.example\",\n"
              "    \"models\": []\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"custom-two\",\n"
              "    \"name\": \"Two\",\n"
              "    \"baseUrl\": \"https://two.example\",\n"
              "    \"models\": []\n"
              "  }\n"
              "]");
    // A blank key stores nothing (and so never reaches the credential store).
    ASSERT_TRUE(save(h, provider("Two", "https://two.example", "custom-two"), "   ").ok);
}

TEST(CustomProviders, ADamagedFileIsKeptAsideByteForByte) {
    SettingsHarness h;
    const std::string damaged = "[{\"id\": \"custom-a\", \"name\": \"A\"}, \xff broken";
    std::ofstream(h.file("custom-providers.json"), std::ios::binary) << damaged;
    EXPECT_EQ(json(h.call("custom_providers").value), json::array());
    ASSERT_TRUE(save(h, provider("New")).ok);
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir()))
        if (e.path().filename().string().starts_with("custom-providers.json.damaged-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), damaged);
    EXPECT_EQ(saved_ids(h), std::vector<std::string>{"custom-new"});
}

TEST(CustomProviders, SavesAtTheSameTimeKeepEveryRecord) {
    SettingsHarness h;
    constexpr int k_each = 20;
    auto saver = [&](const std::string& side) {
        for (int i = 0; i < k_each; ++i)
            EXPECT_TRUE(save(h, provider(side + " " + std::to_string(i), "https://llm.example", "")).ok);
    };
    std::thread a(saver, "left"), b(saver, "right");
    a.join();
    b.join();
    EXPECT_EQ(saved_ids(h).size(), 2u * k_each);
}

TEST(ProviderCatalog, CustomProvidersAreDescriptors) {
    state::ProviderCatalog catalog({{"custom-a", "Acme", "http://127.0.0.1:1/v1//", {"m1", "m2"}},
                                    {"custom-b", "Bee", "https://b.example", {}}});
    state::ProviderCatalog copy = catalog;  // copies share the records
    const state::ProviderDescriptor* a = copy.custom("  custom-a ");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->label, "Acme");
    EXPECT_EQ(a->base_url, "http://127.0.0.1:1/v1");
    EXPECT_EQ(a->default_model, "m1");
    EXPECT_EQ(a->wire, state::WireKind::chat_completions);
    EXPECT_TRUE(a->needs_own_key);
    EXPECT_EQ(copy.custom("custom-b")->default_model, "");
    EXPECT_EQ(copy.custom("custom-c"), nullptr);
    EXPECT_EQ(copy.custom("openai"), nullptr);
    EXPECT_EQ(copy.customs().size(), 2u);
}
