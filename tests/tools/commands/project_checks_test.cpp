#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "tools/command_fixtures.hpp"
#include "tools/commands/project_checks.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using brind::testing::ScopedEnv;
using brind::testing::TempDir;
using namespace testing;
using nlohmann::json;

void write(const fs::path& path, std::string_view text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Whether the login shell (as the test's environment chooses it) finds `program`.
bool login_shell_has(const std::string& program) {
    const auto shell = process::build_login_shell_command("command -v " + program);
    process::SpawnOptions options;
    options.argv = {shell.program, shell.args[0], shell.args[1], shell.args[2]};
    auto run = process::run(std::move(options), std::chrono::seconds(30), nullptr);
    return run && run->status.success();
}

const std::string k_compileall = " -m compileall -q -x '(\\\\|/)(\\.?venv|env|node_modules|\\.git|build|dist)(\\\\|/)' .";

TEST(CheckProject, DetectionFollowsTheMarkerFiles) {
    ScopedEnv env;
    env.set("SHELL", "/usr/bin/dash");
    const bool dash_has_python = login_shell_has("python");
    const std::string python = (dash_has_python ? "python" : "python3") + k_compileall;
    const std::string gradle = "./gradlew compileDebugSources --console=plain --quiet";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<ProjectCheck> expected;
    } cases[] = {
        {"empty", {}, {}},
        {"both cargo manifests",
         {{"Cargo.toml", ""}, {"src-tauri/Cargo.toml", ""}},
         {{"cargo check --quiet --message-format short", "Rust"}}},
        {"tauri manifest",
         {{"src-tauri/Cargo.toml", ""}},
         {{"cargo check --quiet --message-format short --manifest-path src-tauri/Cargo.toml", "Rust"}}},
        {"typecheck before tsc",
         {{"package.json", R"({"scripts":{"tsc":"tsc","typecheck":"tsc -p ."}})"}},
         {{"npm run --silent typecheck", "TypeScript"}}},
        {"check-types", {{"package.json", R"({"scripts":{"check-types":"x"}})"}}, {{"npm run --silent check-types", "TypeScript"}}},
        {"tsconfig before lint",
         {{"package.json", R"({"scripts":{"lint":"eslint ."}})"}, {"tsconfig.json", "{}"}},
         {{"npx --no-install tsc --noEmit --pretty false", "TypeScript"}}},
        {"unreadable package.json with tsconfig",
         {{"package.json", "{not json"}, {"tsconfig.json", "{}"}},
         {{"npx --no-install tsc --noEmit --pretty false", "TypeScript"}}},
        {"lint alone", {{"package.json", R"({"scripts":{"lint":"eslint ."}})"}}, {{"npm run --silent lint", "Lint"}}},
        {"scripts not an object", {{"package.json", R"({"scripts":["lint"]})"}}, {}},
        {"tsconfig without package.json", {{"tsconfig.json", "{}"}}, {}},
        {"flutter", {{"pubspec.yaml", ""}}, {{"flutter analyze --no-pub --no-fatal-infos", "Flutter"}}},
        {"gradle wrapper", {{"gradlew", ""}, {"android/gradlew", ""}}, {{gradle, "Android"}}},
        {"gradle wrapper in android", {{"android/gradlew", ""}}, {{"cd android && " + gradle, "Android"}}},
        {"lone gradlew.bat", {{"gradlew.bat", ""}, {"android/gradlew.bat", ""}}, {}},
        {"go", {{"go.mod", "module x\n"}}, {{"go vet ./...", "Go"}}},
        {"upper-case project file", {{"App.CSProj", ""}}, {{"dotnet build --nologo -clp:ErrorsOnly -v:q", ".NET"}}},
        {"solution", {{"all.sln", ""}}, {{"dotnet build --nologo -clp:ErrorsOnly -v:q", ".NET"}}},
        {"python main", {{"main.py", ""}}, {{python, "Python"}}},
        {"python requirements", {{"requirements.txt", ""}}, {{python, "Python"}}},
        {"everything, in order",
         {{"Cargo.toml", ""}, {"package.json", "{}"}, {"tsconfig.json", "{}"}, {"pubspec.yaml", ""}, {"gradlew", ""},
          {"go.mod", ""}, {"x.sln", ""}, {"pyproject.toml", ""}},
         {{"cargo check --quiet --message-format short", "Rust"},
          {"npx --no-install tsc --noEmit --pretty false", "TypeScript"},
          {"flutter analyze --no-pub --no-fatal-infos", "Flutter"},
          {gradle, "Android"},
          {"go vet ./...", "Go"},
          {"dotnet build --nologo -clp:ErrorsOnly -v:q", ".NET"},
          {python, "Python"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& [name, text] : c.files) write(dir.path() / name, text);
        EXPECT_EQ(detect_project_checks(dir.path()), c.expected) << c.name;
    }
}

TEST(CheckProject, PythonCommandFollowsTheLoginShell) {
    TempDir home;
    write(home.path() / "bin/python", "#!/bin/sh\nexec python3 \"$@\"\n", true);
    write(home.path() / "main.py", "");
    ScopedEnv env;
    env.set("SHELL", "/usr/bin/dash");
    env.set("HOME", home.path().c_str());
    if (login_shell_has("python")) GTEST_SKIP() << "the system has python, so no login shell lacks it";
    EXPECT_EQ(project_check_command_lines(home.path()), std::vector<std::string>{"python3" + k_compileall});
    write(home.path() / ".profile", "PATH=\"$HOME/bin:$PATH\"; export PATH\n");
    EXPECT_EQ(project_check_command_lines(home.path()), std::vector<std::string>{"python" + k_compileall});
}

TEST(CheckProject, ErrorLineAndWarningRules) {
    const std::string long_error = "error: " + std::string(993, 'x');
    const std::string output =
        "error[E0308]: mismatched types\n"
        "error: aborting due to previous error\n"
        "error: could not compile `app` due to previous error; 2 warnings emitted\n"
        "   src/lib.rs:3:5: error[E0425]: cannot find value `y`   \n"
        "src/lib.rs:3:5: error[E0425]: cannot find value `y`\n"
        "src/lib.rs:3:5: error[E0425]: cannot find value `y`\n"
        "Found 2 errors in 1 file.\n"
        "FAILURE: Build failed with an exception.\n"
        "index.ts(1,7): error TS2322: Type 'string' is not assignable to type 'number'.\n"
        "e: file:///p/Main.kt:3:5 Unresolved reference: foo\n"
        "E: upper-case, so no Kotlin error\n"
        "  error \u2022 Undefined name 'foo' \u2022 lib/main.dart:3:5 \u2022 undefined_identifier\n"
        "SyntaxError: '(' was never closed\n"
        "./main.go:5:2: fmt.Printf format %d has arg s of wrong type string\n"
        "nothing to see here\n" +
        long_error +
        "\n"
        "\xC3\x89RROR in caps after lower-casing\n";
    EXPECT_EQ(check_error_lines(output),
              (std::vector<std::string>{
                  "error[E0308]: mismatched types",
                  "src/lib.rs:3:5: error[E0425]: cannot find value `y`",
                  "index.ts(1,7): error TS2322: Type 'string' is not assignable to type 'number'.",
                  "e: file:///p/Main.kt:3:5 Unresolved reference: foo",
                  "error \u2022 Undefined name 'foo' \u2022 lib/main.dart:3:5 \u2022 undefined_identifier",
                  "SyntaxError: '(' was never closed",
                  "./main.go:5:2: fmt.Printf format %d has arg s of wrong type string",
                  long_error.substr(0, 400),
              }));

    std::string many;
    for (int i = 0; i < 60; ++i) many += "error: number " + std::to_string(i) + "\n";
    const auto capped = check_error_lines(many);
    ASSERT_EQ(capped.size(), 40u);
    EXPECT_EQ(capped.back(), "error: number 39");

    struct Case {
        std::string line;
        std::size_t warnings;
    } warning_cases[] = {
        {"warning: unused variable `x`", 1},
        {"src/main.rs:1:5: warning: unused import", 1},
        {"W: file:///p/Main.kt:1:1 Parameter 'x' is never used", 1},
        {"  Warnings: 3", 1},
        {"WARNING in caps", 1},
        {"no warnings here", 0},
        {"w:no blank", 0},
    };
    for (const auto& c : warning_cases) EXPECT_EQ(count_warning_lines(c.line), c.warnings) << c.line;
}

// A folder whose checkers are scripts printing recorded output: flutter and dotnet on the login
// shell's PATH (through the fixture home's profile), the Gradle wrapper in the folder.
struct RecordedCheckers {
    TempDir home;
    fs::path project = home.path() / "app";
    ScopedEnv env;

    RecordedCheckers() {
        env.set("SHELL", "/bin/bash");
        env.set("HOME", home.path().c_str());
        write(home.path() / ".profile", "PATH=\"$HOME/bin:$PATH\"; export PATH\n");
        write(home.path() / "bin/flutter",
              "#!/bin/sh\n"
              "echo 'Analyzing app...'\n"
              "echo \"  error \xE2\x80\xA2 Undefined name 'foo' \xE2\x80\xA2 lib/main.dart:3:5 \xE2\x80\xA2 undefined_identifier\"\n"
              "echo \"warning \xE2\x80\xA2 Unused import \xE2\x80\xA2 lib/main.dart:1:8 \xE2\x80\xA2 unused_import\"\n"
              "echo '2 issues found. (ran in 1.2s)'\nexit 1\n",
              true);
        write(home.path() / "bin/dotnet",
              "#!/bin/sh\necho \"$PWD/Foo.cs(3,5): error CS1002: ; expected [$PWD/App.csproj]\" >&2\nexit 1\n", true);
        write(project / "pubspec.yaml", "");
        write(project / "App.csproj", "");
    }
};

TEST(CheckProject, RecordedCheckersGiveErrorsWarningsAndTails) {
    RecordedCheckers fx;
    write(fx.project / "gradlew",
          "#!/bin/sh\n"
          "for i in $(seq 1 20); do echo \"> Task :app:step$i\"; done\n"
          "echo 'BUILD FAILED in 2s' >&2\nexit 1\n",
          true);
    auto got = check_project_folder(fx.project, runtime::make_cancel_token());
    ASSERT_TRUE(got) << got.error().message();
    const json& checked = (*got)["checked"];
    ASSERT_EQ(checked.size(), 3u) << got->dump(2);
    EXPECT_EQ(checked[0],
              (json{{"checker", "Flutter"},
                    {"command", "flutter analyze --no-pub --no-fatal-infos"},
                    {"passed", false},
                    {"errors", {"error \u2022 Undefined name 'foo' \u2022 lib/main.dart:3:5 \u2022 undefined_identifier"}},
                    {"warnings", 1}}));
    // No error line: the last 15 non-blank lines of stdout, "\n", stderr.
    std::string tail;
    for (int i = 7; i <= 20; ++i) tail += "> Task :app:step" + std::to_string(i) + "\n";
    tail += "BUILD FAILED in 2s";
    EXPECT_EQ(checked[1]["checker"], "Android");
    EXPECT_EQ(checked[1]["errors"], json::array());
    EXPECT_EQ(checked[1]["tail"], tail);
    EXPECT_FALSE(checked[1].contains("note"));
    EXPECT_EQ(checked[2]["checker"], ".NET");
    EXPECT_EQ(checked[2]["errors"],
              json::array({fx.project.string() + "/Foo.cs(3,5): error CS1002: ; expected [" + fx.project.string() +
                           "/App.csproj]"}));
    EXPECT_EQ((*got)["passed"], false);
    EXPECT_EQ((*got)["note"], k_fix_errors_note);
}

TEST(CheckProject, TimedOutCheckIsDataAndLaterChecksStillRun) {
    RecordedCheckers fx;
    fs::remove(fx.project / "pubspec.yaml");
    write(fx.project / "android/gradlew", "#!/bin/sh\necho 'error: never seen'\ntouch started\nexec sleep 30\n", true);
    write(fx.home.path() / "bin/dotnet", "#!/bin/sh\necho 'Build succeeded.'\n", true);
    // Each check's limit passes only when the test moves the clock: once, while the first
    // check runs. The second has all the time it needs, however slowly its shell starts.
    ManualTime time;
    Result<json> got = fail("not run");
    std::thread run([&] { got = check_project_folder(fx.project, runtime::make_cancel_token(), std::chrono::seconds(1)); });
    EXPECT_TRUE(eventually([&] { return fs::exists(fx.project / "android/started"); }));
    time.clock.advance(std::chrono::seconds(1));
    run.join();
    ASSERT_TRUE(got) << got.error().message();
    const json& checked = (*got)["checked"];
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[0]["command"], "cd android && ./gradlew compileDebugSources --console=plain --quiet");
    EXPECT_EQ(checked[0]["passed"], false);
    EXPECT_EQ(checked[0]["note"], k_check_timed_out_note);
    EXPECT_FALSE(checked[0].contains("tail"));
    EXPECT_EQ(checked[1], (json{{"checker", ".NET"},
                                {"command", "dotnet build --nologo -clp:ErrorsOnly -v:q"},
                                {"passed", true},
                                {"errors", json::array()},
                                {"warnings", 0}}));
    EXPECT_EQ((*got)["passed"], false);
}

TEST(CheckProject, StopEndsTheRunBeforeTheNextCheck) {
    RecordedCheckers fx;
    fs::remove(fx.project / "pubspec.yaml");
    write(fx.project / "gradlew", "#!/bin/sh\ntouch started\nexec sleep 30\n", true);
    write(fx.home.path() / "bin/dotnet", "#!/bin/sh\ntouch dotnet-ran\n", true);
    {
        auto stop = runtime::make_cancel_token();
        stop->raise();
        auto got = check_project_folder(fx.project, stop);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "cancelled");
        EXPECT_FALSE(fs::exists(fx.project / "started"));
    }
    auto stop = runtime::make_cancel_token();
    std::thread raiser([&] {
        eventually([&] { return fs::exists(fx.project / "started"); });
        stop->raise();
    });
    auto got = check_project_folder(fx.project, stop);
    raiser.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    EXPECT_FALSE(fs::exists(fx.project / "dotnet-ran"));
}

TEST(CheckProject, NoCheckerAndRefusedPath) {
    TempDir dir;
    const ToolContext ctx{.workspace_root = dir.path().string(), .stop = runtime::make_cancel_token()};
    auto none = tool_check_project(ctx, json{{"path", "  "}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (json{{"ok", true}, {"passed", nullptr}, {"checked", json::array()}, {"note", k_no_checker_note}}));
    auto outside = tool_check_project(ctx, json{{"path", "../elsewhere"}});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "path escapes the workspace root");
}

// --- real checkers -------------------------------------------------------------------------

struct RealProject {
    TempDir dir;
    fs::path root = dir.path() / "p";

    json check() {
        auto got = check_project_folder(root, runtime::make_cancel_token());
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : json();
    }
};

#define SKIP_WITHOUT(program) \
    if (!login_shell_has(program)) GTEST_SKIP() << program " is not installed"

TEST(CheckProjectReal, Cargo) {
    SKIP_WITHOUT("cargo");
    RealProject p;
    write(p.root / "Cargo.toml", "[package]\nname = \"fx\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write(p.root / "src/main.rs", "fn main() {\n    println!(\"hi\");\n}\n");
    json passing = p.check();
    EXPECT_EQ(passing["passed"], true) << passing.dump(2);
    EXPECT_EQ(passing["note"], k_all_passed_note);
    write(p.root / "src/main.rs", "use std::fmt;\n\nfn main() {\n    let x: i32 = \"a\";\n}\n");
    json failing = p.check();
    const json& rust = failing["checked"][0];
    EXPECT_EQ(rust["passed"], false) << failing.dump(2);
    ASSERT_EQ(rust["errors"].size(), 1u) << failing.dump(2);
    EXPECT_TRUE(rust["errors"][0].get<std::string>().starts_with("src/main.rs:4:")) << rust["errors"][0];
    EXPECT_EQ(rust["warnings"], 1) << failing.dump(2);
}

TEST(CheckProjectReal, Go) {
    SKIP_WITHOUT("go");
    RealProject p;
    write(p.root / "go.mod", "module example.com/fx\n\ngo 1.19\n");
    write(p.root / "main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hi\") }\n");
    EXPECT_EQ(p.check()["passed"], true);
    write(p.root / "main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Printf(\"%d\\n\", \"s\") }\n");
    json failing = p.check();
    const json& go = failing["checked"][0];
    EXPECT_EQ(go["passed"], false) << failing.dump(2);
    ASSERT_EQ(go["errors"].size(), 1u) << failing.dump(2);
    EXPECT_TRUE(go["errors"][0].get<std::string>().starts_with("./main.go:5:")) << go["errors"][0];
}

TEST(CheckProjectReal, TypeScript) {
    const fs::path modules = fs::path(BRIND_SOURCE_DIR) / "tests/tools/npm/node_modules";
    if (!fs::exists(modules / ".bin/tsc")) GTEST_SKIP() << "scripts/setup installs typescript in tests/tools/npm";
    SKIP_WITHOUT("npx");
    RealProject p;
    write(p.root / "package.json", R"({"name":"fx","private":true})");
    // The ES5 library alone, its declarations taken as they are: the default set (the whole
    // DOM) costs the compiler more than twice the time, and the project needs none of it.
    write(p.root / "tsconfig.json",
          R"({"compilerOptions":{"strict":true,"noEmit":true,"lib":["es5"],"skipLibCheck":true},"files":["index.ts"]})");
    write(p.root / "index.ts", "const n: number = 1;\nexport { n };\n");
    // Without the compiler installed, npx says so in lines that are no error lines: the tail.
    json missing = p.check();
    EXPECT_EQ(missing["checked"][0]["passed"], false) << missing.dump(2);
    EXPECT_EQ(missing["checked"][0]["errors"], json::array()) << missing.dump(2);
    EXPECT_FALSE(missing["checked"][0]["tail"].get<std::string>().empty());
    fs::create_directory_symlink(modules, p.root / "node_modules");
    EXPECT_EQ(p.check()["passed"], true);
    write(p.root / "index.ts", "const n: number = \"one\";\nexport { n };\n");
    json failing = p.check();
    EXPECT_EQ(failing["checked"][0]["errors"],
              json::array({"index.ts(1,7): error TS2322: Type 'string' is not assignable to type 'number'."}))
        << failing.dump(2);
}

TEST(CheckProjectReal, Python) {
    SKIP_WITHOUT("python3");
    RealProject p;
    write(p.root / "main.py", "print('hi')\n");
    // compileall skips a file whose cached compile records its modification time in whole
    // seconds, whatever its size: the version checked first is dated a minute back, so the
    // edit below is seen as one however soon it follows.
    fs::last_write_time(p.root / "main.py", fs::file_time_type::clock::now() - std::chrono::minutes(1));
    // A broken file in a virtual environment folder is not checked.
    write(p.root / ".venv/lib/broken.py", "def (:\n");
    EXPECT_EQ(p.check()["passed"], true) << p.check().dump(2);
    write(p.root / "main.py", "print('hi'\n");
    json failing = p.check();
    const json& python = failing["checked"][0];
    EXPECT_EQ(python["passed"], false) << failing.dump(2);
    ASSERT_EQ(python["errors"].size(), 1u) << failing.dump(2);
    EXPECT_TRUE(python["errors"][0].get<std::string>().starts_with("SyntaxError:")) << python["errors"][0];
}

}  // namespace
}  // namespace brind::tools
