// A battle in the real page between two loopback model servers, each the model of one side
// and each scripted to write a file of its own: each server hears only its side, Keep A
// brings A's file into the project, unstaged, and not B's; a discarded battle changes nothing.
// While the battle stands, the preview server answers each side's host from that side's copy.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = brind::process::run({.argv = argv}, std::chrono::seconds(60), nullptr);
    return ran ? ran->out : std::string("<git failed>");
}

// A model that writes `file` in its work folder, then says it is done; it counts the calls
// it heard and remembers whether any asked for the other side's file.
struct SideModel {
    explicit SideModel(std::string file) : file(std::move(file)) {
        server.on_request([this](const WireRequest& req) {
            if (!is_chat_call(req)) return not_here();
            ++calls;
            if (req.body.find(other) != std::string::npos) heard_other = true;
            if (tool_messages(req) == 0) return tool_call_reply("call_" + this->file, "write_file",
                                                                 {{"path", this->file}, {"content", this->file + "\n"}});
            return streamed({"Wrote ", this->file});
        });
    }
    std::string file, other;
    std::atomic<int> calls{0};
    std::atomic<bool> heard_other{false};
    WireServer server;
};

TEST(PageBattle, KeepAAppliesOnlyAAndDiscardChangesNothing) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-battle");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    write_file(project / "readme.txt", "hello\n");
    git(project, {"init", "-q"});
    git(project, {"-c", "user.email=t@example.com", "-c", "user.name=T", "add", "-A"});
    git(project, {"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-qm", "first"});

    SideModel a("from-a.txt"), b("from-b.txt");
    a.other = "from-b.txt";
    b.other = "from-a.txt";
    WireServer unused;
    LaunchOptions options;
    options.env = {{"HOME", (dir.path() / "home").string()}};
    fs::create_directories(dir.path() / "home");
    const std::string launcher = make_launcher(dir, unused.base_url("/v1"), options);
    write_file(dir.path() / "custom-providers.json",
               json::array({{{"id", "custom-a"}, {"name", "Side A"}, {"baseUrl", a.server.base_url("/v1")}, {"models", {"model-a"}}},
                            {{"id", "custom-b"}, {"name", "Side B"}, {"baseUrl", b.server.base_url("/v1")}, {"models", {"model-b"}}},
                            {{"id", "custom-loop"}, {"name", "Loopback"}, {"baseUrl", unused.base_url("/v1")}, {"models", {"loop-model"}}}})
                   .dump());
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(launcher));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input')"));
    Screenshot shot{wd, "battle"};
    ASSERT_TRUE(open_code_project(wd, project).is_string());

    auto battle = [&](const std::string& task) {
        js(wd, "document.getElementById('tab-battle').click();"
               "document.querySelector('.battle-prompt').value = arguments[0];"
               "document.querySelector('.battle-provider-a').value = 'custom-a';"
               "document.querySelector('.battle-model-a').value = 'model-a';"
               "document.querySelector('.battle-provider-b').value = 'custom-b';"
               "document.querySelector('.battle-model-b').value = 'model-b';"
               "document.querySelector('[data-action=battle-start]').click();", {task});
    };
    battle("Write your file");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.battle-arena').dataset.battle"));
    const std::string battle_id = js(wd, "return document.querySelector('.battle-arena').dataset.battle;");
    const fs::path battles = dir.path() / "home" / "BRINDLEMARSH" / "battles" / battle_id;
    ASSERT_TRUE(WebDriver::wait_until([&] {
        return fs::exists(battles / "a" / "from-a.txt") && fs::exists(battles / "b" / "from-b.txt") && a.calls >= 2 &&
               b.calls >= 2;
    })) << "calls " << a.calls << " and " << b.calls << "; page: "
        << js(wd, "return document.querySelector('.battle-arena').innerText;").dump();
    // Both runs have ended: a stop would take back the files its turn wrote.
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.battle-arena').dataset.running === '0'"));
    EXPECT_FALSE(a.heard_other);
    EXPECT_FALSE(b.heard_other);
    EXPECT_FALSE(fs::exists(battles / "a" / "from-b.txt"));

    // Each side's host serves its own copy; a battle host that names no side is refused.
    const json url = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('preview_server_url', {}).then(done, (e) => done('failed: ' + String(e)));
    )JS");
    ASSERT_TRUE(url.is_string() && url.get<std::string>().starts_with("http://127.0.0.1:")) << url.dump();
    httplib::Client preview(url.get<std::string>());
    const auto fetch = [&](const std::string& host, const std::string& path) {
        auto res = preview.Get(path, httplib::Headers{{"Host", host}});
        return res ? std::to_string(res->status) + " " + (res->status == 200 ? res->body : std::string()) : "no answer";
    };
    const std::string side_a = "battle-" + battle_id + "-a.localhost", side_b = "battle-" + battle_id + "-b.localhost";
    EXPECT_EQ(fetch(side_a, "/from-a.txt"), "200 from-a.txt\n");
    EXPECT_EQ(fetch(side_b, "/from-b.txt"), "200 from-b.txt\n");
    EXPECT_EQ(fetch(side_a, "/from-b.txt"), "404 ");
    EXPECT_EQ(fetch(side_a + ":1234", "/readme.txt"), "200 hello\n");
    EXPECT_EQ(fetch("battle-" + battle_id + ".localhost", "/readme.txt"), "403 ");
    EXPECT_EQ(fetch("battle-" + battle_id + "-c.localhost", "/readme.txt"), "403 ");

    js(wd, "document.querySelector('[data-action=battle-keep-a]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.battle-message').textContent.startsWith('Kept A')"));
    EXPECT_EQ(js(wd, "return document.querySelector('.battle-message').textContent;"),
              "Kept A: 1 changed file applied to the project.");
    EXPECT_EQ(read_text(project / "from-a.txt"), "from-a.txt\n");
    EXPECT_FALSE(fs::exists(project / "from-b.txt"));
    EXPECT_EQ(git(project, {"status", "--porcelain"}), "?? from-a.txt\n");
    EXPECT_FALSE(fs::exists(battles));

    // A second battle, discarded: the project stays as it is.
    battle("Write your file again");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.battle-arena').dataset.battle"));
    js(wd, "document.querySelector('[data-action=battle-discard]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('.battle-message').textContent.startsWith('Discarded')"));
    EXPECT_EQ(git(project, {"status", "--porcelain"}), "?? from-a.txt\n");
    EXPECT_FALSE(fs::exists(project / "from-b.txt"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "home" / "BRINDLEMARSH" / "battles"));
}

}  // namespace
