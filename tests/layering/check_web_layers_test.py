"""The page layering check on small planted trees: each wrong import must be found, naming both files."""

import os
import tempfile
import unittest

import check_web_layers

RANKS = {"shared": 0, "knowledge": 1, "overlay": 1, "chat": 2, "code": 3}
ORDER = "folders of web/, lowest first: shared, knowledge | overlay, chat, code"

# A tree that passes: the start-up script importing every folder, each screen importing its own
# folder, lower screens and shared/, shared/ importing a shipped library, a page of its own.
CLEAN = {
    "web/index.html": '<script type="module" src="app.js"></script>\n',
    "web/app.js": "import { bridge } from './shared/bridge.js';\nimport './code/side.js';\n"
                  "import { Chat } from './chat/chat.js';\n",
    "web/shared/bridge.js": "export const bridge = 1;\n",
    "web/shared/diagrams.js": "import { bridge } from './bridge.js';\nimport '../vendor/lib.js';\n",
    "web/vendor/lib.js": "import '../chat/chat.js';\n",  # not checked
    "web/knowledge/store.js": "import { bridge } from '../shared/bridge.js';\n",
    "web/chat/chat.js": "import { bridge } from '../shared/bridge.js';\n"
                        "import {\n  store,\n} from '../knowledge/store.js';\n"
                        "export const later = () => import('./editor.js');\n",
    "web/chat/editor.js": "export { bridge } from '../shared/bridge.js';\n",
    "web/code/side.js": "import { Chat } from '../chat/chat.js';\nimport '../knowledge/store.js';\n",
    "web/overlay/stop.html": '<script type="module" src="stop.js"></script>\n',
    "web/overlay/stop.js": "import { bridge } from '../shared/bridge.js';\n",
}


def run_check(changes):
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return check_web_layers.check(root, RANKS)


class WebLayeringCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run_check({}), [])

    def test_planted_wrong_imports_are_named_with_both_files(self):
        cases = [
            ("shared imports a screen",
             {"web/shared/confirm.js": "// cards\nimport { card } from '../chat/chat.js';\n"},
             "web/shared/confirm.js:2: imports web/chat/chat.js: folder shared (rank 0) may not "
             "import folder chat (rank 2)"),
            ("lower screen imports a higher one",
             {"web/chat/chat.js": CLEAN["web/chat/chat.js"] + "import { side } from '../code/side.js';\n"},
             "web/chat/chat.js:6: imports web/code/side.js: folder chat (rank 2) may not import folder code (rank 3)"),
            ("screens of one rank",
             {"web/overlay/stop.js": "import { store } from '../knowledge/store.js';\n"},
             "web/overlay/stop.js:1: imports web/knowledge/store.js: folder overlay (rank 1) may not "
             "import folder knowledge (rank 1)"),
            ("a multi-line import",
             {"web/knowledge/store.js": "import {\n  Chat,\n} from '../chat/chat.js';\n"},
             "web/knowledge/store.js:3: imports web/chat/chat.js: folder knowledge (rank 1) may not "
             "import folder chat (rank 2)"),
            ("a dynamic import",
             {"web/shared/diagrams.js": "const m = await import('../code/side.js');\n"},
             "web/shared/diagrams.js:1: imports web/code/side.js: folder shared (rank 0) may not "
             "import folder code (rank 3)"),
            ("a re-export",
             {"web/shared/bridge.js": "export { Chat } from '../chat/chat.js';\n"},
             "web/shared/bridge.js:1: imports web/chat/chat.js: folder shared (rank 0) may not "
             "import folder chat (rank 2)"),
            ("a page's script",
             {"web/overlay/stop.html": '<script type="module" src="../code/side.js"></script>\n'},
             "web/overlay/stop.html:1: imports web/code/side.js: folder overlay (rank 1) may not "
             "import folder code (rank 3)"),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                self.assertEqual(run_check(changes), [f"{expected}; {ORDER}"])

    def test_import_of_a_missing_file_fails(self):
        # A file moved to another folder without its importers following.
        self.assertEqual(run_check({"web/code/side.js": "import { Chat } from './chat.js';\n"}),
                         ["web/code/side.js:1: imports web/code/chat.js, which does not exist"])

    def test_folder_without_a_rank_fails(self):
        problems = run_check({"web/gadgets/gadget.js": "import '../shared/bridge.js';\n"})
        self.assertEqual(problems, ["web/gadgets: page folder has no rank; give it one in RANKS of "
                                    "tests/layering/check_web_layers.py"])


if __name__ == "__main__":
    unittest.main()
