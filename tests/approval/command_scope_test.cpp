// What a command may run unasked and what a remembered answer to it may cover: the flags that
// write, the readers that follow links out of the project, the lines whose answer holds for one
// run only, and the shells whose reading of a line the safe-command test knows.
#include "approval/command_scope.hpp"
#include "approval/safe_command.hpp"

#include "command_fixture.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brind::approval {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::write_text;

TEST(SafeCommand, FlagsThatWriteTheirValueAsk) {
    CommandFixture fx;
    write_text(fx.project() / "README.md", "# readme\n");
    const std::pair<const char*, bool> rows[] = {
        // the writers and their spellings
        {"pytest --basetemp=src", false},
        {"pytest --basetemp src", false},
        {"pytest -q --junitxml=notes.txt", false},
        {"pytest -qo cache_dir=src", false},
        {"python -m pytest --basetemp=src", false},
        {"python3 -m pytest --basetemp new-tmp", false},
        {"go build -o README.md", false},
        {"go build -o=README.md .", false},
        {"go test -coverprofile=notes.txt ./...", false},
        {"tsc --outFile notes.txt", false},
        {"tsc --outDir src", false},
        {"npx tsc --outFile notes.txt", false},
        {"eslint -o notes.txt src", false},
        {"eslint --output-file=notes.txt src", false},
        {"jest --outputFile=notes.txt", false},
        {"vitest --outputFile.json=notes.txt", false},
        {"npm test -- --outputFile notes.txt", false},
        {"tree -R", false},
        {"tree -aR", false},
        {"tree -o notes.txt", false},
        {"cargo build --target-dir src", false},
        {"dotnet build -o src", false},
        // any flag whose value names a file or folder that is there
        {"pytest --some-new-flag=src", false},
        {"npm run build --prefix=src", false},
        {"pytest --some-new-flag=not-there-yet", true},
        // the same programs without them
        {"pytest -q", true},
        {"python -m pytest -q", true},
        {"go build ./...", true},
        {"go test -run=TestParse ./...", true},
        {"tsc --noEmit", true},
        {"npx tsc --noEmit", true},
        {"eslint src", true},
        {"jest --ci", true},
        {"tree -L 2", true},
        {"tree -r", true},
        {"npm test", true},
    };
    for (const auto& [command, safe] : rows) EXPECT_EQ(is_safe_to_autorun(command, fx.project()), safe) << command;
}

TEST(LinkFollowingReaders, AskWhenTheProjectHoldsALinkOut) {
    CommandFixture fx;  // its project holds links to a folder and a file outside
    brind::testing::TempDir closed{"brind-closed"};
    fs::create_directories(closed.path() / "src");
    write_text(closed.path() / "src" / "a.txt", "a\n");
    fs::create_directory_symlink(closed.path() / "src", closed.path() / "srclink");

    const std::pair<const char*, bool> rows[] = {
        {"grep -R KEY .", true},
        {"grep -rnR KEY", true},
        {"grep --dereference-recursive KEY .", true},
        {"rg -L KEY", true},
        {"rg --follow KEY", true},
        {"tree -l", true},
        {"ls -LR", true},
        {"ls -L -R src", true},
        {"ls --dereference --recursive", true},
        {"grep -r KEY .", false},
        {"rg KEY", false},
        {"tree -L 2", false},
        {"ls -R", false},
        {"ls -L", false},
    };
    for (const auto& [command, follows] : rows) {
        EXPECT_EQ(reads_through_links_out_of_project(command, fx.project()), follows) << command;
        EXPECT_EQ(is_safe_to_autorun(command, fx.project()), !follows) << command;
        EXPECT_FALSE(reads_through_links_out_of_project(command, closed.path())) << command;
        EXPECT_TRUE(is_safe_to_autorun(command, closed.path())) << command;
    }
    EXPECT_TRUE(project_links_outside(fx.project()));
    EXPECT_FALSE(project_links_outside(closed.path()));
}

