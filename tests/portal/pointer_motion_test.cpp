// The stream a desktop point goes to, pointer motion through the stand-in portal under the
// session rule, and the restore token's file.
#include "portal/portal_state.hpp"
#include "portal/remote_control.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace {

namespace portal = brind::portal;
using portal::StreamPoint;
using portal::StreamRect;

struct PmChoiceCase {
    const char* name;
    std::vector<StreamRect> streams;
    double x, y;
    std::optional<StreamPoint> expected;
};

TEST(StreamChoice, PointsAndStreams) {
    const StreamRect left{1, 0, 0, 1280, 1024};
    const StreamRect right{2, 1280, 0, 1280, 1024};
    const StreamRect apart{3, 1380, 0, 100, 100};  // 100 pixels right of `left`'s edge
    const StreamRect unsized{4, 5000, 5000, 0, 0};
    const std::vector<PmChoiceCase> cases = {
        {"inside", {left}, 10.5, 20.25, StreamPoint{1, 10.5, 20.25}},
        {"right edge is outside but near", {left}, 1280, 5, StreamPoint{1, 1279, 5}},
        {"bottom edge", {left}, 5, 1024, StreamPoint{1, 5, 1023}},
        {"second of two side by side", {left, right}, 1280, 5, StreamPoint{2, 0, 5}},
        {"inside the second though near the first", {left, right}, 1300, 5, StreamPoint{2, 20, 5}},
        {"gap nearer the second", {left, apart}, 1340, 50, StreamPoint{3, 0, 50}},
        {"gap nearer the first", {left, apart}, 1300, 50, StreamPoint{1, 1279, 50}},
        {"gap at equal distance goes to the earlier", {left, apart}, 1330, 50, StreamPoint{1, 1279, 50}},
        {"64 pixels away", {left}, 1344, 10, StreamPoint{1, 1279, 10}},
        {"65 pixels away", {left}, 1345, 10, std::nullopt},
        {"diagonal beyond 64", {left}, 1280 + 46, 1024 + 46, std::nullopt},
        {"diagonal within 64", {left}, 1280 + 45, 1024 + 45, StreamPoint{1, 1279, 1023}},
        {"above and left", {left}, -10, -20, StreamPoint{1, 0, 0}},
        {"unsized only: relative, unclamped", {unsized}, 10, 20, StreamPoint{4, -4990, -4980}},
        {"unsized is always near", {left, unsized}, 3000, 3000, StreamPoint{4, -2000, -2000}},
        {"sized one nearer than unsized", {unsized, left}, 1300, 10, StreamPoint{1, 1279, 10}},
        {"no streams", {}, 0, 0, std::nullopt},
        {"width only unknown", {{5, 100, 100, 0, 50}}, 90, 300, StreamPoint{5, -10, 49}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(portal::map_point_to_stream(c.streams, c.x, c.y), c.expected) << c.name;
}

class PortalMotion : public ::testing::Test {
protected:
    void SetUp() override {
        portal::reset_portal_state_for_tests();
        stand_in_.reset();
        std::string failure;
        stand_in_ = portal_test::StandIn::start(failure);
        if (!stand_in_) GTEST_SKIP() << failure;
        auto session = portal_test::store_remote_session();
        ASSERT_TRUE(session.has_value());
        portal::lock_portal_state()->session->streams = {{51, 0, 0, 1280, 1024}, {52, 1280, 0, 1920, 1080}};
        handle_ = session->handle;
    }
    void TearDown() override {
        portal::portal_limits().input = portal::k_portal_input_limit;
        portal::reset_portal_state_for_tests();
    }
    std::vector<nlohmann::json> motions() { return stand_in_->calls_of("NotifyPointerMotionAbsolute"); }

    std::unique_ptr<portal_test::StandIn> stand_in_;
    std::string handle_;
};

TEST_F(PortalMotion, SendsTheStreamAndLocalPointAndKeepsTheLastPosition) {
    ASSERT_TRUE(portal::portal_move_pointer(1300.5, 40).has_value());
    ASSERT_TRUE(portal::portal_move_pointer(1280 + 1920, 1080).has_value());
    auto sent = motions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["args"], (nlohmann::json{handle_, nlohmann::json::object(), 52, 20.5, 40.0}));
    EXPECT_EQ(sent[1]["args"], (nlohmann::json{handle_, nlohmann::json::object(), 52, 1919.0, 1079.0}));
    EXPECT_EQ(portal::last_pointer_position(), (std::pair<double, double>{3200, 1080}));

    // Off every screen: refused with the session kept and nothing sent.
    auto off = portal::portal_move_pointer(1279.6, 5000);
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().message(),
              "(1280, 5000) is on no screen shared with the desktop's remote control, so it cannot be reached. Aim "
              "inside a shared screen.");
    auto negative = portal::portal_move_pointer(-100.4, -0.4);
    ASSERT_FALSE(negative.has_value());
    EXPECT_TRUE(negative.error().message().starts_with("(-100, 0) is on no screen")) << negative.error().message();
    // Not a number: refused before anything.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto r = portal::portal_move_pointer(bad, 10);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), portal::k_pointer_not_finite_text);
        EXPECT_FALSE(portal::portal_move_pointer(10, bad).has_value());
    }
    EXPECT_EQ(motions().size(), 2u);
    EXPECT_TRUE(portal::lock_portal_state()->session.has_value());
    EXPECT_EQ(portal::last_pointer_position(), (std::pair<double, double>{3200, 1080}));
}

