#include "chrome/extension_ids.hpp"
#include "chrome/registration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

namespace chrome = brind::chrome;
namespace fs = std::filesystem;

const std::string k_file = "com.brindlemarsh.chrome.json";

class ChromeRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().c_str());
        env_.set("XDG_DATA_HOME", nullptr);
        env_.set("APPIMAGE", nullptr);
    }
    fs::path host_folder(std::string_view config) const { return home_.path() / config / "NativeMessagingHosts"; }
    void make_browser(std::string_view config) const { fs::create_directories(home_.path() / config); }

    brind::testing::TempDir home_{"brind-chrome-home"};
    brind::testing::ScopedEnv env_;
};

std::string manifest_for(const std::string& path, const std::vector<std::string>& ids) {
    std::string origins;
    for (const auto& id : ids) origins += std::string(origins.empty() ? "" : ",\n") + "    \"chrome-extension://" + id + "/\"";
    return "{\n  \"allowed_origins\": [\n" + origins +
           "\n  ],\n  \"description\": \"BRINDLEMARSH computer use in Chrome\",\n  \"name\": \"com.brindlemarsh.chrome\",\n"
           "  \"path\": \"" + path + "\",\n  \"type\": \"stdio\"\n}";
}

TEST_F(ChromeRegistration, WritesTheManifestIntoEachPresentBrowser) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::vector<std::string> written;  // config folders holding a manifest afterwards
        std::string reported;
    };
    const std::vector<Case> cases = {
        {"none present", {}, {".config/google-chrome"}, ".config/google-chrome"},
        {"Brave and Chromium", {".config/BraveSoftware/Brave-Browser", ".config/chromium"},
         {".config/BraveSoftware/Brave-Browser", ".config/chromium"}, ".config/BraveSoftware/Brave-Browser"},
        {"Chrome and Edge", {".config/microsoft-edge", ".config/google-chrome"},
         {".config/google-chrome", ".config/microsoft-edge"}, ".config/google-chrome"},
    };
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path() / ".config");
        for (const auto& p : c.present) make_browser(p);
        auto reported = chrome::register_chrome_native_host(std::nullopt);
        ASSERT_TRUE(reported) << reported.error().long_form();
        EXPECT_EQ(*reported, (host_folder(c.reported) / k_file).string());
        for (auto config : chrome::k_browser_config_folders) {
            const bool expected = std::ranges::find(c.written, config) != c.written.end();
            EXPECT_EQ(fs::exists(host_folder(config) / k_file), expected) << config;
            if (expected) {
                EXPECT_EQ(*brind::files::read_file(host_folder(config) / k_file),
                          manifest_for(exe, chrome::built_in_extension_ids()));
            }
        }
        EXPECT_EQ(fs::exists(home_.path() / ".config/google-chrome"),
                  std::ranges::find(c.written, ".config/google-chrome") != c.written.end());
    }
}

TEST_F(ChromeRegistration, ExtraIds) {
    const auto& built_in = chrome::built_in_extension_ids();
    const std::string extra = "abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        std::string given;
        std::optional<std::vector<std::string>> origins;  // none: refused
    };
    std::vector<std::string> with_extra = built_in;
    with_extra.push_back(extra);
    const std::vector<Case> cases = {
        {built_in.back(), built_in},
        {built_in.front(), built_in},
        {"  " + extra + "\t\n", with_extra},
        {"Abcdefghijklmnopabcdefghijklmnop", std::nullopt},
        {"qbcdefghijklmnopabcdefghijklmnop", std::nullopt},
        {extra.substr(1), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto reported = chrome::register_chrome_native_host(c.given);
        if (!c.origins) {
            ASSERT_FALSE(reported);
            EXPECT_EQ(reported.error().message(), std::string(brind::text::trim(c.given)) + " is not a Chrome extension id");
            continue;
        }
        ASSERT_TRUE(reported) << reported.error().long_form();
        const auto manifest = nlohmann::json::parse(*brind::files::read_file(*reported));
        std::vector<std::string> origins;
        for (const auto& id : *c.origins) origins.push_back(chrome::extension_origin(id));
        EXPECT_EQ(manifest["allowed_origins"], origins);
    }
}

TEST_F(ChromeRegistration, TheProgramPathAndABuildWithoutTheDevelopmentId) {
    make_browser(".config/chromium");
    const fs::path file = host_folder(".config/chromium") / k_file;
    env_.set("APPIMAGE", "/opt/Brindlemarsh.AppImage");
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt));
    EXPECT_EQ(nlohmann::json::parse(*brind::files::read_file(file))["path"], "/opt/Brindlemarsh.AppImage");
    env_.set("APPIMAGE", "");
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt));
    EXPECT_EQ(nlohmann::json::parse(*brind::files::read_file(file))["path"], fs::read_symlink("/proc/self/exe").string());
    env_.set("APPIMAGE", "/tmp/AppTranslocation/x/Brindlemarsh");
    auto moved = chrome::register_chrome_native_host(std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "this copy runs from a temporary place; move it to Applications first");
    env_.set("APPIMAGE", nullptr);

    // A release build allows the store id alone.
    const std::vector<std::string> release{std::string(chrome::store_extension_id())};
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt, release));
    EXPECT_EQ(nlohmann::json::parse(*brind::files::read_file(file))["allowed_origins"],
              std::vector<std::string>{chrome::extension_origin(chrome::store_extension_id())});
}

