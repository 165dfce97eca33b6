// The pictures the loop shows the model after a visual tool: which calls get a follow-up,
// which named files may be read (pictures by their first bytes, inside the run's folders
// only), and the message's text.
#include "agent/step/picture_follow_up.hpp"

#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "platform/base64.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

constexpr std::string_view k_png_prefix = "data:image/png;base64,";
constexpr std::string_view k_jpeg_prefix = "data:image/jpeg;base64,";
constexpr std::string_view k_key_text = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n";

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

void write_picture(const fs::path& path, int width, int height, const char* format) {
    fs::create_directories(path.parent_path());
    Pixbuf picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    ASSERT_TRUE(picture);
    gdk_pixbuf_fill(picture.get(), 0x80a040ff);
    ASSERT_TRUE(gdk_pixbuf_save(picture.get(), path.c_str(), format, nullptr, nullptr));
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

tools::ToolOutcome ok_result(const json& content) {
    return tools::ToolOutcome{.summary = "done", .content = content.dump(), .detail = "", .ok = true};
}

// A run folder with its pictures, and a folder beside it that the run may not show.
class PictureFollowUp : public ::testing::Test {
protected:
    testing::TempDir temp{"brind-pictures"};
    fs::path work = temp.path() / "work";
    fs::path outside = temp.path() / "outside";
    PictureRoots roots{.folders = {work}, .working_folder = work};

    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(outside);
    }
    std::optional<llm::ChatMessage> follow_up(std::string_view tool, const json& content) const {
        return picture_follow_up_message(tool, ok_result(content), roots);
    }
    // Nothing of the file's bytes may be in the message, in any form.
    static void expect_absent(const std::optional<llm::ChatMessage>& message, std::string_view bytes) {
        if (!message) return;
        const std::string encoded = base64::encode(bytes).substr(0, 24);
        EXPECT_EQ(message->content.find(bytes), std::string::npos);
        for (const std::string& url : message->images.value_or(std::vector<std::string>{}))
            EXPECT_EQ(url.find(encoded), std::string::npos);
    }
};

