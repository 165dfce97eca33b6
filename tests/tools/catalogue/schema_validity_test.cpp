#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fixtures/temp_dir.hpp"
#include "tools/catalogue/catalogue_test_support.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

// Arguments each tool must accept. The bounds told to the model in words (clicks 1 to 3, 1 to
// 12 steps) are not schema bounds, so arguments past them validate too.
const char* const k_valid = R"({
  "read_file": [{"path": "a.txt"}, {"path": "a.txt", "offset": 10, "limit": 2.5}],
  "write_file": [{"path": "a", "content": ""}],
  "edit_file": [{"path": "a", "old_string": "x", "new_string": "y", "replaceAll": true},
                {"path": "a", "edits": [{"old_string": "x", "new_string": "y"}, {"old_string": "p", "new_string": "q", "replaceAll": false}]}],
  "list_dir": [{}, {"path": ""}],
  "glob": [{"pattern": "src/**/*.ts"}],
  "grep": [{"query": "todo", "globFilter": "*.rs", "path": "/tmp"}],
  "make_dir": [{"path": "a/b"}],
  "delete_path": [{"path": "a", "recursive": true}],
  "move_path": [{"from": "a", "to": "b"}],
  "copy_path": [{"from": "a", "to": "b"}],
  "run_command": [{"command": "ls"}, {"command": "npm run dev", "description": "Start the website", "timeoutSecs": 3600,
                   "background": true, "waitFor": "Local:", "waitSeconds": 240}],
  "command_output": [{"id": "job1", "waitSeconds": 0}],
  "command_stop": [{"id": "job1"}],
  "check_project": [{}, {"path": "app"}],
  "git_init": [{}], "git_add_all": [{}], "git_status": [{}],
  "git_commit": [{"message": "first"}],
  "remember": [{"note": "uses tabs", "scope": "personal", "action": "forget"}],
  "use_skill": [{"name": "kit", "file": "assets/", "save": "video/", "find": "", "save_block": "video/run-1/b", "remove_block": "b"}],
  "save_skill": [{"name": "a-b", "description": "d", "instructions": "# i", "scope": "project"}],
  "ask_user": [{"questions": [{"question": "Which?", "header": "Layout", "why": "w", "multiSelect": false,
                "options": [{"label": "A", "description": "d", "recommended": true,
                             "preview": {"colors": ["#0f172a"], "image": "shots/a.png", "code": "x"}}, {"label": "B"}]}]}],
  "task": [{"description": "find the bug", "prompt": "Look at x"}],
  "pi_run": [{"prompt": "p", "model": "provider/model"}],
  "pi_install": [{"source": "npm:pi-lens"}],
  "pi_list": [{}],
  "browser_open": [{}, {"url": "index.html", "read": false, "screenshot": true, "target": "chrome", "device": "galaxy-a", "check": true}],
  "browser_read": [{"max": 500, "target": "pane"}],
  "browser_click": [{"clicks": 5}, {"selector": "#start", "button": "right", "x": 1.5, "y": 2, "ref": "e12", "target": "chrome"}],
  "browser_type": [{"text": "hi", "submit": true, "ref": "e1"}],
  "browser_press": [{"key": "Control+A"}],
  "browser_scroll": [{"dy": -400}],
  "browser_hover": [{"x": 1, "y": 2}],
  "browser_drag": [{"selector": "#a", "toX": 3, "toY": 4, "ref": "e1", "toRef": "e2"}],
  "browser_upload": [{"paths": ["/home/me/Pictures/photo.jpg"], "selector": "input"}],
  "browser_screenshot": [{"label": "home"}],
  "browser_sequence": [{"steps": [{"action": "click", "ref": "e3", "clicks": 2}, {"action": "wait", "ms": 100}], "screenshot": true}],
  "watch_video": [{"path": "a.mp4", "start": "1:30", "end": "12.5", "frames": 20}],
  "view_image": [{}, {"paths": ["a.png", "b.png"]}],
  "take_screenshot": [{}, {"target": "screen", "screen": "all", "region": {"x": 0, "y": 0, "width": 10, "height": 10}, "width": 1440}],
  "desktop_move": [{"x": 1, "y": 2}],
  "desktop_click": [{}, {"element": "Save", "window": "gedit", "role": "button", "clicks": 5, "button": "middle"}],
  "desktop_drag": [{"fromX": 1, "fromY": 2, "toX": 3, "toY": 4, "durationMs": 9000}],
  "desktop_draw": [{"points": [[1, 2], [3, 4]]}, {"points": [{"x": 1, "y": 2}, [3, 4]]}],
  "desktop_scroll": [{"amount": -3, "horizontal": true}],
  "desktop_type": [{"text": "hello\n", "element": "Search"}],
  "desktop_keys": [{"keys": "ctrl+s"}, {"keys": ["ctrl", "shift", "t"]}],
  "desktop_screens": [{}], "desktop_windows": [{}],
  "desktop_focus": [{"window": "firefox", "maximize": true}],
  "desktop_launch": [{"target": "firefox", "wait": false, "waitMs": 100, "newWindow": true}],
  "desktop_wait": [{"ms": 50000}],
  "desktop_find": [{"limit": 0}],
  "desktop_sequence": [{"steps": [{"action": "keys", "keys": ["alt", "tab"]}, {"action": "draw", "points": [[1, 2]]}], "screen": "2"}],
  "done": [{"summary": "ok"}],
  "web_search": [{"query": "q", "max": 50}],
  "update_plan": [{"items": [{"text": "a", "status": "in_progress"}]}],
  "generate_image": [{"prompt": "a cat", "size": "portrait_16_9", "name": "cat", "model": "m1"}],
  "generate_video": [{"prompt": "waves", "seconds": 8, "aspect": "9:16", "model": "v1"}],
  "read_page": [{"url": "https://example.com", "offset": 30000}],
  "read_document": [{"path": "a.pdf", "page": 4}],
  "list_folder": [{"path": "~"}],
  "find_files": [{"name": "*.pdf", "folder": "Documents"}]
})";

