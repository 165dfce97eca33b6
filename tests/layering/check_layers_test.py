"""The layering check on small planted trees: each fault must be found and named."""

import os
import tempfile
import unittest

import check_layers

CMAKE = {
    "platform": "brind_module(platform PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::GLIB)",
    "shell": "brind_module(shell PUBLIC brind_platform PRIVATE PkgConfig::GTK ${CMAKE_DL_LIBS})",
    "state": "brind_module(state PUBLIC brind_platform)",
    "app": "brind_module(app PUBLIC brind_shell PRIVATE brind_state)",
}

# A tree that passes: a public header including a lower module, a private header used inside
# its own module, and the program's main.
CLEAN = {
    "src/main.cpp": '#include "app/run.hpp"\n',
    "src/platform/result.hpp": "#pragma once\n",
    "src/shell/shell.hpp": '#pragma once\n#include "platform/result.hpp"\n',
    "src/shell/detail.hpp": "#pragma once\n",
    "src/shell/impl.hpp": "#pragma once\n// The class behind App; not for other modules.\n",
    "src/shell/app.cpp": '#include "shell/detail.hpp"\n#include "shell/impl.hpp"\n#include <gtk/gtk.h>\n',
    "src/state/paths.hpp": '#pragma once\n#include "platform/result.hpp"\n',
    "src/app/run.hpp": '#pragma once\n#include "shell/shell.hpp"\n',
    "src/app/run.cpp": '#include "app/run.hpp"\n#include "state/paths.hpp"\n',
}


KEYS = ("src/commands/handlers.cpp", "settings/key_commands.hpp")


def run_check(changes, cmake=None, allowed=(), rooms=None):
    files = dict(CLEAN)
    files.update(changes)
    deps = dict(CMAKE)
    deps.update(cmake or {})
    for module, line in deps.items():
        if line is not None:
            files[f"src/{module}/CMakeLists.txt"] = line + "\n"
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            if text is None:
                continue
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return check_layers.check(root, set(allowed), rooms or {})


class LayeringCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run_check({}), [])

    def test_planted_include_faults_are_named_with_file_line_and_header(self):
        cases = [
            ("same rank", {"src/state/paths.cpp": '// x\n#include "shell/shell.hpp"\n'},
             "src/state/paths.cpp:2: includes shell/shell.hpp: module state (rank 1) may not include module shell (rank 1)"),
            ("higher rank", {"src/platform/files.cpp": '#include <state/paths.hpp>\n'},
             "src/platform/files.cpp:1: includes state/paths.hpp: module platform (rank 0) may not include module state (rank 1)"),
            ("detail.hpp", {"src/app/tray.cpp": '#include "shell/detail.hpp"\n'},
             "src/app/tray.cpp:1: includes shell/detail.hpp, a private header of module shell"),
            ("detail folder", {"src/shell/detail/parts.hpp": "#pragma once\n",
                               "src/app/tray.cpp": '#include "shell/detail/parts.hpp"\n'},
             "src/app/tray.cpp:1: includes shell/detail/parts.hpp, a private header of module shell"),
            ("marked private", {"src/app/tray.cpp": '#include "shell/impl.hpp"\n'},
             "src/app/tray.cpp:1: includes shell/impl.hpp, a private header of module shell"),
            ("private from main", {"src/main.cpp": '#include "shell/impl.hpp"\n'},
             "src/main.cpp:1: includes shell/impl.hpp, a private header of module shell"),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                self.assertIn(expected, run_check(changes))

    def test_module_without_a_rank_fails(self):
        problems = run_check({"src/gadgets/gadget.cpp": '#include "platform/result.hpp"\n'})
        self.assertIn("src/gadgets: module folder has no rank; give it one in RANKS of "
                      "tests/layering/check_layers.py", problems)

    def test_allow_list_covers_only_the_named_file_and_header(self):
        allowed = {"src/commands/handlers.cpp": '#include "settings/key_commands.hpp"\n',
                   "src/settings/key_commands.hpp": "#pragma once\n"}
        cmake = {"commands": "brind_module(commands PRIVATE brind_settings)",
                 "settings": "brind_module(settings)"}
        self.assertEqual(run_check(allowed, cmake, [KEYS]), [])
        allowed["src/commands/folders.cpp"] = '#include "settings/key_commands.hpp"\n'
        self.assertEqual(run_check(allowed, cmake, [KEYS]), [
            "src/commands/folders.cpp:1: includes settings/key_commands.hpp: module commands (rank 3) "
            "may not include module settings (rank 5)"])

    def test_allow_list_entry_that_matches_nothing_fails(self):
        fixed = {"src/commands/handlers.cpp": "// the key commands moved to settings\n"}
        self.assertIn("src/commands/handlers.cpp: no longer includes settings/key_commands.hpp; "
                      "remove the entry from ALLOWED", run_check(fixed, {"commands": "brind_module(commands)"}, [KEYS]))

    def test_dependencies_must_match_the_includes(self):
        cases = [
            ("not linked", {"app": "brind_module(app PUBLIC brind_shell)"},
             "src/app/CMakeLists.txt: module app includes state headers but does not link brind_state (add it PRIVATE)"),
            ("public header needs PUBLIC", {"app": "brind_module(app PRIVATE brind_shell brind_state)"},
             "src/app/CMakeLists.txt: brind_shell must be PUBLIC: a public header of app includes it"),
            ("only sources need PRIVATE", {"app": "brind_module(app PUBLIC brind_shell brind_state)"},
             "src/app/CMakeLists.txt: brind_state must be PRIVATE: no public header of app includes it"),
            ("linked but unused", {"state": "brind_module(state PUBLIC brind_platform PRIVATE brind_shell)"},
             "src/state/CMakeLists.txt: brind_shell is linked but no file of state includes it"),
            ("no call", {"state": "add_library(brind_state STATIC x.cpp)"},
             "src/state/CMakeLists.txt: no brind_module() call"),
        ]
        for what, cmake, expected in cases:
            with self.subTest(what):
                self.assertIn(expected, run_check({}, cmake))



class Rooms(unittest.TestCase):
    ROOMS = {"app": ["step", "turn"]}

    def test_files_in_their_rooms_pass(self):
        changes = {"src/app/turn/job.cpp": '#include "app/run.hpp"\n',
                   "src/app/step/loop.hpp": "#pragma once\n",
                   "tests/app/step/loop_test.cpp": "\n",
                   "tests/app/fixture.hpp": "#pragma once\n",
                   "tests/app/fixtures/reply.json": "{}\n"}
        moved = {k: None for k in ("src/app/run.hpp", "src/app/run.cpp")}
        moved.update(changes)
        moved["src/app/turn/run.hpp"] = '#pragma once\n#include "shell/shell.hpp"\n'
        moved["src/app/turn/run.cpp"] = '#include "state/paths.hpp"\n'
        moved["src/main.cpp"] = '#include "app/turn/run.hpp"\n'
        self.assertEqual(run_check(moved, rooms=self.ROOMS), [])

    def test_files_outside_the_rooms_are_named(self):
        problems = run_check({"src/app/extra/thing.cpp": "\n", "tests/app/run_test.cpp": "\n",
                              "tests/app/helpers/rig.cpp": "\n"}, rooms=self.ROOMS)
        self.assertIn("src/app/run.cpp: module app keeps its files in its rooms (step, turn)", problems)
        self.assertIn("tests/app/run_test.cpp: module app keeps its files in its rooms (step, turn)", problems)
        self.assertIn("src/app/extra: folder is not a room of app; give it a place in ROOMS of "
                      "tests/layering/check_layers.py", problems)
        # a folder of test data may stay beside the rooms; one holding C++ files may not
        self.assertIn("tests/app/helpers: folder is not a room of app; give it a place in ROOMS of "
                      "tests/layering/check_layers.py", problems)

    def test_an_include_of_a_higher_room_fails_naming_both_rooms(self):
        tree = {"src/app/run.hpp": None, "src/app/run.cpp": None,
                "src/main.cpp": '#include "app/turn/run.hpp"\n',
                "src/app/turn/run.hpp": '#pragma once\n#include "shell/shell.hpp"\n',
                "src/app/turn/run.cpp": '#include "app/turn/run.hpp"\n#include "app/step/loop.hpp"\n'
                                        '#include "state/paths.hpp"\n',
                "src/app/step/loop.hpp": "#pragma once\n",
                "src/app/step/loop.cpp": '#include "app/step/loop.hpp"\n// the step calls the turn\n'
                                         '#include "app/turn/run.hpp"\n'}
        self.assertEqual(run_check(tree, rooms=self.ROOMS), [
            "src/app/step/loop.cpp:3: includes app/turn/run.hpp: room app/step may not include the higher "
            "room app/turn (rooms of app, lowest first: step, turn)"])
        # Spelled with a doubled slash, a "." or a "..", the include is the same one.
        for spelled in ("app//turn/run.hpp", "app/./turn/run.hpp", "app/step/../turn/run.hpp"):
            with self.subTest(spelled):
                tree["src/app/step/loop.cpp"] = f'#include "app/step/loop.hpp"\n// the step calls the turn\n#include "{spelled}"\n'
                self.assertEqual(run_check(tree, rooms=self.ROOMS), [
                    "src/app/step/loop.cpp:3: includes app/turn/run.hpp: room app/step may not include the higher "
                    "room app/turn (rooms of app, lowest first: step, turn)"])


class SideBySideRooms(unittest.TestCase):
    ROOMS = {"app": ["base", ("left", "right"), "top"]}

    def test_rooms_beside_each_other_reach_down_but_not_across(self):
        tree = {"src/app/run.hpp": None, "src/app/run.cpp": None,
                "src/main.cpp": '#include "app/top/run.hpp"\n',
                "src/app/base/rec.hpp": "#pragma once\n",
                "src/app/left/a.hpp": '#pragma once\n#include "app/base/rec.hpp"\n',
                "src/app/right/b.cpp": '#include "app/base/rec.hpp"\n',
                "src/app/top/run.hpp": '#pragma once\n#include "app/left/a.hpp"\n#include "shell/shell.hpp"\n',
                "src/app/top/run.cpp": '#include "app/top/run.hpp"\n#include "state/paths.hpp"\n'}
        self.assertEqual(run_check(tree, rooms=self.ROOMS), [])
        tree["src/app/right/b.cpp"] = '#include "app/base/rec.hpp"\n#include "app/left/a.hpp"\n'
        self.assertEqual(run_check(tree, rooms=self.ROOMS), [
            "src/app/right/b.cpp:2: includes app/left/a.hpp: room app/right may not include app/left, a room "
            "beside it (rooms of app, lowest first: base, left | right, top)"])
        tree["src/app/right/b.cpp"] = '#include "app/top/run.hpp"\n'
        self.assertEqual(run_check(tree, rooms=self.ROOMS), [
            "src/app/right/b.cpp:1: includes app/top/run.hpp: room app/right may not include the higher "
            "room app/top (rooms of app, lowest first: base, left | right, top)"])


class RealRooms(unittest.TestCase):
    """On this repository itself: the real tree passes, and for every roomed module an include
    planted in each room's first source file, of a header of the room just above it or of a
    room beside it, fails naming both rooms."""

    ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    def test_a_planted_upward_include_fails_in_every_roomed_module(self):
        src = os.path.join(self.ROOT, "src")
        self.assertEqual(check_layers.check(self.ROOT), [])
        # The tree is read once; each planting checks it again from what was read.
        original = check_layers.includes_of
        read = {}

        def real(path, src_dir):
            if path not in read:
                read[path] = list(original(path, src_dir))
            return read[path]
        for module, rooms in sorted(check_layers.ROOMS.items()):
            def first(room, suffixes):
                files = sorted(f for f in check_layers.module_files(src, module)
                               if os.path.relpath(f, os.path.join(src, module)).startswith(room + os.sep)
                               and f.endswith(suffixes))
                return files[0] if files else None
            def side(entry):
                return (entry,) if isinstance(entry, str) else entry
            # every room with the first room of the level above it, and each room beside
            # another with that other one
            pairs = [(low, side(high)[0], "higher") for entry, high in zip(rooms, rooms[1:]) for low in side(entry)]
            pairs += [(a, b, "beside") for entry in rooms if not isinstance(entry, str)
                      for a, b in zip(entry, entry[1:] + entry[:1])]
            for low, high, how in pairs:
                planted_in = first(low, (".cpp",))
                header = first(high, check_layers.HEADER_SUFFIXES)
                self.assertIsNotNone(planted_in, f"{module}/{low} has no .cpp file")
                self.assertIsNotNone(header, f"{module}/{high} has no header")
                named = os.path.relpath(header, src).replace(os.sep, "/")

                def planted(path, src_dir, _in=planted_in, _named=named):
                    yield from real(path, src_dir)
                    if path == _in:
                        yield 99999, _named, module
                with self.subTest(module=module, room=low, other=high):
                    check_layers.includes_of = planted
                    try:
                        problems = check_layers.check(self.ROOT)
                    finally:
                        check_layers.includes_of = original
                    rel = os.path.relpath(planted_in, self.ROOT).replace(os.sep, "/")
                    what = (f"the higher room {module}/{high}" if how == "higher"
                            else f"{module}/{high}, a room beside it")
                    self.assertEqual(problems, [
                        f"{rel}:99999: includes {named}: room {module}/{low} may not include {what} "
                        f"(rooms of {module}, lowest first: {check_layers.order_text(rooms)})"])


if __name__ == "__main__":
    unittest.main()
