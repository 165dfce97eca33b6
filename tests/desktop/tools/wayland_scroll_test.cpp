// The wheel on a Wayland desktop through the stand-in portal: the notches go as
// discrete axis steps on the remote-desktop session, and a call the portal
// fails ends the session with the ended text. The own-window test of Wayland
// asks the real shell whether its windows show, so this runs with the shell in
// a process of its own (see CMakeLists.txt).
#include "desktop/tools/desktop_tools.hpp"
#include "desktop/x_fixture.hpp"
#include "fixtures/scoped_env.hpp"
#include "portal/portal_state.hpp"
#include "portal/stand_in.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace ws_desk = brind::desktop;
namespace ws_portal = brind::portal;

TEST(WaylandScroll, NotchesGoAsAxisStepsAndAFailedCallEndsTheSession) {
  brind::testing::XServer server;
  ASSERT_TRUE(server.ready());
  brind::testing::UseDisplay use(server.display());
  ws_portal::reset_portal_state_for_tests();
  std::string failure;
  auto stand_in = portal_test::StandIn::start(failure);
  if (!stand_in)
    GTEST_SKIP() << failure;
  auto session = portal_test::store_remote_session();
  ASSERT_TRUE(session.has_value());

  brind::shell::Builder builder;
  builder.config.identifier = "com.tessevarn.brindlemarsh.scrolltest";
  builder.config.product_name = "Brindlemarsh";
  builder.config.csp = brind::shell::default_csp();
  builder.config.windows.push_back(
      {.label = "main", .title = "Brindlemarsh Test", .url = "about:blank"});
  builder.args = {"test_desktop"};
  builder.non_unique = true;
  auto built = brind::shell::build(std::move(builder));
  ASSERT_TRUE(built) << built.error().long_form();
  std::unique_ptr<brind::shell::App> app = std::move(*built);

  std::thread worker;
  const int status = app->run([&](brind::shell::App &running,
                                  brind::shell::RunEvent event) {
    if (event != brind::shell::RunEvent::ready)
      return;
    worker = std::thread([&] {
      const auto body = [&] {
        // The program's window out of the way, as the pictures leave it; then
        // Wayland.
        (void)running.window_hide("main");
        ASSERT_TRUE(brind::testing::eventually([&] {
          return running.window_visible("main") == std::optional<bool>(false);
        }));
        use.env().set("XDG_SESSION_TYPE", "wayland");
        ws_desk::DesktopEnv env;
        env.app = &running;
        brind::tools::ToolContext ctx;
        ctx.app = &running;
        ctx.stop = brind::runtime::make_cancel_token();

        auto left = ws_desk::desktop_scroll(
            env, ctx, {{"amount", -1}, {"horizontal", true}});
        ASSERT_TRUE(left) << left.error().message();
        EXPECT_EQ(left->value("did", ""), "scrolled left 1 notch");
        auto down = ws_desk::desktop_scroll(env, ctx, {{"amount", "2.5"}});
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_EQ(down->value("did", ""), "scrolled down 2.5 notches");
        const nlohmann::json empty = nlohmann::json::object();
        std::vector<nlohmann::json> axis;
        for (const auto &c : stand_in->calls_of("NotifyPointerAxisDiscrete"))
          axis.push_back(c["args"]);
        const std::vector<nlohmann::json> expected = {
            {session->handle, empty, 1, -1},
            {session->handle, empty, 0, 1},
            {session->handle, empty, 0, 1},
            {session->handle, empty, 0, 1}};
        EXPECT_EQ(axis, expected);

        stand_in->set_input("fail");
        auto ended = ws_desk::desktop_scroll(env, ctx, {{"amount", 3}});
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(), ws_portal::k_session_ended_text);
        EXPECT_EQ(stand_in->calls_of("NotifyPointerAxisDiscrete").size(), 5u);
        EXPECT_FALSE(ws_portal::lock_portal_state()->session.has_value());
      };
      body();
      use.env().set("XDG_SESSION_TYPE", "x11");
      brind::shell::AppHandle(running).post(
          [](brind::shell::App &a) { a.exit(0); });
    });
  });
  if (worker.joinable())
    worker.join();
  EXPECT_EQ(status, 0);
  ws_portal::reset_portal_state_for_tests();
}

} // namespace
