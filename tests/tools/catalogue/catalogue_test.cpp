#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "tools/catalogue/catalogue_test_support.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using testing::all_text;
using testing::by_name;
using testing::name_of;
using testing::walk;

// Each tool in catalogue order: its `required` (a JSON array, "-" for no required member,
// "bare" for parameters that are {"type": "object"} alone) and its property names.
struct Shape {
    const char* name;
    const char* required;
    const char* properties;
};

const Shape k_shapes[] = {
    {"read_file", R"(["path"])", "path offset limit"},
    {"write_file", R"(["path","content"])", "path content"},
    {"edit_file", R"(["path"])", "path old_string new_string replaceAll edits"},
    {"list_dir", "-", "path"},
    {"glob", R"(["pattern"])", "pattern path"},
    {"grep", R"(["query"])", "query globFilter path"},
    {"make_dir", R"(["path"])", "path"},
    {"delete_path", R"(["path"])", "path recursive"},
    {"move_path", R"(["from","to"])", "from to"},
    {"copy_path", R"(["from","to"])", "from to"},
    {"run_command", R"(["command"])", "command description timeoutSecs background waitFor waitSeconds"},
    {"command_output", R"(["id"])", "id waitFor waitSeconds"},
    {"command_stop", R"(["id"])", "id"},
    {"check_project", "-", "path"},
    {"git_init", "bare", ""},
    {"git_add_all", "bare", ""},
    {"git_commit", R"(["message"])", "message"},
    {"git_status", "bare", ""},
    {"remember", R"(["note"])", "note scope action"},
    {"use_skill", R"(["name"])", "name file save find save_block remove_block"},
    {"save_skill", R"(["name","description","instructions"])", "name description instructions scope"},
    {"ask_user", R"(["questions"])", "questions"},
    {"task", R"(["description","prompt"])", "description prompt"},
    {"pi_run", R"(["prompt"])", "prompt model"},
    {"pi_install", R"(["source"])", "source"},
    {"pi_list", "bare", ""},
    {"browser_open", "[]", "url path read screenshot target device check"},
    {"browser_read", "[]", "max target"},
    {"browser_click", "[]", "selector text x y button clicks screenshot target ref"},
    {"browser_type", R"(["text"])", "text selector submit screenshot target ref"},
    {"browser_press", R"(["key"])", "key screenshot target"},
    {"browser_scroll", "[]", "text selector dy screenshot target"},
    {"browser_hover", "[]", "selector text x y screenshot target ref"},
    {"browser_drag", "[]", "selector text x y toSelector toX toY screenshot target ref toRef"},
    {"browser_upload", R"(["paths"])", "paths selector target ref"},
    {"browser_screenshot", "[]", "label target"},
    {"browser_sequence", R"(["steps"])", "steps screenshot target"},
    {"watch_video", R"(["path"])", "path start end frames"},
    {"view_image", "[]", "path paths"},
    {"take_screenshot", "[]", "target screen window region url label delayMs width height"},
    {"desktop_move", R"(["x","y"])", "x y"},
    {"desktop_click", "[]", "element window role x y button clicks screenshot"},
    {"desktop_drag", R"(["fromX","fromY","toX","toY"])", "fromX fromY toX toY durationMs screenshot"},
    {"desktop_draw", R"(["points"])", "points durationMs screenshot"},
    {"desktop_scroll", "[]", "x y amount horizontal screenshot"},
    {"desktop_type", R"(["text"])", "element window role text submit screenshot"},
    {"desktop_keys", R"(["keys"])", "keys screenshot"},
    {"desktop_screens", "-", ""},
    {"desktop_windows", "-", ""},
    {"desktop_focus", R"(["window"])", "window maximize screenshot"},
    {"desktop_launch", R"(["target"])", "target wait waitMs maximize newWindow screenshot"},
    {"desktop_wait", "[]", "ms window change timeoutMs"},
    {"desktop_find", "[]", "window name role limit"},
    {"desktop_sequence", R"(["steps"])", "steps screenshot window screen"},
    {"done", R"(["summary"])", "summary"},
    {"web_search", R"(["query"])", "query max"},
    {"update_plan", R"(["items"])", "items"},
    {"generate_image", R"(["prompt"])", "prompt image size name"},
    {"generate_video", R"(["prompt"])", "prompt seconds image aspect name"},
};