// Arguments the schemas must refuse, so the check above cannot pass on schemas that accept anything.
const char* const k_invalid = R"({
  "read_file": [{}, {"path": 3}],
  "write_file": [{"path": "a"}],
  "edit_file": [{"path": "a", "edits": [{"old_string": "x"}]}],
  "browser_type": [{"selector": "#q"}],
  "browser_click": [{"button": "back"}, {"target": "firefox"}],
  "browser_open": [{"device": "galaxy-a55"}],
  "browser_sequence": [{"steps": [{"action": "drag"}]}, {"steps": [{"ms": 5}]}],
  "desktop_keys": [{"keys": 5}, {"keys": [1]}],
  "desktop_draw": [{"points": [{"x": 1}]}, {"points": [{"x": 1, "y": "2"}]}, {"points": ["1, 2"]}],
  "take_screenshot": [{"region": {"x": 1, "y": 2}}],
  "update_plan": [{"items": [{"text": "a", "status": "started"}]}],
  "generate_video": [{"prompt": "p", "seconds": "6"}, {"prompt": "p", "model": "not-on-offer"}],
  "ask_user": [{"questions": [{"header": "h"}]}],
  "remember": [{"note": "n", "scope": "global"}],
  "read_page": [{"offset": 0}]
})";

TEST(CatalogueSchemas, AreValidJsonSchemasThatAcceptAndRefuseAsTheyShould) {
    MediaModelSource media;
    const json entries = json::array(
        {json{{"makes", {"image", "video"}}, {"models", {{{"kind", "image"}, {"id", "m1"}}, {{"kind", "video"}, {"id", "v1"}}}}}});
    media.install([entries] { return entries; });
    json tools = build_tool_catalogue(media);
    for (auto& t : build_chat_tool_schemas()) tools.push_back(std::move(t));

    brind::testing::TempDir dir;
    const auto file = dir.path() / "schemas.json";
    std::ofstream(file) << json{{"tools", tools}, {"valid", json::parse(k_valid)}, {"invalid", json::parse(k_invalid)}}.dump();

    const std::string command = "python3 " + std::string(BRIND_SOURCE_DIR) + "/tests/tools/validate_schemas.py " +
                                file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace brind::tools
