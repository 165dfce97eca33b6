"""The command-control check on small inputs: what it must report and what it lets through."""
import unittest

from check_command_controls import inventory_names, problems, quoted

INVENTORY = '''
constexpr std::array<CommandSpec, 3> k_commands{{
    {"attach_files", async, "docs", k_attach_files_args},
    {"plugin:updater|check", async, "app", k_plugin_updater_check_args},
    {"usage_summary", async, "usage", k_usage_summary_args},
}};
'''


class CommandControls(unittest.TestCase):
    def test_reads_every_row_of_the_table(self):
        self.assertEqual(inventory_names(INVENTORY), ["attach_files", "plugin:updater|check", "usage_summary"])

    def test_a_name_counts_only_when_quoted_whole(self):
        for text, found in [("invoke('attach_files', {})", True), ('invoke("attach_files")', True),
                            ("`attach_files`", True), ("attach_files_more", False), ("'attach_files_x'", False),
                            ("// attach_files", False)]:
            with self.subTest(text=text):
                self.assertEqual(quoted("attach_files", text), found)

    def test_reports_missing_stale_and_unknown_allowances(self):
        names = inventory_names(INVENTORY)
        page = "invoke('attach_files'); invoke('plugin:updater|check');"
        self.assertEqual(problems(names, page, {}), ["usage_summary: no page script or page calls it"])
        self.assertEqual(problems(names, page, {"usage_summary": "called by tests only"}), [])
        self.assertEqual(problems(names, page, {"attach_files": "called by the host", "gone": "x"}),
                         ["attach_files: the page calls it now; take it off the allow-list",
                          "usage_summary: no page script or page calls it",
                          "gone: on the allow-list but not in the inventory"])

    def test_a_reason_that_waits_for_work_fails_once_the_work_is_done(self):
        names = inventory_names(INVENTORY)
        page = "invoke('attach_files'); invoke('plugin:updater|check');"
        allowed = {"usage_summary": ("no frame of the page's own", r"el\('iframe'")}
        self.assertEqual(problems(names, page, allowed), [])
        self.assertEqual(problems(names, page + " el('iframe', {});", allowed),
                         ["usage_summary: its reason no longer holds (no frame of the page's own); give it its control"])


if __name__ == "__main__":
    unittest.main()