std::set<std::string> words(const char* text) {
    std::istringstream in(text);
    std::set<std::string> out;
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

class CatalogueTest : public ::testing::Test {
protected:
    MediaModelSource media;  // nothing installed: the media list is not loaded
    json catalogue = build_tool_catalogue(media);
};

TEST_F(CatalogueTest, HoldsEveryToolInOrderWithItsArgumentShape) {
    ASSERT_EQ(catalogue.size(), std::size(k_shapes));
    ASSERT_EQ(catalogue.size(), 59u);
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const json& entry = catalogue[i];
        const Shape& want = k_shapes[i];
        SCOPED_TRACE(want.name);
        ASSERT_EQ(name_of(entry), want.name) << "position " << i + 1;
        EXPECT_EQ(entry.size(), 2u);
        EXPECT_EQ(entry.at("type"), "function");
        const json& function = entry.at("function");
        EXPECT_EQ(function.size(), 3u);
        EXPECT_TRUE(function.at("description").is_string());
        const json& parameters = function.at("parameters");
        EXPECT_EQ(parameters.at("type"), "object");

        const std::string required = want.required;
        if (required == "bare") {
            EXPECT_EQ(parameters.dump(), R"({"type":"object"})");
            continue;
        }
        ASSERT_TRUE(parameters.contains("properties"));
        if (required == "-") EXPECT_FALSE(parameters.contains("required"));
        else EXPECT_EQ(parameters.at("required"), json::parse(required));
        std::set<std::string> names;
        for (const auto& [k, v] : parameters.at("properties").items()) names.insert(k);
        EXPECT_EQ(names, words(want.properties));
    }
    EXPECT_EQ(name_of(catalogue[54]), "done");
    EXPECT_EQ(name_of(catalogue[58]), "generate_video");

    std::set<std::string> unique;
    for (const auto& e : catalogue) unique.insert(name_of(e));
    EXPECT_EQ(unique.size(), catalogue.size());
}

TEST_F(CatalogueTest, SerialisesMembersInByteOrder) {
    for (const auto& entry : catalogue) {
        const std::string text = entry.dump();
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_TRUE(text.starts_with(R"({"function":{"description":)"));
        const auto name = text.find(R"(","name":")");
        const auto parameters = text.find(R"(,"parameters":{)");
        ASSERT_NE(name, std::string::npos);
        ASSERT_NE(parameters, std::string::npos);
        EXPECT_LT(name, parameters);
        EXPECT_TRUE(text.ends_with(R"(},"type":"function"})"));
    }
    EXPECT_EQ(by_name(catalogue, "update_plan")["function"]["parameters"]["properties"]["items"]["items"]["properties"]
                  ["status"]["enum"]
                      .dump(),
              R"(["pending","in_progress","done","skipped"])");
    // Integers stay integers.
    EXPECT_EQ(by_name(catalogue, "generate_video")["function"]["parameters"]["properties"]["seconds"]["enum"].dump(),
              "[6,8,10]");
}

TEST_F(CatalogueTest, CarriesNoBoundsDefaultsOrIntegerType) {
    const std::set<std::string> forbidden = {"default", "minimum", "maximum", "minItems", "maxItems",
                                             "additionalProperties"};
    for (const auto& entry : catalogue) {
        SCOPED_TRACE(name_of(entry));
        walk(entry["function"]["parameters"], [&](const std::string& key, const json& value) {
            EXPECT_FALSE(forbidden.contains(key)) << key;
            if (key == "type" && value.is_string()) EXPECT_NE(value, "integer");
            // (run_command and others also have an argument named "description": an object here.)
            if (key == "description" && value.is_string()) EXPECT_FALSE(value.get<std::string>().empty());
        });
    }
}

