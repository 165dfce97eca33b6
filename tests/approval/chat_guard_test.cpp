// The chat side's guards: the links a user gave and the local-material flag, and the places
// chat tools must keep out of.
#include "approval/chat_guard.hpp"
#include "approval/link_guard.hpp"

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

namespace brind::approval {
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

TEST(ChatLinkGuard, ComparesAddressesInTheirCanonicalForm) {
    const struct {
        const char* text;
        std::optional<std::string> form;
    } cases[] = {
        {"https://A.com/docs/", "https://a.com/docs"},
        {" https://a.com/docs#part ", "https://a.com/docs"},
        {"https://a.com/docs/?q=1#x", "https://a.com/docs?q=1"},
        {"HTTP://a.com:80/", "http://a.com"},
        {"https://a.com", "https://a.com"},
        {"https://a.com/x//", "https://a.com/x/"},  // one trailing slash only
        {"https://a.com/%7e/a b", "https://a.com/%7e/a%20b"},
        {"file:///home/u/.ssh/id_rsa", std::nullopt},
        {"ftp://a.com/x", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize_http_url(c.text), c.form) << c.text;
}

TEST(ChatLinkGuard, KeepsKnownAddressesAndRefusesOthersOnceTheChatHoldsLocalMaterial) {
    LinkGuard guard(std::vector<std::string>{"Look at https://A.com/docs/", "https://a.com/docs/", "ftp://d.io",
                                             "http://b.org/page"},
                    false);
    EXPECT_EQ(guard.links(), (std::set<std::string>{"https://a.com/docs", "http://b.org/page"}));
    EXPECT_TRUE(guard.may_open("https://other.example/")) << "no local material yet";
    EXPECT_TRUE(guard.may_open("file:///etc/passwd")) << "the flag decides, not the scheme";
    guard.mark_local_material();
    EXPECT_TRUE(guard.has_local_material());
    for (const char* known : {" HTTPS://a.com/docs ", "https://a.com/docs#top", "http://b.org/page/"})
        EXPECT_TRUE(guard.may_open(known)) << known;
    for (const char* refused : {"https://other.example/", "https://a.com/other", "file:///etc/passwd", ""})
        EXPECT_FALSE(guard.may_open(refused)) << refused;
    guard.add_links(std::vector<std::string>{"https://found.example/r#x", "mailto:a@b.c"});
    EXPECT_TRUE(guard.may_open("https://found.example/r/"));
    EXPECT_TRUE(LinkGuard(std::vector<std::string>{}, true).has_local_material());
}

ChatGuardPlaces places_under(const fs::path& home, std::string identifier = "com.tessevarn.brindlemarsh") {
    ChatGuardPlaces p;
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

TEST(ChatGuard, ClassesPathsByTheirText) {
    const ChatGuard guard = build_chat_guard(places_under("/home/u"));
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
    const ChatGuard dev = build_chat_guard(places_under("/home/u", "com.tessevarn.brindlemarsh.dev"));
    EXPECT_EQ(classify_chat_path(data + "/settings.json", dev), k_own_data);
    // A home under a system root is the user's own.
    const ChatGuard var_home = build_chat_guard(places_under("/var/home/u"));
    EXPECT_EQ(classify_chat_path("/var/home/u/notes.txt", var_home), std::nullopt);
    EXPECT_EQ(classify_chat_path("/var/lib/x", var_home), k_system_folders);
}

TEST(ChatGuard, NormalisesAndLooksThroughLinks) {
    EXPECT_EQ(normalised_components("/a/./B//c/../Ünï/"), (std::vector<std::string>{"/", "a", "b", "ünï"}));
    EXPECT_EQ(normalised_components("../x/../../y"), (std::vector<std::string>{"..", "..", "y"}));
    EXPECT_EQ(normalised_components("/../etc"), (std::vector<std::string>{"/", "etc"}));

    brind::testing::TempDir root("brind-guard");
    const fs::path home = root.path() / "home";
    fs::create_directories(home / ".aws");
    fs::create_directories(home / "code");
    std::ofstream(home / ".aws/credentials") << "secret";
    fs::create_symlink(home / ".aws/credentials", home / "code/link");
    const ChatGuard guard = build_chat_guard(places_under(home));

    const std::string link = (home / "code/link").string();
    EXPECT_EQ(classify_protected_path(normalised_components(link), guard), std::nullopt);
    EXPECT_EQ(classify_chat_path(link, guard), k_keys_and_secrets);
    EXPECT_EQ(classify_chat_path("~/code/link", guard), k_keys_and_secrets);
    EXPECT_EQ(classify_chat_path((home / "code/not-yet.txt").string(), guard), std::nullopt);
    // A folder link into .aws: what lies under it, made yet or not, is judged where it lands.
    fs::create_symlink(home / ".aws", home / "code/cloud");
    EXPECT_EQ(classify_chat_path("~/code/cloud/credentials", guard), k_keys_and_secrets);
    EXPECT_EQ(classify_chat_path("~/code/cloud/not-yet/x.txt", guard), k_keys_and_secrets);
    fs::create_symlink(home / ".aws/gone", home / "code/dangling");
    EXPECT_EQ(classify_chat_path("~/code/dangling", guard), k_keys_and_secrets);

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

TEST(ChatGuard, IsBuiltFromThisUsersFolders) {
    brind::testing::TempDir root("brind-guard-env");
    brind::testing::ScopedEnv env;
    env.set("HOME", root.path().c_str());
    env.set("XDG_DATA_HOME", (root.path() / "data").c_str());
    env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: home/.config instead
    env.set("XDG_CACHE_HOME", nullptr);
    state::Settings settings;
    settings.workspace_dir = (root.path() / "work").string();

    const fs::path data = root.path() / "data/com.tessevarn.brindlemarsh";
    auto guard = std::make_shared<const ChatGuard>(build_chat_guard(settings, data));
    EXPECT_TRUE(fs::is_directory(data / "threads/chat-group-files"));
    EXPECT_EQ(guard->home, root.path());
    EXPECT_EQ(classify_chat_path((data / "settings.json").string(), *guard), k_own_data);
    EXPECT_EQ(classify_chat_path((data / "threads/chat-group-files/g/a.txt").string(), *guard), std::nullopt);
    EXPECT_EQ(classify_chat_path("~/.config/com.tessevarn.brindlemarsh/x", *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("~/.cache/com.tessevarn.brindlemarsh/x", *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("~/work/notes.md", *guard), std::nullopt);
    // The running executable's name under the data and cache folders, and the sibling build.
    EXPECT_EQ(classify_chat_path((root.path() / "data/test_approval/x").string(), *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("~/.cache/test_approval/x", *guard), k_own_data);
    EXPECT_EQ(classify_chat_path((root.path() / "data/com.tessevarn.brindlemarsh.dev/x").string(), *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("~/.config/com.tessevarn.brindlemarsh.dev/x", *guard), k_own_data);
    EXPECT_EQ(classify_chat_path("relative/config/com.tessevarn.brindlemarsh/x", *guard), std::nullopt);
}

// A real home folder under a system root: the user's files are theirs, the rest of /var is not.
TEST(ChatGuard, AHomeUnderVarIsTheUsers) {
    std::string tmpl = "/var/tmp/brind-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path home = fs::canonical(tmpl);
    fs::create_directories(home / ".aws");
    std::ofstream(home / "notes.txt") << "x";
    brind::testing::ScopedEnv env;
    env.set("HOME", home.c_str());
    env.set("XDG_DATA_HOME", nullptr);
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("XDG_CACHE_HOME", nullptr);
    state::Settings settings;
    const ChatGuard guard = build_chat_guard(settings, home / ".local/share/com.tessevarn.brindlemarsh");
    const struct {
        std::string path;
        std::optional<std::string_view> found;
    } cases[] = {
        {"~/notes.txt", std::nullopt},
        {(home / "sub/new.md").string(), std::nullopt},
        {"~/.aws/config", k_keys_and_secrets},
        {"~/.local/share/com.tessevarn.brindlemarsh/settings.json", k_own_data},
        {"~/.local/share/com.tessevarn.brindlemarsh/attachments/a.png", std::nullopt},
        {"/var/log/syslog", k_system_folders},
        {"/var/tmp/someone-else.txt", k_system_folders},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_chat_path(c.path, guard), c.found) << c.path;
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace brind::approval
