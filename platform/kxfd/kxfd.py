#!/usr/bin/python3
"""Stand-in for the archiving program kxfd, installed as <root>/bin/kxfd.

It accepts the command lines that the module framework composes (backup,
extract, list, verify, append), checks them, and does the work for real:
archives are plain tar files, kept under <root>/var/standin/media/<archive
name> in server mode or at the "-n" path in autonomous mode; the meta file
written at "-m" is JSON that names the archive and its files, with a digest
of every block of each file (blocks of the "-b" size).

Every archive holds its files whole, so that it extracts alone. "Transferred:"
reports what a server that keeps the blocks of the reference backup is sent:
every byte for a full backup; with a reference meta file ("-S", an
incremental or differential backup) only the blocks that differ from the
block at the same place of the reference's file of the same name.

Every run appends one JSON line to <root>/var/standin/kxfd.journal with its
arguments, working directory and file-creation mask. Fault switches, one
"name=value" a line in <root>/var/standin/kxfd.conf; "name.MODE=value" applies
to one mode only (backup, extract, list, verify, append):

  exit=N     end with status N; 100 after doing the work, any other
             non-zero status before it
  signal=N   kill itself with signal N after printing its process id
  delay=S    sleep S seconds (may be fractional) after printing its
             process id

Unknown options, a missing required option and any failure end with status 1.
"""

import hashlib
import json
import os
import stat
import subprocess
import sys
import tarfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN_DIR = os.path.join(ROOT, "var", "standin")
MEDIA_DIR = os.path.join(STANDIN_DIR, "media")
CONF_FILE = os.path.join(STANDIN_DIR, "kxfd.conf")
JOURNAL_FILE = os.path.join(STANDIN_DIR, "kxfd.journal")
META_FORMAT = "kxfd-standin-meta"
LIST_HEADER = "KXFD file list:"
FLAG_NAMES = ("worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup")
COMPRESSION = ("None", "fast", "optimal", "best")
BLOCK = 1 << 20

# Options and whether they take a value.
OPTIONS = {
    "-a": True, "-2": False, "-5": False, "-b": True, "-c": True, "-p": True, "-e": True, "-x": True,
    "--numeric-owner": False, "-S": True, "-z": True, "--memory-threshold": True, "-n": True, "-m": True,
    "-M": True, "-N": True, "-T": True, "-s": True, "-g": True, "--passin": True, "--sign": True, "-X": True,
    "-C": True, "-k": True, "-r": True, "-R": True, "-d": True, "-E": False, "-f": True,
    "--set-to-numeric": False, "-l": True, "-v": True, "--verify": False, "--public-key": True, "-u": True,
    "-U": True, "--add": True,
}
HASH = {"-a", "-2", "-5", "-b"}
MODES = {
    "backup": HASH | {"-c", "-p", "-e", "-x", "--numeric-owner", "-S", "-z", "--memory-threshold", "-n", "-m",
                      "-M", "-N", "-T", "-s", "-g", "--passin", "--sign", "-X", "-C", "-k"},
    "extract": HASH | {"-r", "-R", "-M", "-T", "-s", "-m", "-d", "-C", "-k", "-E", "-p", "-f",
                       "--set-to-numeric", "-e"},
    "list": {"-l", "-v"},
    "verify": {"-n", "-g", "--verify", "--public-key"},
    "append": HASH | {"-u", "-U", "--add", "-M", "-T", "-s", "-m", "-g", "--passin", "--sign", "-p", "-C", "-k",
                      "-z", "--memory-threshold"},
}


class Failure(Exception):
    """Ends the run with status 1 and the message."""


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def umask_text():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return line.split()[1]
    except OSError:
        pass
    mask = os.umask(0)
    os.umask(mask)
    return "%04o" % mask


def journal(mode):
    os.makedirs(STANDIN_DIR, exist_ok=True)
    entry = {"argv": sys.argv[1:], "cwd": os.getcwd(), "umask": umask_text(), "pid": os.getpid(), "mode": mode}
    fd = os.open(JOURNAL_FILE, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)


def read_switches(mode):
    switches = {}
    try:
        with open(CONF_FILE) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return switches
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        name, value = (x.strip() for x in line.split("=", 1))
        base, _, only = name.partition(".")
        if not only:
            switches.setdefault(base, value)
        elif only == mode:
            switches[base] = value  # a mode's own switch wins
    return switches


# ------------------------------------------------------------------ command line

