#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "fixtures/local_http_server.hpp"
#include "knowledge/skill_import.hpp"

namespace brind::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeFolders;

const std::string k_skill = "---\nname: PDF Tools\ndescription: Use for PDFs\nsource: elsewhere\n---\n\nSplit and merge.\n";

struct ImportTest : ::testing::Test {
    KnowledgeFolders dirs;
    testing::LocalHttpServer server;
    SkillHosts hosts;
    fs::path source = dirs.root.path() / "source";

    void SetUp() override {
        server.server.Get("/raw/owner/repo/main/skills/pdf-tools/SKILL.md",
                          [](const httplib::Request&, httplib::Response& res) { res.set_content(k_skill, "text/plain"); });
        server.server.Get("/web/owner/repo/tree/main/skills",
                          [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>folder</html>", "text/html"); });
        server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("404: Not Found", "text/plain");
        });
        server.server.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t n = std::stoul(req.matches[1]);
            std::string body = "---\ndescription: big\n---\n\n";
            body += std::string(n - body.size(), 'x');
            res.set_content(body, "text/plain");
        });
        server.start();
        hosts = {server.url("/web"), server.url("/raw")};
    }
    Result<SkillInfo> import(std::string_view from, std::string_view scope = "personal") {
        return skills_import(dirs.data_folder(), std::nullopt, scope, from, hosts);
    }
    std::string error_of(std::string_view from, std::string_view scope = "personal") {
        auto r = import(from, scope);
        return r ? "<ok:" + r->name + ">" : r.error().message();
    }
};

TEST_F(ImportTest, Links) {
    EXPECT_EQ(skill_download_address(server.url("/web/owner/repo/blob/main/skills/pdf-tools/SKILL.md"), hosts),
              server.url("/raw/owner/repo/main/skills/pdf-tools/SKILL.md"));
    auto imported = import(server.url("/web/owner/repo/blob/main/skills/pdf-tools/SKILL.md"));
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->name, "pdf-tools");
    EXPECT_EQ(KnowledgeFolders::read(dirs.data / "skills" / "pdf-tools" / "SKILL.md"),
              "---\nname: pdf-tools\ndescription: Use for PDFs\n---\n\nSplit and merge.\n");
    EXPECT_EQ(error_of(server.url("/web/owner/repo/tree/main/skills")), "that file has no description in its front matter");
    EXPECT_EQ(error_of(server.url("/missing")), "that file has no description in its front matter");
    EXPECT_EQ(error_of(server.url("/sized/64097")), "that file is too large to be a skill");
    // 64,096 bytes pass the download; the instructions are then too long for a skill.
    EXPECT_EQ(error_of(server.url("/sized/64096")), "the instructions are too long (limit 60000 characters)");
    EXPECT_EQ(error_of(server.url("/sized/600")), "<ok:600>");
    EXPECT_EQ(error_of(server.url("/missing"), "project"), "that file has no description in its front matter");
    EXPECT_EQ(error_of(server.url("/web/owner/repo/blob/main/skills/pdf-tools/SKILL.md"), "project"),
              "open a project to keep a skill with it");
    EXPECT_TRUE(error_of("http://127.0.0.1:1/x").starts_with("could not download http://127.0.0.1:1/x: "));
}