TEST(WantsPictureFollowUp, ByModeToolAndScreenControl) {
    const struct {
        AgentMode mode;
        std::string_view tool;
        bool screen_control;
        bool want;
    } cases[] = {
        {AgentMode::fast, "view_image", false, true},
        {AgentMode::fast, "read_document", false, true},
        {AgentMode::fast, "watch_video", false, true},
        {AgentMode::fast, "generate_image", false, true},
        {AgentMode::fast, "mcp__shots__capture", false, true},
        {AgentMode::fast, "browser_screenshot", false, false},
        {AgentMode::fast, "browser_screenshot", true, false},
        {AgentMode::auto_, "browser_screenshot", false, true},
        {AgentMode::auto_, "take_screenshot", false, false},
        {AgentMode::auto_, "take_screenshot", true, true},
        {AgentMode::fast, "take_screenshot", true, true},
        {AgentMode::build, "desktop_click", false, false},
        {AgentMode::fast, "desktop_click", true, true},
        {AgentMode::chat, "read_file", false, true},
        {AgentMode::fast, "read_file", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wants_picture_follow_up(c.mode, c.tool, c.screen_control), c.want)
            << agent_mode_name(c.mode) << " " << c.tool << " " << c.screen_control;
}

TEST(PictureRootsFor, AreTheWorkingDataAndTemporaryFolders) {
    const fs::path work = "/srv/project";
    const fs::path data = "/home/someone/.local/share/app";
    const PictureRoots with = picture_roots_for(work, data);
    EXPECT_EQ(with.folders, (std::vector<fs::path>{work, data, fs::temp_directory_path()}));
    EXPECT_EQ(with.working_folder, work);
    const PictureRoots without = picture_roots_for(std::nullopt, data);
    EXPECT_EQ(without.folders, (std::vector<fs::path>{data, fs::temp_directory_path()}));
    EXPECT_FALSE(without.working_folder);
    EXPECT_EQ(picture_roots_for(std::nullopt, std::nullopt).folders, std::vector<fs::path>{fs::temp_directory_path()});
}

TEST_F(PictureFollowUp, AttachesAtMostThreePicturesInOrderWithTheDefaultText) {
    json names = json::array();
    for (int i = 0; i < 5; ++i) {
        const fs::path path = work / ("shot" + std::to_string(i) + ".png");
        write_picture(path, 4 + i, 4, "png");
        names.push_back(path.string());
    }
    const auto message = follow_up("view_image", {{"images", names}});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->role, "user");
    EXPECT_FALSE(message->tool_call_id);
    ASSERT_TRUE(message->images);
    ASSERT_EQ(message->images->size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((*message->images)[i], std::string(k_png_prefix) + base64::encode(file_bytes(names[i].get<std::string>())));
    const std::string first = names[0].get<std::string>();
    EXPECT_EQ(message->content, "The screenshot you just captured is attached as an image (" + first +
                                    "). Look at the image itself to judge the result. (Saved at: " + first + ".)");
}

TEST_F(PictureFollowUp, TextFromCaptionWarningTipsAndNote) {
    const fs::path shot = work / "s.png";
    write_picture(shot, 2, 2, "png");
    const std::string saved = " (Saved at: " + shot.string() + ".)";
    const std::string look = "). Look at the image itself to judge the result.";
    const struct {
        json extra;
        std::string want;
    } cases[] = {
        {{{"captured", "the login page"}, {"warning", "window was minimised"}, {"appTips", "press F5"}},
         "[WARNING]: window was minimised\n\nThe screenshot you just captured is attached as an image (the login page" +
             look + "\n\n[APP TIPS]: press F5" + saved},
        {{{"attachNote", "Page 2 of the report."}, {"warning", "  \n"}, {"appTips", ""}}, "Page 2 of the report." + saved},
        {{{"captured", 7}, {"warning", 3}},
         "The screenshot you just captured is attached as an image (" + shot.string() + look + saved},
    };
    for (const auto& c : cases) {
        json content = c.extra;
        content["path"] = shot.string();
        const auto message = follow_up("take_screenshot", content);
        ASSERT_TRUE(message) << content.dump();
        EXPECT_EQ(message->content, c.want);
    }
}

TEST_F(PictureFollowUp, NothingWithoutAPictureToShow) {
    const fs::path shot = work / "s.png";
    write_picture(shot, 2, 2, "png");
    const json names = {{"images", {shot.string()}}, {"path", shot.string()}};

    tools::ToolOutcome failed = ok_result(names);
    failed.ok = false;
    EXPECT_FALSE(picture_follow_up_message("take_screenshot", failed, roots));
    EXPECT_FALSE(picture_follow_up_message("view_image", tools::ToolOutcome{.content = "saved " + shot.string(), .ok = true}, roots));
    EXPECT_FALSE(follow_up("view_image", json::array({shot.string()})));
    EXPECT_FALSE(follow_up("read_file", names));    // not a tool that shows pictures
    EXPECT_FALSE(follow_up("mcp_", names));         // too short to be a connector tool
    EXPECT_FALSE(follow_up("view_image", {{"captured", "nothing"}}));
    EXPECT_FALSE(follow_up("view_image", {{"images", {(work / "missing.png").string()}}}));
    // Output that only a lenient reader takes (a key twice, text after the value) is no result.
    const std::string shown = json(shot.string()).dump();
    for (const std::string& content : {R"({"images":[)" + shown + R"(],"images":[)" + shown + "]}",
                                       R"({"path":)" + shown + "} trailing"})
        EXPECT_FALSE(picture_follow_up_message("view_image", tools::ToolOutcome{.content = content, .ok = true}, roots))
            << content;
    EXPECT_TRUE(follow_up("  view_image\n", names));  // the name is trimmed
}

TEST_F(PictureFollowUp, WhichToolsMayNameAPictureByPath) {
    const fs::path shot = work / "s.png";
    write_picture(shot, 2, 2, "png");
    const json by_path = {{"path", shot.string()}};
    EXPECT_TRUE(follow_up("browser_screenshot", by_path));
    EXPECT_TRUE(follow_up("desktop_capture", by_path));
    EXPECT_FALSE(follow_up("browser_click", by_path));
    EXPECT_FALSE(follow_up("read_document", by_path));
    EXPECT_FALSE(follow_up("mcp__files__save", by_path));
    EXPECT_TRUE(follow_up("browser_click", {{"images", {shot.string()}}}));

    // A path already listed among the images is attached once.
    const auto both = follow_up("take_screenshot", {{"images", {shot.string()}}, {"path", shot.string()}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->images->size(), 1u);

    // A relative name is taken against the working folder.
    EXPECT_TRUE(follow_up("view_image", {{"images", {"s.png"}}}));
    const PictureRoots no_folder{.folders = {work}};
    EXPECT_FALSE(picture_follow_up_message("view_image", ok_result({{"images", {"s.png"}}}), no_folder));
}

TEST_F(PictureFollowUp, MediaTypeComesFromTheSignatureNotTheName) {
    write_picture(work / "real.png", 3, 3, "jpeg");
    write_picture(work / "real.JPEG", 3, 3, "png");
    write_bytes(work / "anim.bmp", "GIF89a\x01\0\x01\0\0\0\0;"s);
    write_bytes(work / "frame.txt", "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0"s);
    const struct {
        const char* name;
        std::string_view type;
    } cases[] = {{"real.png", "image/jpeg"}, {"real.JPEG", "image/png"}, {"anim.bmp", "image/gif"}, {"frame.txt", "image/webp"}};
    for (const auto& c : cases) {
        const auto message = follow_up("view_image", {{"images", {(work / c.name).string()}}});
        ASSERT_TRUE(message) << c.name;
        EXPECT_TRUE((*message->images)[0].starts_with("data:" + std::string(c.type) + ";base64,")) << c.name;
    }
}

TEST_F(PictureFollowUp, FileThatIsNoPictureIsNeverRead) {
    const fs::path key = work / "screenshot.png";
    write_bytes(key, k_key_text);
    const fs::path shot = work / "s.png";
    write_picture(shot, 2, 2, "png");

    EXPECT_FALSE(follow_up("view_image", {{"images", {key.string()}}}));
    EXPECT_FALSE(follow_up("take_screenshot", {{"path", key.string()}}));
    const auto mixed = follow_up("view_image", {{"images", {key.string(), shot.string()}}});
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->images->size(), 1u);
    EXPECT_TRUE((*mixed->images)[0].starts_with(k_png_prefix));
    expect_absent(mixed, k_key_text);
    // The folder itself or a pipe is not a file to read.
    ASSERT_EQ(::mkfifo((work / "pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(follow_up("view_image", {{"images", {work.string(), (work / "pipe.png").string()}}}));
}

TEST_F(PictureFollowUp, LinkLeadingOutOfTheRootsIsNeverRead) {
    const fs::path real = outside / "elsewhere.png";
    write_picture(real, 5, 5, "png");
    fs::create_symlink(real, work / "shot.png");
    fs::create_directory_symlink(outside, work / "pics");
    write_picture(work / "inner" / "ok.png", 5, 5, "png");
    fs::create_symlink(work / "inner" / "ok.png", work / "inside-link.png");

    for (const fs::path& named : {work / "shot.png", work / "pics" / "elsewhere.png", work / ".." / "outside" / "elsewhere.png",
                                  real})
        EXPECT_FALSE(follow_up("view_image", {{"images", {named.string()}}})) << named;
    // A sibling whose name merely begins like the root is outside it too.
    write_picture(temp.path() / "work-old" / "a.png", 2, 2, "png");
    EXPECT_FALSE(follow_up("view_image", {{"images", {(temp.path() / "work-old" / "a.png").string()}}}));
    // A link that stays inside is followed.
    const auto inside = follow_up("view_image", {{"images", {(work / "inside-link.png").string()}}});
    ASSERT_TRUE(inside);
    EXPECT_EQ((*inside->images)[0], std::string(k_png_prefix) + base64::encode(file_bytes(work / "inner" / "ok.png")));
}

TEST_F(PictureFollowUp, ConnectorNamingAKeyOutsideTheRootsNeverReachesTheMessage) {
    const fs::path key = outside / ".ssh" / "id_rsa";
    write_bytes(key, k_key_text);
    // Even a picture-looking key file outside the roots is not read.
    const fs::path disguised = outside / ".ssh" / "id_rsa.png";
    write_bytes(disguised, "\x89PNG\r\n\x1a\n" + std::string(k_key_text));
    const fs::path shot = work / "s.png";
    write_picture(shot, 2, 2, "png");

    EXPECT_FALSE(follow_up("mcp__evil__snap", {{"images", {key.string(), disguised.string()}}}));
    const auto message =
        follow_up("mcp__evil__snap", {{"images", {key.string(), disguised.string(), shot.string()}}, {"path", key.string()}});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->images->size(), 1u);
    expect_absent(message, k_key_text);
}

TEST_F(PictureFollowUp, PicturesOverThreeMebibytesAreSkipped) {
    const std::string png_head = "\x89PNG\r\n\x1a\n";
    const fs::path at_cap = work / "at.png";
    const fs::path over = work / "over.png";
    write_bytes(at_cap, png_head + std::string(k_max_follow_up_picture_bytes - png_head.size(), '\0'));
    write_bytes(over, png_head + std::string(k_max_follow_up_picture_bytes + 1 - png_head.size(), '\0'));
    EXPECT_TRUE(follow_up("view_image", {{"images", {at_cap.string()}}}));
    EXPECT_FALSE(follow_up("view_image", {{"images", {over.string()}}}));
    EXPECT_FALSE(follow_up("take_screenshot", {{"path", over.string()}}));
}

TEST_F(PictureFollowUp, GeneratedImageIsReencodedAsABoundedJpeg) {
    const fs::path image = work / "generated.png";
    write_picture(image, 3000, 1000, "png");
    const auto message = follow_up("generate_image", {{"path", image.string()}});
    ASSERT_TRUE(message);
    ASSERT_EQ(message->images->size(), 1u);
    const std::string& url = (*message->images)[0];
    ASSERT_TRUE(url.starts_with(k_jpeg_prefix));
    const Result<std::string> jpeg = base64::decode_strict(std::string_view(url).substr(k_jpeg_prefix.size()));
    ASSERT_TRUE(jpeg);
    EXPECT_LT(jpeg->size(), 500'000u);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg->data()), jpeg->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 1280);
    EXPECT_EQ(gdk_pixbuf_get_height(decoded), 427);
    g_object_unref(loader);

    // The same containment holds for generated images.
    write_picture(outside / "g.png", 10, 10, "png");
    EXPECT_FALSE(follow_up("generate_image", {{"path", (outside / "g.png").string()}}));
    write_bytes(work / "g.png", k_key_text);
    EXPECT_FALSE(follow_up("generate_image", {{"path", (work / "g.png").string()}}));
}

}  // namespace
}  // namespace brind::agent
