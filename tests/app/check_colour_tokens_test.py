"""The colour check on single lines: what it must find and what it must let through."""
import unittest

from check_colour_tokens import findings

FOUND = [
    "a { color: #fff; }",
    "a { background: #3b6fd8aa; }",
    "a { box-shadow: 0 1px 2px rgba(0, 0, 0, 0.2); }",
    "a { color: hsl(210 50% 40%); }",
    "a { border: 1px solid black; }",
    "a { background-color: White; }",
    "a { color: CanvasText; }",
    "a { outline: 2px solid oklch(0.6 0.1 250); }",
]
LET_THROUGH = [
    "a { color: var(--text); }",
    "a { border: 1px solid transparent; }",
    "a { background: color-mix(in srgb, var(--accent) 14%, transparent); }",
    "a { color: currentColor; }",
    "#grey-box { display: block; }",
    ".green-line { margin: 0; }",
    "a { font-family: var(--font-mono); }",
    "/* a comment that says #fff and black */",
]


class ColourCheck(unittest.TestCase):
    def test_finds_written_out_colours(self):
        for line in FOUND:
            with self.subTest(line=line):
                self.assertEqual(len(findings(line)), 1)

    def test_lets_tokens_and_names_through(self):
        for line in LET_THROUGH:
            with self.subTest(line=line):
                self.assertEqual(findings(line), [])


if __name__ == "__main__":
    unittest.main()