def parse(argv):
    opts = {}
    i = 0
    while i < len(argv):
        name = argv[i]
        if name not in OPTIONS:
            raise Failure("unknown option: " + name)
        if name in opts:
            raise Failure("option given twice: " + name)
        if OPTIONS[name]:
            if i + 1 >= len(argv):
                raise Failure("option needs a value: " + name)
            opts[name] = argv[i + 1]
            i += 2
        else:
            opts[name] = True
            i += 1
    return opts


def mode_of(opts):
    for option, mode in (("-l", "list"), ("--verify", "verify"), ("--add", "append"), ("-d", "extract"),
                         ("-c", "backup")):
        if option in opts:
            return mode
    raise Failure("no operation given")


def require(opts, *names):
    for name in names:
        if name not in opts:
            raise Failure("missing option: " + name)


def forbid(opts, *names):
    for name in names:
        if name in opts:
            raise Failure("option not allowed here: " + name)


def integer(opts, name, minimum):
    try:
        value = int(opts[name])
    except ValueError:
        raise Failure("not a number: %s %s" % (name, opts[name])) from None
    if value < minimum:
        raise Failure("out of range: %s %s" % (name, opts[name]))
    return value


def check_common(opts, mode):
    for name in opts:
        if name not in MODES[mode]:
            raise Failure("option %s is not accepted by %s" % (name, mode))
    if mode in ("list", "verify"):
        return
    require(opts, "-a", "-b")
    if not opts["-a"]:
        raise Failure("empty hash algorithm")
    if ("-2" in opts) == ("-5" in opts):
        raise Failure("exactly one of -2 and -5 must be given")
    integer(opts, "-b", 1)
    if "-p" in opts:
        integer(opts, "-p", 0)
    if "--memory-threshold" in opts:
        integer(opts, "--memory-threshold", 0)
    if "-z" in opts and opts["-z"] not in COMPRESSION:
        raise Failure("unknown compression: " + opts["-z"])
    if "-e" in opts:
        for item in opts["-e"].split(","):
            name, sep, value = item.partition(":")
            if not sep or name not in FLAG_NAMES or not value:
                raise Failure("bad -e item: " + item)
    signing = [n for n in ("-g", "--passin", "--sign") if n in opts]
    if mode != "extract" and signing and len(signing) != 3:
        raise Failure("-g, --passin and --sign go together")
    if ("-C" in opts) != ("-k" in opts):
        raise Failure("-C and -k go together")
    if "-k" in opts and not os.path.isfile(opts["-k"]):
        raise Failure("key file not found: " + opts["-k"])


def check_server_target(opts, name_option):
    """The server arguments: media server, task, task secret file, meta file."""
    require(opts, name_option, "-M", "-T", "-s", "-m")
    if not os.path.isfile(opts["-s"]):
        raise Failure("task secret file not found: " + opts["-s"])


def safe_name(name, what):
    if not name or "/" in name or ".." in name or any(ord(c) < 32 for c in name):
        raise Failure("bad %s: %r" % (what, name))
    return name


def safe_member(name):
    parts = name.split("/")
    if not name or name.startswith("/") or any(p in ("", ".", "..") for p in parts) or \
            any(ord(c) < 32 for c in name):
        raise Failure("bad name in the archive: %r" % name)
    return name


# ------------------------------------------------------------------ files

