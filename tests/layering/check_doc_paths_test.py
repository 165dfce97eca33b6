"""The documentation path check on small planted trees: each missing path must be named with its
file and line, and what the rule leaves out must not be."""

import os
import tempfile
import unittest

import check_doc_paths

# A tree that passes: paths in backticks, a command line of two scripts, an assignment, a fenced
# block, links relative to each document, a folder, a program built from its .cpp, and what the
# rule leaves unchecked (globs, placeholders, the build folder, paths outside the checkout).
CLEAN = {
    "scripts/setup": "",
    "scripts/run": "",
    "src/chrome/extension/manifest.json": "{}",
    "tests/programs/line_tap.cpp": "",
    "docs/build.md": "# Build\n\nBack to the [README](../README.md#getting-started); "
                     "[tests](testing.md).\n",
    "docs/testing.md": "```sh\nscripts/setup && scripts/run\n```\n",
    "README.md": (
        "# Title\n"
        "Run `scripts/setup && scripts/run`; the extension is `src/chrome/extension/`.\n"
        "`chromium --load-extension=src/chrome/extension` and `tests/programs/line_tap LOG`.\n"
        "Read [build](docs/build.md) and [the site](https://example.com/x).\n"
        "Unchecked: `tests/MODULE/test_MODULE`, `docs/*.md`, `tests/<module>/`, "
        "`tests/fuzz/corpus/NAME/`, `build/asan/bench`, `../shared/testdata`.\n"
    ),
}


def run_check(changes):
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            if text is None:
                continue
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return check_doc_paths.check(root)


class DocPathCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run_check({}), [])

    def test_missing_paths_are_named_with_file_and_line(self):
        cases = [
            ("a script gone from a command line",
             {"scripts/run": None},
             ["README.md:2: names scripts/run, which does not exist",
              "docs/testing.md:2: names scripts/run, which does not exist"]),
            ("a folder gone, named in backticks and after an =",
             {"src/chrome/extension/manifest.json": None},
             ["README.md:2: names src/chrome/extension, which does not exist",
              "README.md:3: names src/chrome/extension, which does not exist"]),
            ("a program whose source is gone",
             {"tests/programs/line_tap.cpp": None},
             ["README.md:3: names tests/programs/line_tap, which does not exist"]),
            ("a link to a document gone",
             {"docs/build.md": None},
             ["README.md:4: names docs/build.md, which does not exist"]),
            ("a link relative to its document",
             {"docs/build.md": "See [the rig](tests.md) and [bench](../bench/x.sh).\n"},
             ["docs/build.md:1: names docs/tests.md, which does not exist",
              "docs/build.md:1: names bench/x.sh, which does not exist"]),
            ("a path in a fenced block",
             {"docs/testing.md": "```sh\nscripts/setup && scripts/tset\n```\n"},
             ["docs/testing.md:2: names scripts/tset, which does not exist"]),
            ("a code span over a line break",
             {"docs/testing.md": "Run\n`scripts/stress\n[ctest arguments]` and `scripts/setup`.\n"},
             ["docs/testing.md:2: names scripts/stress, which does not exist"]),
            ("a file named in a sentence of a list",
             {"docs/testing.md": "- the rig (`tests/fixtures/rig.hpp`),\n  and more.\n"},
             ["docs/testing.md:1: names tests/fixtures/rig.hpp, which does not exist"]),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                self.assertEqual(run_check(changes), expected)

    def test_a_program_name_needs_its_own_source(self):
        # A suffix means a file: bench/x.sh is not made from bench/x.sh.cpp.
        problems = run_check({"bench/x.sh.cpp": "", "README.md": "`bench/x.sh`\n"})
        self.assertEqual(problems, ["README.md:1: names bench/x.sh, which does not exist"])


if __name__ == "__main__":
    unittest.main()