TEST(CommandScope, LinesWhoseAnswerHoldsForOneRun) {
    CommandFixture fx;
    write_text(fx.project() / "script.py", "print(1)\n");
    write_text(fx.project() / "build.js", "console.log(1)\n");
    write_text(fx.project() / "README.md", "# readme\n");
    write_text(fx.project() / "a", "a\n");
    write_text(fx.project() / "fix.pl", "s/a/b/;\n");
    write_text(fx.project() / "fix.rb", "$_.sub!(\"a\", \"b\")\n");
    const char* const once[] = {
        // paths outside the project, also through its links
        "chmod -R 777 /",
        "ls /etc",
        "cat ~/.bashrc",
        "echo key >> ~/.ssh/authorized_keys",
        "cat keylink",
        "cat keyl*",
        "ls outlink",
        "cat ../proj-old/secret.txt",
        "echo x > .git/hooks/pre-commit",
        "cd && cat .ssh/id_rsa",
        "cd - && ls",
        "popd",
        // a redirect into a file that is there
        "echo x > notes.txt",
        "cd src && echo x > main.rs",
        "echo x >> package.json",
        // into a shell, an interpreter or a runner
        "cat notes.txt | sh",
        "cat notes.txt | bash -s",
        "cat notes.txt | python3",
        "ls | xargs rm",
        "ls |& sh",
        // inline code
        "python3 -c 'import shutil; shutil.rmtree(\"src\")'",
        "bash -c 'rm notes.txt'",
        "sh -xc 'rm notes.txt'",
        "node -e 'require(\"fs\").rmSync(\"src\", {recursive: true})'",
        "perl -pi -e 's/a/b/' notes.txt",
        "awk '{print}' notes.txt",
        "find . -name x -exec rm {} +",
        "find . -execdir rm {} ;",
        "git -c core.pager=sh log",
        // inline code behind an option that takes a value, or from standard input
        "python3 -W ignore -c 'import shutil; shutil.rmtree(\"src\")'",
        "python3 -X importtime -c x",
        "python3 -Wignore -c x",
        "python3 - < script.py",
        "python3 /dev/stdin",
        "python3 not-there.py",
        "node -r ./build.js -e x",
        "node --require ./build.js -e x",
        "node --import ./build.js -p x",
        "node --stack-size 100 -e x",
        "node --title x -e y",
        "node --env-file .env -e x",
        "node --input-type module -e x",
        "node -C dev -e x",
        "node -",
        "perl -I lib -e 'unlink q(a)'",
        "perl -M strict -e x",
        "ruby -r json -e x",
        "ruby -I lib -e x",
        "php -d x=1 -r 'unlink(\"a\");'",
        "lua -l socket -e x",
        "bash -o posix -c 'rm a'",
        "bash +O extglob -c 'rm a'",
        "deno run -",
        "bun -",
        "bun x cowsay",
        // git steps that set what git runs or write over files
        "git config alias.x '!rm -rf src'",
        "git config core.fsmonitor ./x.sh",
        "git config --global diff.external ./x.sh",
        "git config --add core.hooksPath h",
        "git config set core.pager sh",
        "git log --output=README.md",
        "git diff --output README.md",
        "git archive -o README.md HEAD",
        "git format-patch -o . HEAD~1",
        // writes over a file of the project
        "cp -f a README.md",
        "cp -r src .",
        "cp -t src a",
        "mv package.json README.md",
        "install -m 644 a README.md",
        "ln -sf a README.md",
        "tee README.md",
        "tee -a out.txt README.md",
        "dd if=a of=README.md",
        "find . -fprint README.md",
        "find . -fprintf README.md %p",
        "sort -o README.md a",
        "sort -uo README.md a",
        "sort --output=README.md a",
        "tar -xf a.tar --overwrite",
        "less -o README.md a",
        // edits, truncations and overwrites of a project file in place
        "sed -i 's/a/b/' README.md",
        "sed -ni.bak 1p README.md",
        "sed --in-place=.bak 's/a/b/' README.md",
        "sed -Ei 's/a/b/' README.md",
        "perl -pi -w fix.pl README.md",
        "ruby -i.bak -p fix.rb README.md",
        "truncate -s 0 README.md",
        "truncate --size=0 a",
        "shred -n 1 a",
        "fallocate -l 0 a",
        "dos2unix README.md",
        "sort a | sponge README.md",
        "patch -p1",
        "gzip a",
        "xz -d a",
        "rsync -a src/ .",
        "uniq a README.md",
        "unzip -o a.zip",
        "curl -sSLo README.md x.example",
        "wget -O README.md x.example",
        "gcc -o a b.c",
        "gcc -oa b.c",
        "shuf -o README.md a",
        "ffmpeg -y -i a README.md",
        "ed README.md",
        // a program the line names, and editor and pager commands
        "sort --compress-program=./x.sh a",
        "rg --pre ./x.sh KEY",
        "tar -xf a.tar --to-command=./x.sh",
        "tar -I ./x.sh -xf a.tar",
        "vim -c ':!rm -rf src'",
        "vim '+!rm -rf src' README.md",
        "vi --cmd x README.md",
        "ex README.md",
        "less '+!rm -rf src' README.md",
        "zip -T -TT ./x.sh a.zip a",
        "zip --unzip-command=./x.sh a.zip a",
        "rsync --rsh=./x.sh a host:b",
        "rsync -avze ./x.sh a host:b",
        "rsync --rsync-path=./x.sh a host:b",
        "man -P ./x.sh ls",
        "man --pager=./x.sh ls",
        "man -H./x.sh ls",
        "scp -S ./x.sh a host:b",
        "ssh -o ProxyCommand=./x.sh host",
        "ssh -oLocalCommand=./x.sh host",
        "split --filter=./x.sh a",
        "fd -x ./x.sh",
        "fd --exec-batch ./x.sh",
        "make CC=./x.sh",
        "make SHELL=./x.sh all",
        "make --eval='$(shell rm a)'",
        "socat - EXEC:./x.sh",
        "nc -e ./x.sh host 1",
        "wget --use-askpass=./x.sh x.example",
        "sdiff --diff-program=./x.sh a b",
        "git rebase -x ./x.sh main",
        "git rebase --exec=./x.sh main",
        "git difftool --extcmd=./x.sh",
        "git grep -O./x.sh KEY",
        "git bisect run ./x.sh",
        "git submodule foreach ./x.sh",
        "git filter-branch --tree-filter ./x.sh",
        "git clone -u ./x.sh repo",
        "git fetch --upload-pack=./x.sh origin",
        "git push --receive-pack=./x.sh origin",
        "export PAGER=./x.sh && man ls",
        "declare -x GIT_PAGER=./x.sh; git log",
        "alias ls=./x.sh; ls",
        // a sed script that runs a command or writes a file
        "sed 's/.*/rm -rf src/e' a",
        "sed -n 'e ./x.sh' a",
        "sed -e 1p -e 'w README.md' a",
        "sed --expression='s/a/b/w README.md' a",
        "sed '/x/{s/a/b/;e ./x.sh' -e '}' a",
        "sed ':a;N;ba;e ./x.sh' a",
        "sed -f script.sed a",
        "sed 's/a/b/q' a",
        "emacs --eval '(delete-file \"a\")'",
        // packages from the registry, and a shell for the scripts
        "npm install left-pad",
        "npm i -D left-pad",
        "pnpm add left-pad",
        "yarn add left-pad",
        "bun add left-pad",
        "npm exec cowsay",
        "npm x cowsay",
        "pnpm dlx cowsay",
        "npx cowsay",
        "npx --yes cowsay",
        "npx -p cowsay tsc",
        "npm run test --script-shell=./x.sh",
        "npm test --script-shell ./x.sh",
        // processes, permissions, schedules, wrappers and variables
        "kill -9 -1",
        "pkill node",
        "killall node",
        "chown root notes.txt",
        "crontab -l",
        "sudo ls",
        "env ls",
        "nohup npm start",
        "PAGER=sh git log",
        // lines that cannot be read exactly
        "echo $(id)",
        "echo `id`",
        "ls\nrm notes.txt",
        "echo a\\\"; rm x",
        "grep -R KEY .",
    };
    for (const char* command : once) EXPECT_TRUE(command_needs_fresh_consent(command, fx.project())) << command;

    const char* const per_program[] = {
        "ls -la src",
        "npm test",
        "git push",
        "cat notes.txt | sort | head -n 3",
        "echo x > new.txt",
        "npm test > /dev/null 2>&1",
        "cd src && cat main.rs",
        "python3 -m pytest -q",
        "python3 script.py -c",
        "python3 -W ignore script.py -c x",
        "python3 -u script.py",
        "node build.js -e",
        "node -r ./build.js build.js",
        "node --version",
        "bash -o posix ./build.js",
        "git commit -m wip",
        "git config user.name",
        "git config --get alias.x",
        "git config -l",
        "git log --oneline",
        "cp a b2",
        "cp a src/b2",
        "mv a b2",
        "tee out.txt",
        "dd if=a of=b2",
        "find . -fprint out.txt",
        "sort -o out.txt a",
        "tar -xf a.tar",
        "vim README.md",
        "less README.md",
        "npm install",
        "npm ci",
        "npm run build",
        "npx tsc",
        "grep -r -e KEY src",
        "make",
        "make -j4 all",
        "zip a.zip a",
        "zip -T a.zip a",
        "rsync -a a b2",
        "rsync -a a/ host:b",
        "man ls",
        "man -k printf",
        "sed -n 1p a",
        "sed -e 's/a/b/g' -e '3,+2d' a",
        "sed -n '2,4p;5q' a",
        "sed -E 's#a/b#c#2' a",
        "sed 'y/abc/xyz/' a",
        "sed '1!G;h;2d' a",
        "sed '3a tail text; e echo' a",
        "truncate -s 10 new.txt",
        "truncate -r a new.txt",
        "gzip -k a",
        "gzip -c a",
        "patch --dry-run -p1",
        "uniq a",
        "uniq a out.txt",
        "curl -o page.html x.example",
        "gcc -o b2 b.c -fno-omit-frame-pointer -Wno-error",
        "ssh host ls",
        "ssh -o ServerAliveInterval=5 host",
        "git grep KEY",
        "git rebase main",
        "git fetch origin",
        "export A",
        "export -p",
        "./build.sh --fast",
    };
    for (const char* command : per_program) EXPECT_FALSE(command_needs_fresh_consent(command, fx.project())) << command;

    EXPECT_EQ(command_programs("git status && npm test | head -n 3; git -C src diff; git"),
              (std::vector<std::string>{"git status", "npm", "head", "git diff", "git"}));
    EXPECT_EQ(command_programs("./build.sh --fast"), (std::vector<std::string>{"./build.sh"}));
    EXPECT_EQ(command_programs(""), std::vector<std::string>{});
}

