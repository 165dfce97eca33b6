// The chat side's guards: the links a user gave and the local-material flag, and the places
// chat tools must keep out of.
#include "agent/chat_guards.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using Links = std::vector<std::string>;

TEST(ChatLinkGuard, FindsTheLinksAUserWrote) {
    const struct {
        const char* text;
        Links links;
    } cases[] = {
        {"See the docs (https://example.com/docs).", {"https://example.com/docs"}},
        {"Read https://en.wikipedia.org/wiki/Set_(mathematics) first", {"https://en.wikipedia.org/wiki/Set_(mathematics)"}},
        {"[notes](https://a.com/p)", {"https://a.com/p"}},
        {"{https://a.com/{x}}}", {"https://a.com/{x}"}},
        {"HTTPS://Example.com/A and Http://b.org/B", {"HTTPS://Example.com/A", "Http://b.org/B"}},
        {"x https://a.com/y, and http://b.org!?", {"https://a.com/y", "http://b.org"}},
        {"<a href=\"https://a.com/x\">'http://q.com'`https://c.io`", {"https://a.com/x", "http://q.com", "https://c.io"}},
        {"https://a.com/x\xC2\xA0y\thttps://b.com", {"https://a.com/x", "https://b.com"}},  // NBSP ends a link
        {"https://a.com/?next=http://b.com", {"https://a.com/?next=http://b.com", "http://b.com"}},
        {"just https:// or http://. and https://!", {}},
        {"ftp://a.com httpx://b.com http:/c.com https//d.com", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(links_in_user_text(c.text), c.links) << c.text;
}

llm::ChatMessage message(std::string role, std::string content) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

TEST(ChatLinkGuard, KeepsTheUsersLinksAndRefusesOthersOnceTheChatHoldsLocalMaterial) {
    // A stand-in for the address normaliser: case and a trailing slash do not matter, and
    // anything naming "broken" does not parse.
    const UrlCanonicalizer canonical = [](std::string_view url) -> std::optional<std::string> {
        std::string form = text::ascii_lower(text::trim(url));
        if (form.contains("broken")) return std::nullopt;
        if (form.ends_with('/')) form.pop_back();
        return form;
    };
    const std::vector<llm::ChatMessage> history = {
        message("user", "Look at https://A.com/docs/ please"),
        message("assistant", "I also found https://model.example/said"),
        message("user", "[Auto-compacted] The earlier conversation... https://summary.example/x"),
        message("user", "and https://broken.example/y"),
    };
    auto guard = build_link_guard(history, "compare with http://b.org/page", false, canonical);
    EXPECT_EQ(guard->links(), (std::set<std::string>{"https://a.com/docs", "http://b.org/page"}));

    EXPECT_FALSE(guard->has_local_material());
    EXPECT_TRUE(guard->may_open("https://model.example/said")) << "no local material yet";
    guard->mark_local_material();
    EXPECT_TRUE(guard->has_local_material());
    EXPECT_TRUE(guard->may_open(" HTTPS://a.com/DOCS/ "));
    EXPECT_TRUE(guard->may_open("http://b.org/page"));
    for (const char* refused : {"https://model.example/said", "https://summary.example/x", "https://broken.example/y",
                                "https://a.com/other", ""})
        EXPECT_FALSE(guard->may_open(refused)) << refused;

    // Attachments or permission to read local files set the flag from the start.
    EXPECT_TRUE(build_link_guard({}, "hi", true, canonical)->has_local_material());

    // Without a normaliser addresses are compared as written, http and https only.
    auto plain = build_link_guard({}, "see https://c.io/x and ftp://d.io", true, {});
    EXPECT_EQ(plain->links(), (std::set<std::string>{"https://c.io/x"}));
    EXPECT_TRUE(plain->may_open("  https://c.io/x "));
    EXPECT_FALSE(plain->may_open("https://c.io/y"));
}

ChatPathPlaces places_under(const fs::path& home, std::string identifier = "com.tessevarn.brindlemarsh") {
    ChatPathPlaces p;
    p.home = home;
    p.data_home = home / ".local/share";
    p.config_home = home / ".config";
    p.cache_home = home / ".cache";
    p.identifier = identifier;
    p.executable_name = "brindlemarsh";
    p.workspace = home / "Documents/BRINDLEMARSH";
    p.chat_group_files = home / ".local/share" / identifier / "threads/chat-group-files";
    return p;
}

TEST(ChatPathGuard, ClassesPathsByTheirText) {
    const ChatPathGuard guard = build_chat_path_guard(places_under("/home/u"));
    const std::string data = "/home/u/.local/share/com.tessevarn.brindlemarsh";
    const struct {
        std::string path;
        std::optional<std::string_view> found;
    } cases[] = {
        {"~/.ssh/id_ed25519.pub", k_keys_and_secrets},
        {"/home/u/code/app/.ENV.production", k_keys_and_secrets},
        {"/home/u/code/app/.env", k_keys_and_secrets},
        {"/home/u/code/app/server.key", k_keys_and_secrets},
        {"/home/u/vault.kdbx", k_keys_and_secrets},
        {"/home/u/id_", k_keys_and_secrets},
        {"/home/u/keys.txt", std::nullopt},
        {"/home/u/.config/gh/hosts.yml", k_keys_and_secrets},
        {"/home/u/a/../.aws/config", k_keys_and_secrets},
        {"/home/u/.config/google-chrome/Default/Cookies", k_browser_data},
        {"/home/u/.config/other/cookies", k_browser_data},
        {"/home/u/.mozilla/firefox/x.default/places.sqlite", k_browser_data},
        {data + "/settings.json", k_own_data},
        {"/home/u/.config/com.tessevarn.brindlemarsh/x", k_own_data},
        {"/home/u/.cache/brindlemarsh/x", k_own_data},
        {"/home/u/.local/share/com.tessevarn.brindlemarsh.dev/settings.json", k_own_data},
        {data + "/attachments/pic.png", std::nullopt},
        {data + "/threads/chat-group-files/g1/report.pdf", std::nullopt},
        {data + "/threads/chat-1.json", k_own_data},
        {"/etc/hosts", k_system_folders},
        {"/var/log/syslog", k_system_folders},
        {"/etcetera/x", std::nullopt},
        {"/tmp/x", std::nullopt},
        {"C:/Users/u/AppData/Roaming/Microsoft/Protect/key", k_system_folders},
        {"/Users/u/Library/Keychains/login.keychain-db", k_system_folders},
        {"\\\\?\\/etc/shadow", k_system_folders},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_chat_path(c.path, guard), c.found) << '"' << c.path << '"';

    // A development build guards the release build's data too.
    const ChatPathGuard dev = build_chat_path_guard(places_under("/home/u", "com.tessevarn.brindlemarsh.dev"));
    EXPECT_EQ(classify_chat_path(data + "/settings.json", dev), k_own_data);
    // A home under a system root is the user's own.
    const ChatPathGuard var_home = build_chat_path_guard(places_under("/var/home/u"));
    EXPECT_EQ(classify_chat_path("/var/home/u/notes.txt", var_home), std::nullopt);
    EXPECT_EQ(classify_chat_path("/var/lib/x", var_home), k_system_folders);
}

TEST(ChatPathGuard, NormalisesAndLooksThroughLinks) {
    EXPECT_EQ(normalised_components("/a/./B//c/../Ünï/"), (std::vector<std::string>{"/", "a", "b", "ünï"}));
    EXPECT_EQ(normalised_components("../x/../../y"), (std::vector<std::string>{"..", "..", "y"}));
    EXPECT_EQ(normalised_components("/../etc"), (std::vector<std::string>{"/", "etc"}));

    brind::testing::TempDir root("brind-guard");
    const fs::path home = root.path() / "home";
    fs::create_directories(home / ".aws");
    fs::create_directories(home / "code");
    std::ofstream(home / ".aws/credentials") << "secret";
    fs::create_symlink(home / ".aws/credentials", home / "code/link");
    const ChatPathGuard guard = build_chat_path_guard(places_under(home));

    const std::string link = (home / "code/link").string();
    EXPECT_EQ(classify_protected_path(normalised_components(link), guard), std::nullopt);
    EXPECT_EQ(classify_chat_path(link, guard), k_keys_and_secrets);
    EXPECT_EQ(classify_chat_path("~/code/link", guard), k_keys_and_secrets);
    EXPECT_EQ(classify_chat_path((home / "code/not-yet.txt").string(), guard), std::nullopt);

    // A relative path climbing from the working folder to /etc is caught by its resolved form.
    std::string up;
    for (const auto& part : fs::current_path().relative_path()) {
        (void)part;
        up += "../";
    }
    const std::string passwd = up + "etc/passwd";
    EXPECT_EQ(classify_protected_path(normalised_components(passwd), guard), std::nullopt);
    EXPECT_EQ(classify_chat_path(passwd, guard), k_system_folders);
}

TEST(ChatPathGuard, IsBuiltFromThisUsersFolders) {
    brind::testing::TempDir root("brind-guard-env");
    brind::testing::ScopedEnv env;
    env.set("HOME", root.path().c_str());
    env.set("XDG_DATA_HOME", (root.path() / "data").c_str());
    env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: home/.config instead
    env.set("XDG_CACHE_HOME", nullptr);
    state::Settings settings;
    settings.workspace_dir = (root.path() / "work").string();

    auto guard = check_chat_paths(settings);
    const fs::path data = root.path() / "data/com.tessevarn.brindlemarsh";
    EXPECT_TRUE(fs::is_directory(data / "threads/chat-group-files"));
    EXPECT_EQ(guard->home, root.path());
    EXPECT_EQ(classify_chat_path((data / "settings.json").string(), *guard), k_own_data);
    EXPECT_EQ(classify_chat_path((data / "threads/chat-group-files/g/a.txt").string(), *guard), std::nullopt);
    EXPECT_EQ(classify_chat_path("~/.config/com.tessevarn.brindlemarsh/x", *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("~/.cache/com.tessevarn.brindlemarsh/x", *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("~/work/notes.md", *guard), std::nullopt);
}

}  // namespace
}  // namespace brind::agent
