#!/usr/bin/env python3
"""The disk transfer benchmark.

Measures the dump (disk -> local image) and the upload (image -> disk) of
kx_bench_transfer through the stand-in disk library, against `dd bs=1M`,
`dd` with the chunk's own block size and `qemu-img convert -f raw -O raw`
doing the same copy of the same flat file on the same file system, in the
same run. Every round runs each baseline and each case once, in an order of
its own, so that a busy moment of the machine touches all of them alike; the
figures are the medians of the rounds.

The stand-in runs with its setting quiet=1: no journal, and no fault
switches or concurrency checks on Read and Write, which a real library
would not have either. Our time is that of the dump or upload call; the
baselines' is their whole run (their start costs about a millisecond).

Prints one line per case and writes the same as JSON (--out), and the
machine's free page reporting counters before and after the run (a virtual
machine that hands free memory back to its hypervisor makes the first write
into a reported block slow). Exits 1 when a run fails or a dumped image
differs from its disk; performance goals missed are reported, not failed.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
GIB = 1 << 30
SECTOR = 512
PAGE_REPORTING = "/sys/module/page_reporting/parameters"


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": GIB}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1:].upper()]
    return int(text)


def human(size):
    return f"{size // GIB} GiB" if size % GIB == 0 else f"{size // MIB} MiB"


def block(size):
    """A block size as dd's operand: 1M, 32K or bytes."""
    for unit, name in ((MIB, "M"), (1 << 10, "K")):
        if size % unit == 0:
            return f"{size // unit}{name}"
    return str(size)