TEST(ShellReading, OnlyBashDashAndShReadLinesAsJudged) {
    brind::testing::TempDir dir{"brind-shells"};
    // A program named after a shell the test does not know, and links named after ones it does.
    write_text(dir.path() / "zsh", "#!/bin/sh\n");
    fs::permissions(dir.path() / "zsh", fs::perms::owner_all);
    write_text(dir.path() / "ksh", "#!/bin/sh\n");
    fs::create_symlink(dir.path() / "zsh", dir.path() / "bash");
    fs::create_symlink("/bin/bash", dir.path() / "sh");
    fs::create_symlink("/bin/dash", dir.path() / "login-shell");

    EXPECT_TRUE(shell_reads_lines_as_judged("/bin/bash"));
    EXPECT_TRUE(shell_reads_lines_as_judged("/bin/dash"));
    EXPECT_TRUE(shell_reads_lines_as_judged("/bin/sh"));
    EXPECT_TRUE(shell_reads_lines_as_judged(dir.path() / "sh"));           // bash under another name
    EXPECT_TRUE(shell_reads_lines_as_judged(dir.path() / "login-shell"));  // dash under another name
    EXPECT_FALSE(shell_reads_lines_as_judged(dir.path() / "zsh"));
    EXPECT_FALSE(shell_reads_lines_as_judged(dir.path() / "ksh"));
    EXPECT_FALSE(shell_reads_lines_as_judged(dir.path() / "bash")) << "a link named bash to another shell";
    EXPECT_FALSE(shell_reads_lines_as_judged(dir.path() / "missing"));
    EXPECT_FALSE(shell_reads_lines_as_judged(dir.path()));
}

}  // namespace
}  // namespace brind::approval