TEST_F(CatalogueTest, PropertiesGivenNoDescriptionHaveNone) {
    const std::pair<const char*, const char*> cases[] = {
        {"write_file", "/properties/path"},
        {"edit_file", "/properties/old_string"},
        {"edit_file", "/properties/edits/items/properties/replaceAll"},
        {"command_output", "/properties/waitFor"},
        {"ask_user", "/properties/questions/items/properties/options/items/properties/label"},
        {"ask_user", "/properties/questions/items/properties/options/items/properties/description"},
        {"browser_hover", "/properties/x"},
        {"browser_sequence", "/properties/steps/items/properties/ref"},
        {"take_screenshot", "/properties/region/properties/width"},
        {"desktop_drag", "/properties/fromX"},
        {"desktop_scroll", "/properties/y"},
        {"desktop_sequence", "/properties/steps/items/properties/keys"},
        {"update_plan", "/properties/items/items/properties/status"},
        {"done", "/properties/summary"},
    };
    for (const auto& [tool, pointer] : cases) {
        const json& p = by_name(catalogue, tool)["function"]["parameters"].at(json::json_pointer(pointer));
        EXPECT_FALSE(p.contains("description")) << tool << pointer;
    }
    // keys offers its two forms through oneOf and has no type of its own, in both places.
    const std::pair<const char*, const char*> keys_at[] = {{"desktop_keys", "/properties/keys"},
                                                           {"desktop_sequence", "/properties/steps/items/properties/keys"}};
    for (const auto& [tool, pointer] : keys_at) {
        const json& keys = by_name(catalogue, tool)["function"]["parameters"].at(json::json_pointer(pointer));
        EXPECT_FALSE(keys.contains("type"));
        EXPECT_EQ(keys.at("oneOf").dump(), R"([{"type":"string"},{"items":{"type":"string"},"type":"array"}])");
    }
}

TEST_F(CatalogueTest, FamiliesOpenWithTheirPrefix) {
    int browser = 0, desktop = 0;
    for (const auto& entry : catalogue) {
        const std::string name = name_of(entry);
        const std::string description = entry["function"]["description"];
        if (name.starts_with("browser_")) {
            ++browser;
            EXPECT_TRUE(description.starts_with("Computer use: ")) << name;
        } else if (name.starts_with("desktop_")) {
            ++desktop;
            EXPECT_TRUE(description.starts_with("Full-potential computer use: ")) << name;
        } else {
            EXPECT_FALSE(description.starts_with("Computer use")) << name;
            EXPECT_FALSE(description.starts_with("Full-potential")) << name;
        }
    }
    EXPECT_EQ(browser, 11);
    EXPECT_EQ(desktop, 14);
}

TEST_F(CatalogueTest, SpeaksOfLinuxOnly) {
    const char* other_platform[] = {"Windows", "PowerShell", "where.exe", "cmd.exe", "C:\\", "UIA",
                                    "USERPROFILE", "taskbar", "Paint", "%APPDATA%", "explorer", "notepad"};
    for (const auto& entry : catalogue) {
        const std::string text = all_text(entry);
        for (const char* word : other_platform) EXPECT_EQ(text.find(word), std::string::npos) << name_of(entry) << ": " << word;
    }
    for (const auto& entry : build_chat_tool_schemas()) {
        const std::string text = all_text(entry);
        for (const char* word : other_platform) EXPECT_EQ(text.find(word), std::string::npos) << name_of(entry) << ": " << word;
    }
}

// The model installs what pi_install's texts name: every quoted example there is a placeholder
// ("<name>"), never a package name that someone could register and have installed.
TEST_F(CatalogueTest, PackageInstallNamesNoPackage) {
    const std::string text = all_text(by_name(catalogue, "pi_install"));
    std::size_t quoted = 0;
    for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open)) {
        const std::size_t close = text.find('"', open + 1);
        ASSERT_NE(close, std::string::npos) << text;
        const std::string example = text.substr(open + 1, close - open - 1);
        EXPECT_NE(example.find('<'), std::string::npos) << "names a package: " << example;
        ++quoted;
        open = close + 1;
    }
    EXPECT_GE(quoted, 3u) << "the bare, prefixed and git forms each have an example";
}