def spawn(argv, env=None):
    """Runs argv; returns (wall seconds, peak RSS in MiB, standard output).
    A failure ends the benchmark."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.stdout.read(), proc.stderr.read()  # a few bytes at most
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.stderr.write(f"{' '.join(argv)} failed: {err.decode(errors='replace')}\n")
        raise SystemExit(1)
    return seconds, usage.ru_maxrss / 1024.0, out.decode()


class Runner:
    def __init__(self, args):
        self.args = args
        self.bench = os.path.join(args.build, "bench", "kx_bench_transfer")
        self.work = os.path.abspath(args.work)
        self.root = os.path.join(self.work, "root")
        self.datastores = os.path.join(self.work, "datastores")
        self.disk = os.path.join(self.datastores, "datastore1", "bench.vmdk")
        self.disk_name = "[datastore1] bench.vmdk"
        self.image = os.path.join(self.work, "upload.img")
        self.out = os.path.join(self.work, "out.img")

    def setup(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.dirname(self.disk))
        sim_info = os.path.join(self.work, "sim-info.json")
        with open(sim_info, "w") as f:
            json.dump({"host": "vc.bench", "port": 443, "thumbprint": "AB:CD:EF", "ca_file": "/nonexistent",
                       "datastores_dir": self.datastores, "users": {"bench": "bench"}}, f)
        env = dict(os.environ, KX_BUILD_DIR=os.path.abspath(self.args.build))
        subprocess.run(["bash", os.path.join(self.args.source, "scripts", "make-test-root.sh"), self.root, sim_info],
                       env=env, check=True)
        with open(os.path.join(self.root, "lib", "vmware-lib", "standin.conf"), "a") as f:
            f.write("quiet=1\n")

    def fill(self, path, size, seed):
        subprocess.run([self.bench, "fill", path, str(size), str(seed)], check=True)

    def ours(self, op, workers, chunk):
        """Seconds of the transfer call and peak RSS in MiB of the process."""
        argv = [self.bench, op, self.disk_name, self.out if op == "dump" else self.image, str(chunk), str(workers)]
        _, peak, out = spawn(argv, dict(os.environ, KORVAX_ROOT=self.root))
        return float(out.strip().split("=", 1)[1]), peak

    def baseline(self, tool, op, size):
        """Seconds of one copy by dd with blocks of `size` bytes, or by
        qemu-img (size 0)."""
        src, dst = (self.disk, self.out) if op == "dump" else (self.image, self.disk)
        if tool == "dd":
            argv = ["dd", f"if={src}", f"of={dst}", f"bs={block(size)}", "status=none"]
            if op == "upload":
                argv.append("conv=notrunc")  # into the existing disk, as the upload writes
        else:
            argv = ["qemu-img", "convert", "-f", "raw", "-O", "raw", src, dst]
            if op == "upload":
                argv.insert(2, "-n")  # the disk exists: write into it
        return spawn(argv)[0]

    def clear_out(self):
        if os.path.exists(self.out):
            os.unlink(self.out)

    def same_files(self, a, b):
        return subprocess.run(["cmp", "-s", a, b]).returncode == 0

    def measure_size(self, size):
        self.fill(self.disk, size, 1)
        self.fill(self.image, size, 2)
        cases = [(op, w, c) for op in ("dump", "upload") for w in self.args.workers for c in self.args.chunks]
        times = {case: [] for case in cases}
        rss = {case: 0.0 for case in cases}
        # dd with 1 MiB blocks and with the block size of every chunk, and
        # qemu-img: (tool, op, block bytes) -> seconds.
        blocks = sorted({MIB} | {c * SECTOR for c in self.args.chunks})
        tools = [("dd", b) for b in blocks] + [("qemu", 0)]
        base = {(tool, op, b): [] for tool, b in tools for op in ("dump", "upload")}
        rng = random.Random(self.args.seed)
        for round_ in range(self.args.runs):
            # Each round runs every baseline and case once, in an order of its
            # own, so that none of them always comes first after the other
            # operation (when the kernel frees and writes back its memory).
            for op in rng.sample(("dump", "upload"), 2):
                runs = [(tool, op, b) for tool, b in tools] + [c for c in cases if c[0] == op]
                for run in rng.sample(runs, len(runs)):
                    self.clear_out()
                    if run[0] in ("dd", "qemu"):
                        base[run].append(self.baseline(*run))
                        continue
                    seconds, peak = self.ours(*run)
                    times[run].append(seconds)
                    rss[run] = max(rss[run], peak)
                    if round_ == 0 and op == "dump" and not self.same_files(self.disk, self.out):
                        sys.stderr.write(f"dump w={run[1]} chunk={run[2]}: the image differs from the disk\n")
                        raise SystemExit(1)
                if round_ == 0 and op == "upload" and not self.same_files(self.disk, self.image):
                    sys.stderr.write("upload: the disk differs from the image\n")
                    raise SystemExit(1)
            self.clear_out()
        results = []
        mb = size / 1e6
        for op, workers, chunk in cases:
            mb_s = mb / statistics.median(times[(op, workers, chunk)])
            dd = mb / statistics.median(base[("dd", op, MIB)])
            dd_chunk = mb / statistics.median(base[("dd", op, chunk * SECTOR)])
            qemu = mb / statistics.median(base[("qemu", op, 0)])
            results.append({"op": op, "bytes": size, "workers": workers, "chunk_sectors": chunk,
                            "mb_s": round(mb_s, 1), "dd_mb_s": round(dd, 1), "dd_chunk_mb_s": round(dd_chunk, 1),
                            "qemu_mb_s": round(qemu, 1), "ratio_dd": round(mb_s / dd, 3),
                            "ratio_dd_chunk": round(mb_s / dd_chunk, 3), "ratio_qemu": round(mb_s / qemu, 3),
                            "peak_rss_mib": round(rss[(op, workers, chunk)], 1)})
        return results


def goals(results):
    """The performance goals that the figures miss, as lines of text."""
    missed = []
    one = {(r["op"], r["bytes"], r["chunk_sectors"]): r["mb_s"] for r in results if r["workers"] == 1}
    for r in results:
        name = f'{r["op"]} {human(r["bytes"])} w={r["workers"]} chunk={r["chunk_sectors"]}'
        if r["ratio_dd_chunk"] < 0.95:
            missed.append(f"{name}: {r['ratio_dd_chunk']:.2f} x dd with the chunk's block size (goal 0.95)")
        if r["chunk_sectors"] * SECTOR == MIB:
            if r["ratio_dd"] < 0.95:
                missed.append(f"{name}: {r['ratio_dd']:.2f} x dd (goal 0.95)")
            if r["ratio_qemu"] < 1.0:
                missed.append(f"{name}: {r['ratio_qemu']:.2f} x qemu-img (goal 1.00)")
        single = one.get((r["op"], r["bytes"], r["chunk_sectors"]))
        if single and r["mb_s"] < 0.95 * single:
            missed.append(f"{name}: {r['mb_s'] / single:.2f} x one worker (goal 0.95)")
        limit = r["workers"] * r["chunk_sectors"] * SECTOR / MIB + 64
        if r["peak_rss_mib"] > limit:
            missed.append(f"{name}: peak RSS {r['peak_rss_mib']} MiB (goal {limit:.0f} MiB)")
    return missed


def page_reporting():
    """The free page reporting settings and counters that this machine
    shows: the page_reporting module's parameters and the lines of
    /proc/vmstat about reported pages, name -> text."""
    values = {}
    if os.path.isdir(PAGE_REPORTING):
        for name in sorted(os.listdir(PAGE_REPORTING)):
            try:
                with open(os.path.join(PAGE_REPORTING, name)) as f:
                    values[name] = f.read().strip()
            except OSError:
                pass
    try:
        with open("/proc/vmstat") as f:
            values.update(line.split()[:2] for line in f if "report" in line)
    except OSError:
        pass
    return values


def show_page_reporting(values, before=None):
    """name=value pairs; with `before`, the change of every counter that moved."""
    if not values:
        return "none shown on this machine"
    shown = []
    for name, value in values.items():
        old = (before or {}).get(name, value)
        moved = value != old and value.isdigit() and old.isdigit()
        shown.append(f"{name}={value}" + (f" ({int(value) - int(old):+d})" if moved else ""))
    return " ".join(shown)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True, help="the build directory (with bench/kx_bench_transfer)")
    p.add_argument("--source", default=os.path.dirname(here), help="the source tree")
    p.add_argument("--work", help="directory for the disk and images (default BUILD/bench/work)")
    p.add_argument("--out", help="JSON output (default BUILD/bench/transfer.json)")
    p.add_argument("--sizes", default="1G,4G")
    p.add_argument("--workers", default="1,2,4,8")
    p.add_argument("--chunks", default="2048,16384,65536")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seed", type=int, default=1, help="of the order of the runs in each round")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = args.work or os.path.join(args.build, "bench", "work")
    args.out = args.out or os.path.join(args.build, "bench", "transfer.json")
    args.workers = [int(w) for w in args.workers.split(",")]
    args.chunks = [int(c) for c in args.chunks.split(",")]
    sizes = [parse_size(s) for s in args.sizes.split(",")]

    runner = Runner(args)
    runner.setup()
    results = []
    reporting = page_reporting()
    print(f"# free page reporting before: {show_page_reporting(reporting)}")
    print("# x dd: ratio to dd bs=1M; x ddc: to dd with the chunk's block size; x qemu: to qemu-img convert")
    print(f"{'op':<7}{'size':>8}{'workers':>8}{'chunk':>7}{'MB/s':>9}{'x dd':>7}{'x ddc':>7}{'x qemu':>8}"
          f"{'RSS MiB':>9}")
    try:
        for size in sizes:
            for r in runner.measure_size(size):
                results.append(r)
                print(f'{r["op"]:<7}{human(r["bytes"]):>8}{r["workers"]:>8}{r["chunk_sectors"]:>7}'
                      f'{r["mb_s"]:>9.1f}{r["ratio_dd"]:>7.2f}{r["ratio_dd_chunk"]:>7.2f}{r["ratio_qemu"]:>8.2f}'
                      f'{r["peak_rss_mib"]:>9.1f}', flush=True)
            for op in ("dump", "upload"):
                rows = [r for r in results if r["bytes"] == size and r["op"] == op]
                if not rows:
                    continue
                dd = {MIB: rows[0]["dd_mb_s"]}
                dd.update((r["chunk_sectors"] * SECTOR, r["dd_chunk_mb_s"]) for r in rows)
                print(f'# {op} {human(size)}: dd ' + ", ".join(f"bs={block(b)} {dd[b]:.1f}" for b in sorted(dd)) +
                      f' MB/s, qemu-img {rows[0]["qemu_mb_s"]:.1f} MB/s')
    finally:
        shutil.rmtree(args.work, ignore_errors=True)
        print(f"# free page reporting after: {show_page_reporting(page_reporting(), reporting)}")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    missed = goals(results)
    print("goals: all met" if not missed else "goals missed:\n  " + "\n  ".join(missed))
    print(f"written: {args.out}")


if __name__ == "__main__":
    main()
