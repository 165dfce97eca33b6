// The setup sequence and the exit steps: the real program under Xvfb, and the same
// sequence in-process with a child started for the life of the program.
#include "app/run.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/temp_files.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "ui/app_config.hpp"

#include "fixtures/tray_watcher.hpp"
#include "fixtures/read_until.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
namespace brind::app {
using namespace std::chrono_literals;

namespace {

using brind::testing::scratch;

using brind::testing::read_until;

std::vector<std::string> startup_messages(const std::string& err) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < err.size()) {
        std::size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? err.size() : nl + 1;
        auto mark = line.find("ms  ");
        if (line.starts_with("[startup] arrived +") && mark != std::string::npos) out.push_back(line.substr(mark + 4));
    }
    return out;
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return i;
    return lines.size();
}

}  // namespace

TEST(Lifecycle, ProgramRunsSetupToTheReadyEventAndExitsOnSigterm) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    fs::path home = scratch("program");
    process::SpawnOptions opts;
    opts.argv = {BRIND_EXE, "--tray"};
    opts.env_set = {{"HOME", home.string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"BRIND_STARTUP_LOG", ""},
                    {"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.out = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(opts);
    ASSERT_TRUE(child) << child.error().long_form();
    process::UniqueFd err = (*child)->take_stderr();

    std::string log = read_until(err.get(), "run: event loop ready", 90s);
    ASSERT_NE(log.find("run: event loop ready"), std::string::npos) << log;
    ::kill((*child)->pid(), SIGTERM);
    log += read_until(err.get(), "run: exit", 60s);
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->to_string() << "\n" << log;

    auto lines = startup_messages(log);
    std::vector<std::string> order = {"run: enter",
                                      "shell: display open",
                                      "shell: application registered",
                                      "shell: web context made",
                                      "shell: windows made, page loads asked",
                                      "setup: begin",
                                      "setup: load_settings: ",
                                      "setup: load_usage: ",
                                      "setup: done",
                                      "single instance: no window to wave messages through",
                                      "run: event loop ready",
                                      "run: exit"};
    std::size_t last = 0;
    for (const auto& step : order) {
        std::size_t at = index_of(lines, step);
        ASSERT_LT(at, lines.size()) << "missing start-up line: " << step << "\n" << log;
        EXPECT_GE(at, last) << step << " out of order\n" << log;
        last = at;
    }

    // The first start leaves normalised settings and the seeded connector list behind.
    fs::path data = home / "data" / "com.tessevarn.brindlemarsh";
    EXPECT_TRUE(fs::exists(data / "connectors.json"));
    auto settings = files::read_file(data / "settings.json");
    EXPECT_FALSE(settings) << "no settings.json should be written when there was none";
    fs::remove_all(home);
}

// With full control on and a desktop that cannot give it, the start-up log says why: here an
// X server without XTEST, which the window shell can use and the desktop control cannot.
TEST(Lifecycle, StartUpTellsWhyFullControlIsNotAvailable) {
    process::SpawnOptions x;
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-extension", "XTEST"};
    x.out = process::SpawnOptions::Stdio::pipe;
    x.err = process::SpawnOptions::Stdio::null;
    x.kill_on_parent_death = true;
    auto server = process::spawn(x);
    ASSERT_TRUE(server) << server.error().long_form();
    process::UniqueFd server_out = (*server)->take_stdout();
    const std::string number = read_until(server_out.get(), "\n", 30s);
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + std::string(number.substr(0, number.find('\n')));

    fs::path home = scratch("fullcontrol");
    const fs::path data = home / "data" / "com.tessevarn.brindlemarsh";
    fs::create_directories(data);
    ASSERT_TRUE(files::write_file_plain(data / "settings.json", R"({"fullControl": true})"));
    // A bus of its own: on the suite's shared bus another copy started by a test beside this
    // one owns the program's name, and this start would hand over to it and leave.
    auto bus = brind::testing::start_session_bus();
    ASSERT_TRUE(bus.first) << "no dbus-daemon";
    process::SpawnOptions opts;
    opts.argv = {BRIND_EXE, "--tray"};
    opts.env_set = {{"HOME", home.string()},
                    {"DBUS_SESSION_BUS_ADDRESS", bus.second},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"DISPLAY", display},
                    {"XDG_SESSION_TYPE", "x11"},
                    {"BRIND_STARTUP_LOG", ""},
                    {"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.env_remove = {"WAYLAND_DISPLAY"};
    opts.out = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(opts);
    ASSERT_TRUE(child) << child.error().long_form();
    process::UniqueFd err = (*child)->take_stderr();
    std::string log = read_until(err.get(), "setup: done", 90s);
    ::kill((*child)->pid(), SIGTERM);
    log += read_until(err.get(), "run: exit", 60s);
    (void)(*child)->wait();
    const auto lines = startup_messages(log);
    const std::size_t line = index_of(lines,
        "full control: not available here (the X display could not be reached for computer control "
        "(ClosedExtNotSupported))");
    ASSERT_LT(line, lines.size()) << log;
    EXPECT_LT(line, index_of(lines, "setup: done")) << log;
    fs::remove_all(home);
}

TEST(Lifecycle, ExitStepsEndChildrenStartedForTheLifeOfTheProgram) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    fs::path home = scratch("inprocess");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    state::reset_app_data_dir_for_tests();

    std::unique_ptr<process::Child> sleeper;
    shell::Builder builder;
    builder.config = ui::build_app_context();
    builder.args = {"test_app"};
    builder.non_unique = true;
    builder.command_handler = [](shell::Invocation&&) { return false; };
    commands::Services services;
    builder.setup = [&](shell::App& app) -> Result<void> {
        TRY(app::run_setup(app, services));
        process::SpawnOptions opts;
        opts.argv = {"sleep", "120"};
        opts.end_at_exit = true;
        sleeper = TRY(process::spawn(opts));
        return {};
    };
    auto built = shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    bool exit_seen = false;
    int code = (*built)->run([&](shell::App& app, shell::RunEvent event) {
        if (event == shell::RunEvent::ready) app.exit(0);
        if (event == shell::RunEvent::exit) exit_seen = true;
        app::handle_run_event(app, services, event);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(exit_seen);
    ASSERT_TRUE(sleeper);
    auto status = sleeper->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL) << status->to_string();
    ASSERT_TRUE(services.state);
    EXPECT_TRUE(services.state->settings->snapshot().keep_running_in_tray);
    state::reset_app_data_dir_for_tests();
    fs::remove_all(home);
}

// A relative XDG_DATA_HOME is not a data folder: the settings must be read from and written
// to the one folder under the home folder, the leftovers of killed writers that their
// journals name are swept, so are the undo records of deleted chats,
// and the page hears once that a damaged settings file was kept aside.
TEST(Lifecycle, SetupUsesTheOneDataFolderAndTellsOfADamagedSettingsFile) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    fs::path home = scratch("datafolder");
    const fs::path cwd = home / "cwd";
    fs::create_directories(cwd);
    const fs::path data = home / ".local" / "share" / "com.tessevarn.brindlemarsh";
    fs::create_directories(data);
    ASSERT_TRUE(files::write_file_plain(data / "settings.json", "{ \"theme\": "));
    // A killed writer's temporary file, which its journal names, and a user's file in the old
    // writers' form, which no journal names.
    const fs::path leftover = data / ".settings.json.brind-0123456789abcdef.tmp";
    const fs::path old_form = data / "settings.json.999999.4.tmp";
    for (const auto& p : {leftover, old_form}) ASSERT_TRUE(files::write_file_plain(p, "partial"));
    fs::create_directories(data / files::k_temp_journal_folder);
    ASSERT_TRUE(files::write_file_plain(data / files::k_temp_journal_folder / "999999-0.journal", "+" + leftover.string() + "\n"));
    // The undo records of a stored chat and of one deleted while the program was not running;
    // the copies a restore kept aside are the user's and stay.
    fs::create_directories(data / "threads");
    ASSERT_TRUE(files::write_file_plain(data / "threads" / "chat__kept-chat.json", "{\"id\":\"kept-chat\"}"));
    const fs::path checkpoints = data / "checkpoints";
    fs::create_directories(checkpoints / "gone-chat.blobs");
    fs::create_directories(checkpoints / "gone-chat.kept");
    for (const char* name : {"kept-chat.json", "gone-chat.json", "gone-chat.log", "gone-chat.blobs/0.bin"})
        ASSERT_TRUE(files::write_file_plain(checkpoints / name, "{\"session_id\":\"x\",\"snapshots\":[]}"));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", "rel-data", 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd);
    // The data folder is decided once a process; an earlier set-up in this one decided it.
    state::reset_app_data_dir_for_tests();

    shell::Builder builder;
    builder.config = ui::build_app_context();
    builder.args = {"test_app"};
    builder.non_unique = true;
    builder.command_handler = [](shell::Invocation&&) { return false; };
    auto services = std::make_shared<commands::Services>();
    builder.setup = [services](shell::App& app) { return app::run_setup(app, *services); };
    auto built = shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    (*built)->run([](shell::App& app, shell::RunEvent event) {
        if (event == shell::RunEvent::ready) app.exit(0);
    });

    commands::Dispatcher dispatcher(nullptr, services);
    app::register_all_handlers(dispatcher);
    auto invoke = [&](const std::string& name, nlohmann::json args) {
        shell::ReplyOutcome out{false, "no answer"};
        shell::Invocation call{name, std::move(args), "main", shell::Reply([&](shell::ReplyOutcome o) { out = o; })};
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(call)));
        return out;
    };

    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with("settings.json.damaged-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(files::read_file(copies[0]).value_or(""), "{ \"theme\": ");
    auto notices = invoke("startup_notices", nlohmann::json::object());
    ASSERT_TRUE(notices.ok);
    const nlohmann::ordered_json expected = nlohmann::ordered_json::array(
        {{{"kind", "settings-damaged"},
          {"text", "Your settings file could not be read. A copy was kept at " + copies[0].string() +
                       ". Default settings are in use."}}});
    EXPECT_EQ(notices.value.dump(), expected.dump());
    EXPECT_EQ(invoke("startup_notices", nlohmann::json::object()).value, nlohmann::ordered_json::array())
        << "each notice is given once";

    // A command saves where setup loaded from.
    ASSERT_TRUE(invoke("set_prompt_suggestions", {{"on", false}}).ok);
    EXPECT_NE(files::read_file(data / "settings.json").value_or("").find("\"promptSuggestions\": false"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(cwd / "rel-data" / "com.tessevarn.brindlemarsh"));

    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(old_form));
    std::set<std::string> checkpoint_files;
    for (const auto& e : fs::directory_iterator(checkpoints)) checkpoint_files.insert(e.path().filename().string());
    EXPECT_EQ(checkpoint_files, (std::set<std::string>{"gone-chat.kept", "kept-chat.json"}));
    fs::current_path(old_cwd);
    state::reset_app_data_dir_for_tests();
    fs::remove_all(home);
}

}  // namespace brind::app
