#include "commands/templates.hpp"

#include "platform/files.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include "fixtures/error_of.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::commands;

namespace {

using brind::testing::TempDir;

// A state whose projects home is <tmp>/home (not created) and whose settings go to <tmp>/data.
struct TemplateState {
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path data = tmp.path() / "data";
    std::shared_ptr<state::AppState> state;
    TemplateState() {
        state::Settings s;
        s.projects_dir = home.string();
        state = state::AppState::create(std::move(s), std::nullopt);
    }
};

using brind::testing::error_of;

std::string read(const fs::path& p) { return files::read_file(p).value_or("<unreadable>"); }

TEST(TemplateList, SixSitesInTableOrderWithoutTheFolderName) {
    const auto list = template_list_json();
    ASSERT_EQ(list.size(), 6u);
    const std::vector<std::string> ids = {"landing", "store", "portfolio", "restaurant", "agency", "dashboard"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : list[i].items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "note", "html"}));
        EXPECT_EQ(list[i]["id"], ids[i]);
        EXPECT_EQ(list[i]["html"], project_templates()[i].html);
    }
    EXPECT_EQ(list[0]["name"], "Landing page");
    EXPECT_EQ(list[0]["note"], "A bold product page: hero, features and pricing");
    EXPECT_EQ(find_template("landing")->folder, "landing-page");
    EXPECT_EQ(find_template("Landing"), nullptr);
}

