"""The page's module join (src/shell/join_page.py) on small planted pages: the joined page runs
its modules in the browser's order and shares one copy of each with whatever imports them by
path, keeps another page's modules apart, and refuses what it cannot join. Where node is
installed, the planted page runs joined and unjoined and must log the same."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "src", "shell"))
import join_page  # noqa: E402

INDEX = ('<html><head>\n  <script type="module" src="shared/bridge.js"></script>\n'
         '  <script type="module" src="app.js"></script>\n</head></html>\n')

PLANTED = {
    "index.html": INDEX,
    "overlay.html": '<script type="module" src="overlay/overlay.js"></script>\n',
    "overlay/overlay.js": "import { say } from '../shared/bridge.js';\nsay('overlay');\n",
    "shared/bridge.js": "export function say(t) { globalThis.log.push(t); }\nsay('bridge');\n",
    "shared/dom.js": "import { say } from './bridge.js';\nsay('dom');\nexport const el = (t) => `<${t}>`;\n",
    "chat/list.js": ("import {\n  el,\n} from '../shared/dom.js';\nimport { say } from '../shared/bridge.js';\n"
                     "say('list');\nexport class List { draw() { return el('ul'); } }\n"
                     "export function later() { return import('./lazy.js'); }\n"),
    "chat/lazy.js": "import { counter } from './state.js';\nexport const seen = counter;\n",
    "chat/state.js": "import { say } from '../shared/bridge.js';\nsay('state');\nexport const counter = { n: 0 };\n",
    "app.js": ("import { say } from './shared/bridge.js';\nimport { List as L } from './chat/list.js';\n"
               "import { counter } from './chat/state.js';\nsay('app ' + new L().draw());\ncounter.n += 1;\n"
               "export { counter as shared };\n"),
}

# Runs the page's module scripts in order, then imports modules by path as the tests do.
DRIVER = """
globalThis.log = [];
const root = process.argv[2] + '/';
for (const s of %s) await import(root + s);
const state = await import(root + 'chat/state.js');
const list = await import(root + 'chat/list.js');
const lazy = await list.later();
const app = await import(root + 'app.js');
log.push('same ' + (state.counter === lazy.seen && app.shared === state.counter) + ' ' + state.counter.n);
console.log(JSON.stringify(log));
"""


def plant(files):
    root = pathlib.Path(tempfile.mkdtemp())
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text, encoding="utf-8")
    return root


class JoinPage(unittest.TestCase):
    def setUp(self):
        self.web = plant(PLANTED)
        self.addCleanup(shutil.rmtree, self.web)

    def test_the_served_page_loads_the_join_and_keeps_other_pages_modules_apart(self):
        out = join_page.join(self.web)
        self.assertIn('<script type="module" src="shared/bridge.js"></script>', out["index.html"])
        self.assertIn('<script type="module" src="page.js"></script>', out["index.html"])
        self.assertNotIn('src="app.js"', out["index.html"])
        self.assertNotIn("shared/bridge.js", out)  # the overlay's module stays the file it is
        self.assertIn("import * as __joinedApart0 from './shared/bridge.js';", out["page.js"])
        # The lazily imported module is not joined; its import is pointed from the page's root.
        self.assertNotIn("chat/lazy.js", out)
        self.assertIn("import('./chat/lazy.js')", out["page.js"])
        order = [line[len("// ---- "):] for line in out["page.js"].splitlines() if line.startswith("// ---- ")]
        self.assertEqual(order, ["shared/dom.js", "chat/list.js", "chat/state.js", "app.js"])
        self.assertIn("from '../page.js'", out["chat/state.js"])
        self.assertIn("from './page.js'", out["app.js"])

    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_joined_and_unjoined_pages_run_alike_and_share_one_copy(self):
        joined = plant(PLANTED)
        self.addCleanup(shutil.rmtree, joined)
        for rel, text in join_page.join(self.web).items():
            (joined / rel).write_text(text, encoding="utf-8")
        runs = []
        for root, scripts in ((self.web, '["shared/bridge.js", "app.js"]'), (joined, '["shared/bridge.js", "page.js"]')):
            (root / "package.json").write_text('{"type": "module"}', encoding="utf-8")
            driver = root / "driver.mjs"
            driver.write_text(DRIVER % scripts, encoding="utf-8")
            done = subprocess.run(["node", str(driver), str(root)], capture_output=True, text=True, timeout=20)
            self.assertEqual(done.returncode, 0, done.stderr)
            runs.append(done.stdout)
        self.assertEqual(runs[0], runs[1])
        self.assertIn('"same true 1"', runs[1])

    def test_what_cannot_be_joined_stops_the_join_naming_the_file(self):
        cases = [
            ({"chat/state.js": "export default 1;\n"}, "chat/state.js: export default"),
            ({"chat/state.js": "export let counter = 0;\n"}, "chat/state.js: export default, let"),
            ({"chat/state.js": "import * as all from './list.js';\nexport const counter = 1;\n"}, "import *"),
            ({"chat/state.js": "import { shared } from '../app.js';\nexport const counter = 1;\n"}, "import cycle"),
            ({"app.js": "import { nothing } from './chat/state.js';\n"}, "app.js: imports nothing from chat/state.js"),
            ({"app.js": "import { x } from './chat/gone.js';\n"}, "chat/gone.js, which is not there"),
            ({"app.js": "const u = import.meta.url;\n"}, "app.js: import.meta"),
            ({"app.js": "if (1) {\n  import('./chat/state.js');\n}\nfunction f() {\n  export const a = 1;\n}\n"},
             "does not start its line"),
        ]
        for change, message in cases:
            with self.subTest(message=message):
                web = plant({**PLANTED, **change})
                self.addCleanup(shutil.rmtree, web)
                with self.assertRaises(join_page.JoinError) as caught:
                    join_page.join(web)
                self.assertIn(message, str(caught.exception))


    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_the_page_itself_joins_into_a_module_that_parses(self):
        web = pathlib.Path(__file__).resolve().parents[2] / "web"
        out = join_page.join(web)
        self.assertIn("chat/sessions.js", out)  # the modules the page's tests import by path
        checked = plant({"page.mjs": out["page.js"]})
        self.addCleanup(shutil.rmtree, checked)
        done = subprocess.run(["node", "--check", str(checked / "page.mjs")], capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