TEST_F(PortalMotion, AFailedOrStalledCallEndsTheSession) {
    for (const std::string mode : {"fail", "stall"}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        ASSERT_TRUE(portal::portal_move_pointer(5, 5).has_value());
        portal::portal_limits().input = std::chrono::milliseconds(mode == "stall" ? 300 : 5000);
        stand_in_->set_input(mode);
        const auto generation = portal::portal_change_generation();
        auto failed = portal::portal_move_pointer(10, 10);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), portal::k_session_ended_text);
        EXPECT_EQ(portal::portal_change_generation(), generation + 1);
        {
            auto state = portal::lock_portal_state();
            EXPECT_FALSE(state->session.has_value());
            EXPECT_EQ(state->notice, std::string(portal::k_session_ended_text));
        }
        // The position is the last one the portal took; the next call sends nothing.
        EXPECT_EQ(portal::last_pointer_position(), (std::pair<double, double>{5, 5}));
        const auto before = motions().size();
        auto next = portal::portal_move_pointer(20, 20);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().message(), portal::k_session_ended_text);
        EXPECT_EQ(motions().size(), before);
        if (mode == "stall") stand_in_->release_stalled();
    }
}

TEST_F(PortalMotion, NoSessionGivesTheHint) {
    portal::reset_portal_state_for_tests();
    auto r = portal::portal_move_pointer(1, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), portal::k_absent_session_hint);
    EXPECT_TRUE(motions().empty());
}

class RestoreToken : public ::testing::Test {
protected:
    void SetUp() override { env_.set("XDG_DATA_HOME", (dir_.path() / "data").c_str()); }
    std::filesystem::path file() { return portal::restore_token_path(); }
    void put(const std::string& bytes) {
        std::filesystem::create_directories(file().parent_path());
        ASSERT_TRUE(brind::files::write_file_plain(file(), bytes).has_value());
    }
    unsigned mode() {
        struct stat info {};
        if (::lstat(file().c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }
    brind::testing::TempDir dir_{"brind-restore-token"};
    brind::testing::ScopedEnv env_;
};

TEST_F(RestoreToken, LoadsTrimmedTextOnly) {
    EXPECT_EQ(portal::load_restore_token(), std::nullopt);
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"token\n", "token"},     {" \t\u00a0token\u2003\r\n", "token"}, {"  \n\t ", std::nullopt},
        {"", std::nullopt},       {"tok\xff" "en", std::nullopt},      {"a b", "a b"},
    };
    for (const auto& [bytes, token] : cases) {
        put(bytes);
        EXPECT_EQ(portal::load_restore_token(), token) << bytes;
    }
    // A link at the name is not followed, a folder is not a token.
    std::filesystem::remove(file());
    const auto elsewhere = dir_.path() / "elsewhere";
    ASSERT_TRUE(brind::files::write_file_plain(elsewhere, "linked").has_value());
    std::filesystem::create_symlink(elsewhere, file());
    EXPECT_EQ(portal::load_restore_token(), std::nullopt);
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_EQ(portal::load_restore_token(), std::nullopt);
}

TEST_F(RestoreToken, SavesAPrivateFileWhateverWasThere) {
    // The data folder is made when missing.
    portal::save_restore_token("first");
    EXPECT_EQ(brind::files::read_file(file()).value_or(""), "first");
    EXPECT_EQ(mode(), 0600u);
    // An older, wider file does not lend its bits.
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    portal::save_restore_token("second");
    EXPECT_EQ(brind::files::read_file(file()).value_or(""), "second");
    EXPECT_EQ(mode(), 0600u);
    // A link at the name is replaced; what it pointed to is untouched.
    std::filesystem::remove(file());
    const auto target = dir_.path() / "victim";
    ASSERT_TRUE(brind::files::write_file_plain(target, "keep me").has_value());
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    std::filesystem::create_symlink(target, file());
    portal::save_restore_token("third");
    EXPECT_FALSE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(brind::files::read_file(file()).value_or(""), "third");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(brind::files::read_file(target).value_or(""), "keep me");
}

TEST_F(RestoreToken, AKilledSaveLeavesOneWholeToken) {
    const std::string a(4096, 'a');
    const std::string b(4096, 'b');
    portal::save_restore_token(a);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i) portal::save_restore_token(i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto token = portal::load_restore_token();
        ASSERT_TRUE(token == a || token == b) << "round " << round << ": " << (token ? token->size() : 0);
        EXPECT_EQ(mode(), 0600u);
    }
}

}  // namespace
