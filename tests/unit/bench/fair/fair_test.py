#!/usr/bin/env python3
"""The fair benchmark's own logic: the summary's ratios, taken within each repetition, and its goals
(rates at least passthrough_hp's, the single calls' times within 1.2 times its); the bench's mount
check and bounded waits; and its teardown, which stops what it started and removes its folder however
the block ends."""
import pathlib
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[4] / "bench/fair"))
import fairlib  # noqa: E402
import summary  # noqa: E402

META = dict(cpus=2, load_start="1.00 1.00 1.00", load_end="2.00 2.00 2.00", reps=3, secs=0.5, big=20000,
            first_rounds=2, quiet=1.0, forks=100, cold_calls=5, grow_small=100, grow_big=100000,
            loads=[(1, "1.00 1.00 1.00", "1.50 1.20 1.00")], peaks={"php": 7000, "drv": 12000})


def goal_row(text, workload):
    rows = [line for line in text.splitlines() if line.startswith(f"| {workload}:")]
    assert len(rows) == 1, rows
    return rows[0]


class Summary(unittest.TestCase):
    def test_ratios_pair_figures_of_the_same_repetition(self):
        # drv lacks repetition 2 and the rows come in no order: only repetitions 1 and 3 pair.
        rows = [(3, "rand4", "drv", 300.0), (1, "rand4", "php", 100.0), (2, "rand4", "php", 1.0),
                (1, "rand4", "drv", 200.0), (3, "rand4", "php", 100.0)]
        self.assertEqual(summary.Figures(rows).ratios("rand4", "drv", "php"), [2.0, 3.0])

    def test_a_failed_figure_makes_no_ratio(self):
        rows = [(1, "statall", "php", 0.0), (1, "statall", "drv", 5.0)]
        self.assertEqual(summary.Figures(rows).ratios("statall", "drv", "php"), [])
        self.assertIn("| statall | - | failed |", summary.render(rows, META))

    def test_goals(self):
        # (workload, php's figures, drv's figures, the shown median, met): rates must reach php's;
        # the single calls are rates (calls per second) whose times must stay within 1.2 of php's.
        cases = [
            ("meta1", [100, 100, 100], [100, 120, 90], "1.00 (0.90-1.20)", True),
            ("meta1", [100, 100, 100], [99, 98, 150], "0.99 (0.98-1.50)", False),
            ("firstcall", [1000, 1000, 1000], [1000 / 1.2, 1000 / 1.2, 1000 / 1.2], "1.20 (1.20-1.20)", True),
            ("firstcall", [1000, 1000, 1000], [500, 400, 2000], "2.00 (0.50-2.50)", False),
            ("stat100", [1000, 1000, 1000], [2000, 1500, 900], "0.67 (0.50-1.11)", True),
        ]
        for w, php, drv, shown, met in cases:
            with self.subTest(workload=w, drv=drv):
                rows = [(r + 1, w, "php", v) for r, v in enumerate(php)]
                rows += [(r + 1, w, "drv", v) for r, v in enumerate(drv)]
                row = goal_row(summary.render(rows, META), w)
                self.assertIn(shown, row)
                self.assertTrue(row.endswith("| met |") if met else row.endswith("| not met |"), row)

    def test_a_repetition_the_drive_failed_fails_its_goal(self):
        # Faster than php in the two repetitions that ran, but one failed: not met, and said why.
        rows = [(r, "tree_cp", "php", 1.0) for r in (1, 2, 3)]
        rows += [(1, "tree_cp", "drv", 2.0), (2, "tree_cp", "drv", 0.0), (3, "tree_cp", "drv", 2.0)]
        meta = dict(META, failures=[(2, "tree_cp", "drv", "cp -r failed with status 1: cp: skipping file 'a'\n"
                                                            "cp: skipping file 'b'")])
        text = summary.render(rows, meta)
        row = goal_row(text, "tree_cp")
        self.assertIn("2.00 (2.00-2.00), failed in 1 of 3 repetitions", row)
        self.assertTrue(row.endswith("| not met |"), row)
        self.assertIn("- tree_cp on drv, repetition 2: cp -r failed with status 1: cp: skipping file 'a'"
                      " (1 more lines like it)", text)

    def test_single_calls_are_shown_as_microseconds(self):
        rows = [(1, "firstcall", "php", 2000.0), (1, "firstcall", "drv", 250.0)]
        self.assertIn("| firstcall | - | 500 | - | - | 4,000 | - |", summary.render(rows, META))

    def test_threads_and_processes_side_by_side(self):
        rows = []
        for r in (1, 2, 3):
            rows += [(r, "rand16", "php", 100.0), (r, "rand16p", "php", 200.0),
                     (r, "rand16", "drv", 150.0), (r, "rand16p", "drv", 150.0)]
        lines = [line for line in summary.render(rows, META).splitlines() if line.startswith("| 16 |")]
        self.assertEqual(lines, ["| 16 | 100 | 200 | 150 | 150 | 2.00 (2.00-2.00) | 1.00 (1.00-1.00) |"
                                 " 1.50 (1.50-1.50) | 0.75 (0.75-0.75) |"])

    def test_the_load_of_each_repetition_is_shown(self):
        text = summary.render([(1, "meta1", "php", 1.0)], META)
        self.assertIn("1.00 1.00 1.00 at the start, 2.00 2.00 2.00 at the end", text)
        self.assertIn("| 1 | 1.00 1.00 1.00 | 1.50 1.20 1.00 |", text)

    def test_a_saved_run_renders_the_same_again(self):
        rows = [(1, "meta1", "php", 10.0), (1, "meta1", "drv", 12.5), (2, "meta1", "php", 11.0)]
        with tempfile.TemporaryDirectory() as d:
            out = pathlib.Path(d) / "run.md"
            summary.save(rows, META, out)
            again_rows, again_meta = summary.load(out.with_suffix(".csv"))
        self.assertEqual(summary.render(again_rows, again_meta), summary.render(rows, META))