TEST_F(ImportTest, FilesAndFolders) {
    KnowledgeFolders::write(source / "my skill" / "SKILL.md", "---\ndescription: mine\n---\nDo it.\n");
    KnowledgeFolders::write(source / "my skill" / "references" / "a.md", "ref");
    KnowledgeFolders::write(source / "my skill" / ".git" / "config", "x");
    KnowledgeFolders::write(source / "my skill" / "node_modules" / "p" / "index.js", "x");
    KnowledgeFolders::write(source / "outside.txt", "private");
    fs::create_symlink(source / "outside.txt", source / "my skill" / "id_rsa");
    auto folder = import((source / "my skill" / "SKILL.md").string());
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(folder->name, "my-skill");
    EXPECT_EQ(folder->files, (std::vector<std::string>{"references/a.md"}));
    const fs::path target = dirs.data / "skills" / "my-skill";
    EXPECT_FALSE(fs::exists(target / ".git"));
    EXPECT_FALSE(fs::exists(target / "node_modules"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "id_rsa")));
    EXPECT_EQ(KnowledgeFolders::read(target / "SKILL.md"), "---\nname: my-skill\ndescription: mine\n---\n\nDo it.\n");
    // The folder pasted in quotes imports the same way; from its own target folder it is refused.
    EXPECT_EQ(error_of("\"" + (source / "my skill").string() + "\""), "<ok:my-skill>");
    EXPECT_EQ(error_of(target.string()), "that folder holds the skill's own folder - import it from somewhere else");
    EXPECT_EQ(KnowledgeFolders::read(target / "references" / "a.md"), "ref");

    KnowledgeFolders::write(source / "notes.final.md", "---\ndescription: final notes\n---\nText\n");
    EXPECT_EQ(error_of((source / "notes.final.md").string()), "<ok:notes-final>");
    KnowledgeFolders::write(source / "plain.md", "no front matter");
    EXPECT_EQ(error_of((source / "plain.md").string()), "that SKILL.md has no description in its front matter");
    EXPECT_EQ(error_of(" \"\" "), "choose a SKILL.md file or folder, or paste a link");
    EXPECT_EQ(error_of("\"https://example.com/SKILL.md\""), "links are downloaded first - use import_text");
    EXPECT_EQ(error_of((source / "nothing").string()), "nothing found at " + (source / "nothing").string());
    EXPECT_EQ(error_of((source / "plain.md").string(), "project"), "open a project to keep a skill with it");
}

TEST_F(ImportTest, FolderLimits) {
    const fs::path many = source / "many";
    KnowledgeFolders::write(many / "SKILL.md", "---\nname: many\ndescription: d\n---\nx\n");
    for (int i = 0; i < 61; ++i) KnowledgeFolders::write(many / "files" / ("f" + std::to_string(i)), "x");
    // SKILL.md and the folder count too: 63 entries in all, and the 61st stops the copy.
    EXPECT_EQ(error_of(many.string()), "that skill folder is too large to import (limit 60 files, 4 MB)");
    std::size_t copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(dirs.data / "skills" / "many"))
        if (e.is_regular_file()) ++copied;
    EXPECT_EQ(copied, 59u);

    const fs::path hollow = source / "hollow";
    KnowledgeFolders::write(hollow / "SKILL.md", "---\nname: hollow\ndescription: d\n---\nx\n");
    for (int i = 0; i < 100; ++i) fs::create_directories(hollow / ("d" + std::to_string(i)));
    EXPECT_EQ(error_of(hollow.string()), "that skill folder is too large to import (limit 60 files, 4 MB)");

    const fs::path heavy = source / "heavy";
    KnowledgeFolders::write(heavy / "SKILL.md", "---\nname: heavy\ndescription: d\n---\nx\n");
    KnowledgeFolders::write(heavy / "blob.bin", std::string(4'194'305, 'b'));
    EXPECT_EQ(error_of(heavy.string()), "that skill folder is too large to import (limit 60 files, 4 MB)");
}

TEST_F(ImportTest, TheSkillTextIsReadWithinTheLimitAndNeverThroughALink) {
    // A sparse gigabyte: reading it whole would take seconds and gigabytes before any check.
    const fs::path huge = source / "huge";
    KnowledgeFolders::write(huge / "SKILL.md", "---\nname: huge\ndescription: d\n---\nx\n");
    fs::resize_file(huge / "SKILL.md", std::uintmax_t{1} << 30);
    EXPECT_EQ(error_of(huge.string()), "that file is too large to be a skill");
    EXPECT_EQ(error_of((huge / "SKILL.md").string()), "that file is too large to be a skill");
    EXPECT_FALSE(fs::exists(dirs.data / "skills" / "huge"));

    // A SKILL.md that leads out of its folder is refused, by folder and by file.
    KnowledgeFolders::write(source / "elsewhere.md", "---\nname: linked\ndescription: secret\n---\nprivate\n");
    const fs::path linked = source / "linked";
    fs::create_directories(linked);
    fs::create_symlink(source / "elsewhere.md", linked / "SKILL.md");
    for (const fs::path& given : {linked, linked / "SKILL.md"}) {
        auto r = import(given.string());
        ASSERT_FALSE(r) << given;
        EXPECT_EQ(r.error().long_form(), "read " + (linked / "SKILL.md").string() + ": it is a symbolic link");
    }
    EXPECT_FALSE(fs::exists(dirs.data / "skills" / "linked"));
}

}  // namespace
}  // namespace brind::knowledge