// Each site is one document that works when written alone as index.html: nothing is fetched,
// nothing runs, it adapts to narrow screens and honours reduced motion.
TEST(TemplateList, EverySiteIsASelfContainedDocument) {
    for (const auto& t : project_templates()) {
        const std::string_view html = t.html;
        SCOPED_TRACE(std::string(t.id));
        EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
        EXPECT_NE(html.find("<meta charset=\"utf-8\">"), html.npos);
        EXPECT_NE(html.find("<meta name=\"viewport\""), html.npos);
        EXPECT_NE(html.find("<title>"), html.npos);
        EXPECT_NE(html.find("<style>"), html.npos);
        EXPECT_NE(html.find("--"), html.npos);  // custom properties
        EXPECT_NE(html.find("<svg"), html.npos);
        EXPECT_NE(html.find("@media (prefers-reduced-motion: reduce)"), html.npos);
        for (auto banned : {"<script", "<link", "http://", "https://", "src=", "@import", "url(http", "style=\""})
            EXPECT_EQ(html.find(banned), html.npos) << banned;
        EXPECT_GE(html.size(), 9'500u);
        EXPECT_LE(html.size(), 16'500u);
        bool breakpoint = false;
        for (std::size_t at = html.find("(max-width: "); at != html.npos; at = html.find("(max-width: ", at + 1)) {
            const int px = std::atoi(html.data() + at + 12);
            breakpoint = breakpoint || (px >= 520 && px <= 1000);
        }
        EXPECT_TRUE(breakpoint);
    }
}

// The embedded documents are the editable site folders with their stylesheet inlined.
TEST(TemplateList, EmbeddedSitesMatchTheirSourceFolders) {
    const fs::path sites = fs::path(BRIND_SOURCE_DIR) / "src/commands/template_sites";
    const std::string link = "<link rel=\"stylesheet\" href=\"style.css\">";
    for (const auto& t : project_templates()) {
        std::string html = read(sites / t.id / "index.html");
        const auto at = html.find(link);
        ASSERT_NE(at, html.npos) << t.id;
        html.replace(at, link.size(), "<style>\n" + read(sites / t.id / "style.css") + "</style>");
        EXPECT_EQ(html, t.html) << t.id;
    }
}

TEST(CreateFromTemplate, MakesTheProjectsHomeThenNumbersRepeatedFolders) {
    TemplateState f;
    for (const char* expected : {"store", "store-2", "store-3"}) {
        auto made = create_project_from_template(*f.state, f.data, "store");
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(*made, (f.home / expected).string());
        EXPECT_EQ(read(f.home / expected / "index.html"), find_template("store")->html);
        EXPECT_EQ(f.state->project->path(), f.home / expected);
        const auto settings = f.state->settings->snapshot();
        EXPECT_EQ(settings.last_project, *made);
        ASSERT_FALSE(settings.recent_projects.empty());
        EXPECT_EQ(settings.recent_projects.front(), *made);
    }
    EXPECT_EQ(state::load_settings_file(f.data).recent_projects.size(), 3u);

    // A file in the way also takes the name.
    std::ofstream(f.home / "landing-page") << "";
    EXPECT_EQ(create_project_from_template(*f.state, f.data, "landing").value_or(""),
              (f.home / "landing-page-2").string());

    EXPECT_EQ(error_of(create_project_from_template(*f.state, f.data, "Store")),
              "there is no template called \"Store\"");
}

TEST(CreateFromTemplate, AFailedSettingsWriteLeavesTheFolderOpen) {
    TemplateState f;
    std::ofstream(f.data) << "not a folder";
    auto made = create_project_from_template(*f.state, f.data, "dashboard");
    EXPECT_FALSE(made);
    EXPECT_TRUE(fs::is_directory(f.home / "dashboard"));
    EXPECT_EQ(f.state->project->path(), f.home / "dashboard");
    EXPECT_TRUE(f.state->settings->snapshot().recent_projects.empty());
}

TEST(CreateProject, ExistingFoldersNeedTheOpenExistingFlag) {
    TemplateState f;
    const fs::path parent = f.tmp.path() / "work";
    fs::create_directories(parent / "demo");
    std::ofstream(parent / "demo" / "keep.txt") << "mine";
    std::ofstream(parent / "afile") << "";

    EXPECT_EQ(error_of(create_project_folder(*f.state, f.data, parent.string(), "demo", false)),
              "exists:A folder named “demo” is already there.");
    EXPECT_EQ(f.state->project->path(), std::nullopt);

    auto reused = create_project_folder(*f.state, f.data, parent.string() + "/./", " demo ", true);
    ASSERT_TRUE(reused) << reused.error().message();
    EXPECT_EQ(*reused, (parent / "demo").string());
    EXPECT_EQ(read(parent / "demo" / "keep.txt"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(parent / "demo"), fs::directory_iterator()), 1);

    EXPECT_EQ(error_of(create_project_folder(*f.state, f.data, parent.string(), "afile", true)),
              "Not a directory (os error 20)");
}

TEST(CreateProject, OnlyTheProjectsHomeIsMadeWhenTheParentIsMissing) {
    TemplateState f;
    EXPECT_EQ(error_of(create_project_folder(*f.state, f.data, (f.tmp.path() / "nowhere").string(), "x", false)),
              "parent folder does not exist");
    EXPECT_FALSE(fs::exists(f.tmp.path() / "nowhere"));

    auto made = create_project_folder(*f.state, f.data, "  " + f.home.string() + "//  ", "  My app  ", false);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, (f.home / "My app").string());
    EXPECT_TRUE(fs::is_directory(f.home / "My app"));

    EXPECT_EQ(error_of(create_project_folder(*f.state, f.data, f.home.string(), "a|b", false)),
              "Brindlemarsh does not allow “|” in a folder name. Leave out < > : \" / \\ | ? *");
    EXPECT_EQ(error_of(create_project_folder(*f.state, f.data, f.home.string(), "", false)),
              "Give the project a name.");
}

TEST(CreateProject, ResolvesALinkedParentToTheCanonicalPath) {
    TemplateState f;
    fs::create_directories(f.tmp.path() / "real");
    fs::create_directory_symlink(f.tmp.path() / "real", f.tmp.path() / "linked");
    auto made = create_project_folder(*f.state, f.data, (f.tmp.path() / "linked").string(), "p", false);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (f.tmp.path() / "real" / "p").string());
    EXPECT_EQ(f.state->project->path(), f.tmp.path() / "real" / "p");
}

}  // namespace