class Waits(unittest.TestCase):
    def test_the_mount_table_names_root_and_not_a_plain_folder(self):
        self.assertTrue(fairlib.mounted("/"))
        with tempfile.TemporaryDirectory() as d:
            self.assertFalse(fairlib.mounted(d))

    def test_a_path_is_compared_as_the_mount_table_escapes_it(self):
        self.assertEqual(fairlib._escape("/var/a b\\c\td"), "/var/a\\040b\\134c\\011d")

    def test_a_wait_ends_when_its_condition_holds(self):
        seen = []
        fairlib.wait_for("three looks", lambda: seen.append(1) or len(seen) >= 3, 60)
        self.assertEqual(len(seen), 3)

    def test_a_wait_ends_at_once_when_its_process_is_gone(self):
        start = time.monotonic()
        with self.assertRaisesRegex(fairlib.BenchError, "the process ended first"):
            fairlib.wait_for("never", lambda: False, 60, alive=lambda: False)
        self.assertLess(time.monotonic() - start, 30)

    def test_a_wait_past_its_bound_fails_saying_so(self):
        with self.assertRaisesRegex(fairlib.BenchError, "not within 0 s"):
            fairlib.wait_for("never", lambda: False, 0.05)


class Teardown(unittest.TestCase):
    class FakeBuild:
        pass

    def test_what_was_started_is_stopped_and_the_folder_removed(self):
        for fails in (False, True):
            with self.subTest(the_block_fails=fails):
                try:
                    with fairlib.Bench(self.FakeBuild()) as bench:
                        work = bench.work
                        svc = bench.service(["sleep", "600"], work / "sleep.log", notify=False)
                        self.assertTrue(svc.running())
                        if fails:
                            raise fairlib.BenchError("a step failed")
                except fairlib.BenchError:
                    self.assertTrue(fails)
                self.assertFalse(svc.running())
                self.assertEqual(svc.returncode, -15)
                self.assertFalse(work.exists())

    def test_a_program_that_ends_at_start_fails_with_its_log(self):
        with fairlib.Bench(self.FakeBuild()) as bench:
            with self.assertRaisesRegex(fairlib.BenchError, "ended at start .*status 3.*no such drive"):
                bench.service(["sh", "-c", "echo no such drive; exit 3"], bench.work / "x.log")


if __name__ == "__main__":
    unittest.main()
