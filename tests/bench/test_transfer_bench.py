#!/usr/bin/python3
"""One small case of the transfer benchmark: it runs, checks the bytes it
moved and reports every case in its lines and in its JSON file."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("KX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))

MEMBERS = {"op", "bytes", "workers", "chunk_sectors", "mb_s", "dd_mb_s", "dd_chunk_mb_s", "qemu_mb_s", "ratio_dd",
           "ratio_dd_chunk", "ratio_qemu", "peak_rss_mib"}


class SmallBenchmark(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="kx_bench_")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_every_case_is_measured_and_reported(self):
        work = os.path.join(self.base, "work")
        out = os.path.join(self.base, "transfer.json")
        proc = subprocess.run(
            [sys.executable, os.path.join(SOURCE_DIR, "bench", "transfer_bench.py"), "--build", BUILD_DIR,
             "--source", SOURCE_DIR, "--work", work, "--out", out, "--sizes", "4M", "--workers", "1,2",
             "--chunks", "64,2048", "--runs", "2"],
            capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with open(out) as f:
            results = json.load(f)
        cases = [(r["op"], r["workers"], r["chunk_sectors"]) for r in results]
        self.assertEqual(cases, [(op, w, c) for op in ("dump", "upload") for w in (1, 2) for c in (64, 2048)])
        for r in results:
            self.assertEqual(set(r), MEMBERS)
            self.assertEqual(r["bytes"], 4 << 20)
            for key in ("mb_s", "dd_mb_s", "dd_chunk_mb_s", "qemu_mb_s", "peak_rss_mib"):
                self.assertGreater(r[key], 0, key)
            # The speeds are rounded to 0.1 MB/s and the ratios come from the
            # unrounded ones: allow what the rounding can move a quotient by.
            for ratio, base in (("ratio_dd", "dd_mb_s"), ("ratio_dd_chunk", "dd_chunk_mb_s"),
                                ("ratio_qemu", "qemu_mb_s")):
                quotient = r["mb_s"] / r[base]
                slack = quotient * (0.05 / r["mb_s"] + 0.05 / r[base]) * 1.01 + 0.001
                self.assertAlmostEqual(r[ratio], quotient, delta=slack, msg=ratio)
            if r["chunk_sectors"] == 2048:  # 1 MiB: the same dd run is both baselines
                self.assertEqual(r["dd_chunk_mb_s"], r["dd_mb_s"])
        lines = [l for l in proc.stdout.splitlines() if l.startswith(("dump ", "upload "))]
        self.assertEqual(len(lines), len(results), proc.stdout)
        self.assertIn("written: " + out, proc.stdout)
        for when in ("before", "after"):
            self.assertRegex(proc.stdout, f"(?m)^# free page reporting {when}: .")
        self.assertFalse(os.path.exists(work), "the work files are removed")


if __name__ == "__main__":
    unittest.main()