// Phrases the model must be given word for word, each somewhere in its tool's texts.
TEST_F(CatalogueTest, CarriesTheQuotedPhrasesWordForWord) {
    const std::pair<const char*, std::vector<const char*>> cases[] = {
        {"read_file", {"truncated=true", "200 KB", "Path to the file (relative to the workspace, or absolute)"}},
        {"write_file", {"Create or overwrite a text file, creating parent folders as needed."}},
        {"edit_file", {"an exact unique string", "Several replacements in this file, in order. Use instead of old_string/new_string."}},
        {"list_dir", {"List entries of a directory (up to 2000).", "Directory path; empty for the workspace root"}},
        {"glob", {"Find files by glob pattern, e.g. src/**/*.ts or an absolute pattern."}},
        {"grep", {"Optional filename filter like *.rs", "Optional folder to search; defaults to the workspace root"}},
        {"make_dir", {"Create a directory, including any missing parents."}},
        {"delete_path", {"Delete a directory and everything inside it"}},
        {"copy_path", {"Copy a file or directory (recursively) to a new location."}},
        {"run_command",
         {"the user's own login shell (usually bash)", "with the user's PATH (Homebrew, nvm, pyenv)",
          "Streams output to Console.", "Linux commands (ls, xdg-open, python3, the distro's package manager such as apt)",
          "paths use forward slashes", "Run on phone", "expo start", "3600",
          "give a long render or suite the minutes it needs instead of pushing it to the background", "Local:",
          "\"Look at the project's folders\", \"Run the tests\", \"Start the website\"",
          "Shown to the user instead of the command; never put a password or key in it.",
          "How long the command may run before it is stopped (default 300, max 3600)",
          "With background: the longest to wait before returning (default 3, or 60 with waitFor; max 240)"}},
        {"command_output", {"every check is a full step", "Pass waitSeconds 0 only to glance at the output right now.",
                            "The longest to wait (max 240)", "240"}},
        {"command_stop", {"Stop a background command and everything it started (a dev server, a build)."}},
        {"check_project", {"file:line: message", "Optional folder to check instead of the workspace root", ".NET"}},
        {"git_init", {"Initialize a git repository in the workspace root."}},
        {"git_status", {"Show short git status."}},
        {"remember", {"One short line per note; never secrets.", "MEMORY",
                      "project: about this project (default). personal: how the user likes to work, in every project"}},
        {"use_skill", {"SKILLS", "/skill-name", "Never retype a skill file by hand.", "video/motion.js", "video/",
                       "assets/", "M.backdrops", "fan", "check-scene.mjs", "save-block.mjs",
                       "video/run-1/block-split-title", "The app asks the user first.",
                       "motion-video only: the name of one of the user's saved blocks to take out of their library. "
                       "The app asks the user first."}},
        {"save_skill", {"make a skill from this chat", "personal: every project (default). project: only this project"}},
        {"ask_user", {"never ask what a file, a search or the code already answers.",
                      "decide it yourself and say what you assumed", "up to 3 questions", "at most 2 per run",
                      "CSS hex colors, e.g. [\"#0f172a\", \"#f97316\"]", "A short snippet, under 20 lines",
                      "Give ONE of: colors (the palette), image (a screenshot of this variant you saved in the "
                      "project) or code (a few lines)"}},
        {"task", {"one concrete question or chunk of work, not an open-ended study of the project.",
                  "Short 3-6 word label for the subtask"}},
        {"pi_run", {"Never write instructions saying it cannot ask.", "Optional model pattern, e.g. provider/model"}},
        {"pi_install", {"5000+ packages", "\"<name>\" becomes \"npm:<name>\"", "git:",
                        "Install the ones that fit the task rather than all of them."}},
        {"pi_list", {"Report whether the agent runtime is installed, its version, and the packages currently "
                     "installed on this machine."}},
        {"browser_open", {"not merely because a message contains a URL", "Do not open pages to test your own work unasked.",
                          "Attach initial page elements and text under `page` right after opening (default true; "
                          "pass false to skip)", "in this chat's tab of the BRINDLEMARSH group",
                          "the default while the prompt says Chrome is connected or added, otherwise only when the "
                          "user asks for their Chrome or a signed-in site"}},
        {"browser_read", {"so you aim at a real element", "Maximum number of interactive elements to list (default 120)"}},
        {"browser_click", {"which is how canvas content is reached", "1 (default) to 3, for double and triple clicks, "
                           "e.g. 2 to select a word or open an item", "Chrome: an element ref from browser_read, e.g. e12"}},
        {"browser_type", {"Each character is dispatched as a real key press so page listeners react."}},
        {"browser_scroll", {"so there is no guessing a distance and looking again",
                            "Pixels to scroll down when no text or selector is given; negative scrolls up (default 400)"}},
        {"browser_drag", {"Chrome: the ref to drop on"}},
        {"browser_upload", {"the pane swallows the file picker, so no dialog opens and the files come from here instead",
                            "report it plainly rather than trying again",
                            "One or more files to attach, e.g. /home/me/Pictures/photo.jpg"}},
        {"browser_screenshot", {"so look at it directly to judge the result"}},
        {"browser_sequence", {"Stops cleanly on the first error.",
                              "1 to 12 step objects executed in order; each requires action (\"click\", \"type\", "
                              "\"press\", \"scroll\", \"hover\", \"wait\") plus that action's fields"}},
        {"watch_video", {"frame 1 = 0.0s, ...", "this tool is the fast path.", "ffmpeg",
                         "Optional number of frames to sample, 1 to 12 (default 8 for a window up to 30 seconds, otherwise 12)"}},
        {"view_image", {"This is the way to check a render", "up to 12"}},
        {"take_screenshot", {"which needs full-potential computer use", "Defaults to the main screen.",
                             "Defaults to the project's index.html.", "5173", "Chrome",
                             "Milliseconds to let the page settle before capturing (default 2500)", "1280",
                             "how wide the picture is (default 1280,",
                             "Viewport height in pixels (default 800; raise it for long pages)"}},
        {"desktop_move", {"pass the numbers exactly as they appear in that image, with no arithmetic"}},
        {"desktop_click", {"FASTEST:", "so never click the same spot again without looking", "a point over it is refused",
                           "\"button\", \"menuitem\", \"tab\", \"edit\""}},
        {"desktop_drag", {"How long the press takes to travel, 150 to 4000 (default 600)"}},
        {"desktop_draw", {"This is the fast way to draw or paint anything",
                          "The points the stroke passes through, in order, each as [x, y] or {\"x\": .., \"y\": ..}",
                          "How long the whole stroke takes, 120 to 6000; the default comes from its length"}},
        {"desktop_scroll", {"It moves to x/y first when they are given, then scrolls.",
                            "Wheel notches, positive scrolls down, negative up (default 3)"}},
        {"desktop_type", {"FASTEST:", "a plain field's old text is replaced, an editor or document is typed into at its caret",
                          "\"edit\" or \"combobox\""}},
        {"desktop_keys", {"\"ctrl+s\", \"alt+tab\", \"enter\"", "[\"ctrl\", \"shift\", \"t\"]",
                          "so a key that did nothing is visible at once",
                          "A combination as text (\"ctrl+s\") or a list of keys ([\"alt\", \"tab\"])"}},
        {"desktop_screens", {"125% or 150%"}},
        {"desktop_windows", {"instead of hunting the panel or dock with the mouse"}},
        {"desktop_focus", {"\"chrome\", \"firefox\", \"Files\"", "a window that fills the screen is the easiest thing to click in",
                           "never hunt for it with shortcuts, dock/panel clicks or minimize-all",
                           "Also maximize the window, so the whole screen is the app (default false)"}},
        {"desktop_launch", {"\"firefox\", \"files\", \"/home/me/notes.txt\", \"https://",
                            "so the next call can act on the actual window instead of looking for it",
                            "How long to wait for the window, up to 6000 (default 2500)"}},
        {"desktop_wait", {"The result says honestly whether it happened, so nothing is guessed.",
                          "How long to wait for window or change, up to 15000 (default 5000)"}},
        {"desktop_find", {"the screen in words, at a fraction of a screenshot's cost and time",
                          "An empty list means a canvas, game or custom-drawn app: look with take_screenshot instead.",
                          "How many to list, 1 to 300 (default 80)"}},
        {"desktop_sequence", {"Stops cleanly on the first error.", "never guess blind coordinates across multiple steps",
                              "(focus + click + type + submit)",
                              "Step objects executed in order: up to 12 actions plus wait steps, 24 in all; each "
                              "requires action (\"focus\", \"launch\", \"click\", \"drag\", \"draw\", \"type\", "
                              "\"keys\", \"scroll\", \"move\", \"wait\") plus that action's fields",
                              "With screenshot: true, optional screen number or \"all\" to capture"}},
        {"done", {"say plainly anything you could not check"}},
        {"web_search", {"Search once, then answer the user directly in your own words and mention the links you used.",
                        "It needs no project and no setup.", "How many results to return (default 5, up to 10)"}},
        {"update_plan", {"`done` is refused while a step is still pending or in_progress.", "Every step, in order"}},
        {"generate_image", {"Never recreate an attached photo from a description instead - pass it in image.",
                            "Never make sexual or demeaning pictures of real people, or anything sexual involving a minor.",
                            "With image: only the change to make", "Default square. Ignored with image", "hero-background"}},
        {"generate_video", {"Clip length in seconds (default 6)", "1080p",
                            "16:9 for wide, 9:16 for phone/vertical (default 16:9; with image, the picture's own shape)"}},
    };
    for (const auto& [tool, phrases] : cases) {
        const std::string text = all_text(by_name(catalogue, tool));
        for (const char* phrase : phrases) EXPECT_NE(text.find(phrase), std::string::npos) << tool << ": " << phrase;
    }
}