// An id the user registered is kept in a private file and stays in the manifests that later
// starts write; the file counts only while it is this user's own plain file nobody else writes.
TEST_F(ChromeRegistration, RegisteredIdsAreKeptAndOnlyFromAPrivateFile) {
    make_browser(".config/chromium");
    const fs::path file = host_folder(".config/chromium") / k_file;
    const fs::path data = home_.path() / ".local/share/com.tessevarn.brindlemarsh";
    const fs::path kept = data / chrome::k_registered_ids_file;
    const std::string extra = "abcdefghijklmnopabcdefghijklmnop";
    const std::vector<std::string> release{std::string(chrome::store_extension_id())};
    const auto origins = [&] { return nlohmann::json::parse(*brind::files::read_file(file))["allowed_origins"]; };
    const nlohmann::json both = {chrome::extension_origin(release[0]), chrome::extension_origin(extra)};

    ASSERT_TRUE(chrome::register_chrome_native_host(extra, release));
    EXPECT_EQ(origins(), both);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(chrome::registered_extension_ids(data), std::vector<std::string>{extra});
    // The next start's registration keeps it, and registering it again adds nothing.
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt, release));
    EXPECT_EQ(origins(), both);
    ASSERT_TRUE(chrome::register_chrome_native_host(extra, release));
    EXPECT_EQ(*brind::files::read_file(kept), extra + "\n");
    EXPECT_EQ(chrome::allowed_extension_ids(data, release), (std::vector<std::string>{release[0], extra}));

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> read;
    };
    const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
    const std::vector<Case> cases = {
        {"lines that are no id are passed over",
         [&] { ASSERT_TRUE(brind::files::write_file_atomically(kept, " " + extra + "\nnot an id\n" + other + "\n" + extra, 0600, brind::files::ModeRule::force)); },
         {extra, other}},
        {"writable by the group", [&] { fs::permissions(kept, fs::perms::group_write, fs::perm_options::add); }, {}},
        {"a link to a file", [&] {
             ASSERT_TRUE(brind::files::write_file_atomically(data / "elsewhere", extra + "\n", 0600));
             fs::remove(kept);
             fs::create_symlink(data / "elsewhere", kept);
         }, {}},
        {"missing", [&] { fs::remove(kept); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(chrome::registered_extension_ids(data), c.read);
    }
    // Without the file the manifest names the build's ids alone.
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt, release));
    EXPECT_EQ(origins(), nlohmann::json{chrome::extension_origin(release[0])});
}

TEST_F(ChromeRegistration, AnUnchangedManifestIsNotRewritten) {
    make_browser(".config/chromium");
    const fs::path file = host_folder(".config/chromium") / k_file;
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt));
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(file, old_time);
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt));
    EXPECT_EQ(fs::last_write_time(file), old_time);
    // A changed one is replaced whole.
    ASSERT_TRUE(brind::files::write_file_plain(file, "{\"stale\": true}"));
    fs::last_write_time(file, old_time);
    ASSERT_TRUE(chrome::register_chrome_native_host(std::nullopt));
    EXPECT_NE(fs::last_write_time(file), old_time);
    EXPECT_TRUE(nlohmann::json::parse(*brind::files::read_file(file)).contains("allowed_origins"));
}

TEST_F(ChromeRegistration, FailuresAndTheStartUpRun) {
    // No browser: the start-up run writes nothing.
    chrome::register_chrome_host_at_startup();
    EXPECT_FALSE(fs::exists(home_.path() / ".config"));
    // A host folder that cannot be made: the error, and the files before it stay.
    make_browser(".config/google-chrome");
    make_browser(".config/chromium");
    ASSERT_TRUE(brind::files::write_file_plain(host_folder(".config/chromium"), "in the way"));
    auto failed = chrome::register_chrome_native_host(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().long_form().find("NativeMessagingHosts"), std::string::npos) << failed.error().long_form();
    EXPECT_TRUE(fs::exists(host_folder(".config/google-chrome") / k_file));
    env_.set("HOME", nullptr);
    EXPECT_TRUE(chrome::find_browser_host_folders().empty());
    EXPECT_FALSE(chrome::register_chrome_native_host(std::nullopt));
}

// The command-line mode prints the outcome and exits with its status.
TEST_F(ChromeRegistration, CommandLineMode) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const std::string main_file = (host_folder(".config/google-chrome") / k_file).string();
    const std::vector<Case> cases = {
        {{"--register-chrome-host"}, 0, "Registered com.brindlemarsh.chrome (" + main_file + ")\n", ""},
        {{"--register-chrome-host", "bad"}, 1, "", "Could not register the Chrome host: bad is not a Chrome extension id\n"},
    };
    for (const auto& c : cases) {
        brind::process::SpawnOptions options;
        options.argv = {BRIND_EXE};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        auto ran = brind::process::run(std::move(options), std::chrono::seconds(60), nullptr);
        ASSERT_TRUE(ran) << ran.error().long_form();
        EXPECT_EQ(ran->status.code, c.code);
        EXPECT_EQ(ran->out, c.out);
        EXPECT_EQ(ran->err, c.err);
    }
}

}  // namespace