def read_list(path):
    """Entries of a list file: (local path, name in the archive), in order."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise Failure("cannot read list file %s: %s" % (path, e.strerror)) from None
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != LIST_HEADER:
        raise Failure("list file does not start with %r: %s" % (LIST_HEADER, path))
    entries = []
    for line in lines[1:]:
        if not line.startswith("   ") or " : " not in line:
            raise Failure("bad list line: %r" % line)
        local, _, name = line[3:].rpartition(" : ")
        entries.append((local, safe_member(name)))
    return entries


def write_meta(path, meta):
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        raise Failure("meta file directory does not exist: " + directory)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(meta, f, indent=1)
        f.write("\n")
    os.rename(tmp, path)


def read_meta(path):
    try:
        with open(path) as f:
            meta = json.load(f)
    except (OSError, ValueError):
        raise Failure("not a meta file of this program: " + path) from None
    if not isinstance(meta, dict) or meta.get("format") != META_FORMAT:
        raise Failure("not a meta file of this program: " + path)
    return meta


def excluded(local, exclusions):
    return any(local == x or local.startswith(x.rstrip("/") + "/") for x in exclusions if x)


def add_entries(tar, entries, exclusions, known_names, block_size):
    """Adds every entry whole; returns the records of the files added."""
    records = []
    for local, name in entries:
        if excluded(local, exclusions):
            out("excluded: " + local)
            continue
        if name in known_names:
            raise Failure("name twice in the archive: " + name)
        known_names.add(name)
        try:
            f = open(local, "rb")
        except OSError as e:
            raise Failure("cannot open %s: %s" % (local, e.strerror)) from None
        with f:
            st = os.fstat(f.fileno())
            if not (stat.S_ISREG(st.st_mode) or stat.S_ISBLK(st.st_mode)):
                raise Failure("neither a regular file nor a block device: " + local)
            size = f.seek(0, os.SEEK_END)
            f.seek(0)
            reader = HashingReader(f, block_size)
            info = tarfile.TarInfo(name)
            info.size = size
            info.mode = 0o644
            info.mtime = int(time.time())
            tar.addfile(info, reader)
            reader.finish()
            records.append({"name": name, "size": size, "sha256": reader.digest.hexdigest(), "source": local,
                            "blocks": reader.blocks})
    return records


class HashingReader:
    """Reads a file for tarfile, taking its SHA-256 and a short digest of
    each block on the way."""

    def __init__(self, f, block_size):
        self.f = f
        self.digest = hashlib.sha256()
        self.block_size = block_size
        self.blocks = []
        self.block = hashlib.sha256()
        self.block_fill = 0

    def read(self, n=-1):
        data = self.f.read(n)
        self.digest.update(data)
        view = memoryview(data)
        while view:
            take = min(len(view), self.block_size - self.block_fill)
            self.block.update(view[:take])
            self.block_fill += take
            view = view[take:]
            if self.block_fill == self.block_size:
                self.finish()
        return data

    def finish(self):
        if self.block_fill:
            self.blocks.append(self.block.hexdigest()[:16])
            self.block = hashlib.sha256()
            self.block_fill = 0


def changed_bytes(files, reference, block_size):
    """The bytes of the blocks that the reference backup does not have at the
    same place of its file of the same name."""
    before = {}
    if reference.get("block_size") == block_size:
        before = {f["name"]: f.get("blocks", []) for f in reference["files"]}
    total = 0
    for f in files:
        old = before.get(f["name"], [])
        for i, digest in enumerate(f["blocks"]):
            if i >= len(old) or old[i] != digest:
                total += min(block_size, f["size"] - i * block_size)
    return total


def sign(opts, archive):
    result = subprocess.run(["/usr/bin/openssl", "dgst", "-sha256", "-sign", opts["--sign"], "-passin",
                             "file:" + opts["--passin"], "-out", opts["-g"], archive],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise Failure("signing failed: " + result.stdout.decode(errors="replace").strip())


# ------------------------------------------------------------------ operations

def backup(opts):
    require(opts, "-c", "-x")
    if "-n" in opts:
        require(opts, "-m")
        forbid(opts, "-M", "-N", "-T", "-s")
        archive = opts["-n"]
        if not os.path.isdir(os.path.dirname(os.path.abspath(archive))):
            raise Failure("archive directory does not exist: " + archive)
        name = os.path.basename(archive)
    else:
        check_server_target(opts, "-N")
        name = safe_name(opts["-N"], "archive name")
        archive = os.path.join(MEDIA_DIR, name)
    if "-X" in opts and not os.path.isfile(opts["-X"]):
        raise Failure("restriction list not found: " + opts["-X"])
    reference = None
    reference_meta = None
    if "-S" in opts:
        reference_meta = read_meta(opts["-S"])
        reference = opts["-S"]
    block_size = integer(opts, "-b", 1)
    meta_dir = os.path.dirname(opts["-m"]) or "."
    if not os.path.isdir(meta_dir):
        raise Failure("meta file directory does not exist: " + meta_dir)
    entries = read_list(opts["-c"])
    out("kxfd: archiving %d entries" % len(entries))
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    partial = archive + ".partial"
    try:
        with tarfile.open(partial, "w", format=tarfile.PAX_FORMAT) as tar:
            files = add_entries(tar, entries, opts["-x"].split(","), set(), block_size)
    except BaseException:
        os.remove(partial)
        raise
    os.rename(partial, archive)
    if "-g" in opts:
        sign(opts, archive)
    total = sum(f["size"] for f in files)
    write_meta(opts["-m"], {
        "format": META_FORMAT, "archive_name": name, "archive": os.path.abspath(archive),
        "autonomous": "-n" in opts, "media_server": opts.get("-M"), "task": opts.get("-T"),
        "reference": reference, "compression": opts.get("-z"), "crypto": opts.get("-C"), "block_size": block_size,
        "files": files,
    })
    sent = total if reference_meta is None else changed_bytes(files, reference_meta, block_size)
    out("Packed: %d files, %d bytes" % (len(files), total))
    out("Transferred: %d bytes to %s" % (sent, opts.get("-M", archive)))


def extract(opts):
    if "-r" in opts:
        forbid(opts, "-R", "-M", "-T", "-s", "-m")
        archive = opts["-r"]
    else:
        check_server_target(opts, "-R")
        archive = read_meta(opts["-m"])["archive"]
    target = opts["-d"]
    if not os.path.isdir(target):
        raise Failure("target directory does not exist: " + target)
    if not os.path.isfile(archive):
        raise Failure("archive not found: " + archive)
    wanted = None
    if "-f" in opts:
        wanted = set(n for n in opts["-f"].split(",") if n)
    count = total = 0
    with tarfile.open(archive, "r") as tar:
        members = [m for m in tar.getmembers() if m.isfile()]
        if wanted is not None:
            missing = wanted - set(m.name for m in members)
            if missing:
                raise Failure("not in the archive: " + ", ".join(sorted(missing)))
            members = [m for m in members if m.name in wanted]
        for member in members:
            dest = os.path.join(target, safe_member(member.name))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            src = tar.extractfile(member)
            with open(dest, "wb") as f:  # every block written: no holes
                while True:
                    data = src.read(BLOCK)
                    if not data:
                        break
                    f.write(data)
            count += 1
            total += member.size
    out("Unpacked: %d files, %d bytes" % (count, total))


def list_files(opts):
    integer(opts, "-v", 0)
    meta = read_meta(opts["-l"])
    for f in meta["files"]:
        out("%d\t%s" % (f["size"], f["name"]))


def verify(opts):
    result = subprocess.run(["/usr/bin/openssl", "dgst", "-sha256", "-verify", opts["--public-key"], "-signature",
                             opts["-g"], opts["-n"]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out(result.stdout.decode(errors="replace").strip())
    if result.returncode != 0:
        raise Failure("signature does not verify: " + opts["-n"])


def append(opts):
    meta = None
    if "-u" in opts:
        forbid(opts, "-U", "-M", "-T", "-s", "-m")
        archive = opts["-u"]
    else:
        check_server_target(opts, "-U")
        archive = os.path.join(MEDIA_DIR, safe_name(opts["-U"], "archive name"))
        meta = read_meta(opts["-m"])
    if not os.path.isfile(archive):
        raise Failure("archive not found: " + archive)
    entries = read_list(opts["--add"])
    with tarfile.open(archive, "r") as tar:
        names = set(tar.getnames())
    with tarfile.open(archive, "a", format=tarfile.PAX_FORMAT) as tar:
        files = add_entries(tar, entries, [], names, integer(opts, "-b", 1))
    if "-g" in opts:
        sign(opts, archive)
    if meta is not None:
        meta["files"].extend(files)
        write_meta(opts["-m"], meta)
    out("Packed: %d files, %d bytes" % (len(files), sum(f["size"] for f in files)))


OPERATIONS = {"backup": backup, "extract": extract, "list": list_files, "verify": verify, "append": append}


def main():
    try:
        opts = parse(sys.argv[1:])
        mode = mode_of(opts)
    except Failure as e:
        journal(None)
        sys.stderr.write("kxfd: %s\n" % e)
        return 1
    journal(mode)
    switches = read_switches(mode)
    if mode in ("backup", "extract"):
        out("KXFD PID: %d" % os.getpid())
    if "delay" in switches:
        time.sleep(float(switches["delay"]))
    if "signal" in switches:
        os.kill(os.getpid(), int(switches["signal"]))
        time.sleep(5)
    status = int(switches.get("exit", "0"))
    if status not in (0, 100):
        out("kxfd: failing with status %d as told" % status)
        return status
    try:
        check_common(opts, mode)
        OPERATIONS[mode](opts)
    except Failure as e:
        out("kxfd: error: %s" % e)
        return 1
    if status == 100:
        out("kxfd: finished with a defect as told")
    return status


if __name__ == "__main__":
    sys.exit(main())