TEST(ChatTools, FourDefinitionsEachRequiringOneArgument) {
    const json tools = build_chat_tool_schemas();
    ASSERT_EQ(tools.size(), 4u);
    const std::pair<const char*, const char*> want[] = {
        {"read_page", "url"}, {"read_document", "path"}, {"list_folder", "path"}, {"find_files", "name"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(name_of(tools[i]), want[i].first);
        EXPECT_EQ(tools[i]["function"]["parameters"]["required"], json::array({want[i].second}));
    }
    const json& page_offset = tools[0]["function"]["parameters"]["properties"]["offset"];
    EXPECT_EQ(page_offset, tools[1]["function"]["parameters"]["properties"]["offset"]);
    EXPECT_NE(page_offset["description"].get<std::string>().find("raise it by 30000"), std::string::npos);
    const std::string home = "A path that is not absolute starts at the user's home folder, and ~ is the home folder.";
    EXPECT_NE(all_text(tools[0]).find("30000 characters per call"), std::string::npos);
    EXPECT_NE(all_text(tools[0]).find("Only http and https addresses on the public internet open."), std::string::npos);
    EXPECT_NE(all_text(tools[1]).find("30000 characters per call"), std::string::npos);
    EXPECT_NE(all_text(tools[1]).find("Optional 1-based PDF page number to view as images (up to 3 pages per call)."),
              std::string::npos);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(tools[i]["function"]["description"].get<std::string>().ends_with(home)) << name_of(tools[i]);
    EXPECT_NE(all_text(tools[2]).find("at most 200 entries"), std::string::npos);
    for (const char* phrase : {"6 folders deep", "at most 5 seconds", "up to 50 matches", "*.pdf", "cut_short"})
        EXPECT_NE(all_text(tools[3]).find(phrase), std::string::npos) << phrase;
}

}  // namespace
}  // namespace brind::tools
