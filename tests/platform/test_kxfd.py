#!/usr/bin/python3
"""The stand-in kxfd, run as the framework runs it, in a root of its own."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


class Root:
    """A fresh installation root with the stand-ins, and a work directory."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="kx_kxfd_")
        self.path = os.path.join(self.base, "root")
        subprocess.run(["/bin/bash", os.path.join(SOURCE_DIR, "scripts/make-test-root.sh"), self.path], check=True)
        self.kxfd = os.path.join(self.path, "bin/kxfd")
        self.work = os.path.join(self.base, "op")
        os.makedirs(self.work)

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def file(self, relative, content=b""):
        path = os.path.join(self.work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def switch(self, line):
        with open(os.path.join(self.path, "var/standin/kxfd.conf"), "a") as f:
            f.write(line + "\n")

    def journal(self):
        try:
            with open(os.path.join(self.path, "var/standin/kxfd.journal")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def secret(self, task):
        return self.file("../root/var/tasks/task_secret_" + task, b"secret\n")

    def shell(self, command):
        """Runs a command line, written as the framework logs it, through /bin/sh for the test's
        convenience; the framework itself starts kxfd from an argument vector, without a shell."""
        return subprocess.run(["/bin/sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def run(self, *args, cwd="/"):
        return subprocess.run([self.kxfd, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def lines(result):
    return result.stdout.decode().splitlines()


def list_file(path, entries):
    with open(path, "w") as f:
        f.write("KXFD file list:\n")
        for local, name in entries:
            f.write("   %s : %s\n" % (local, name))
    return path


class KxfdTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.remove)
        r = self.root
        self.blank_name = r.file("cat/my disk : 2000", os.urandom(3000))
        self.zeros = r.file("cat/zeros", bytes(1 << 20))
        self.list = list_file(r.file("cat.kxfd.list"), [(self.blank_name, "disk 2000"), (self.zeros, "2001")])
        os.makedirs(os.path.join(r.work, "vm-42.snap_dir/leveldb"))
        r.secret("T1")
        self.meta = os.path.join(r.work, "vm-42.snap_dir/vm-42.meta")

    def backup_line(self, extra=""):
        """The backup command line as the framework composes it (server mode)."""
        r = self.root
        return ("cd / && %s -a sha2 -2  -b 16384 -c %s -x %s/keys/master-key,%s/keys/secret-key.pem%s -z None "
                "-M MEDIA -N vm-42 -T T1 -s %s/var/tasks//task_secret_T1 -m %s 2>&1"
                % (r.kxfd, self.list.replace(" ", "\\ "), r.path, r.path, extra, r.path, self.meta))

    def test_backup_then_extract_keeps_every_byte_and_prints_the_lines_the_framework_reads(self):
        r = self.root
        result = r.shell(self.backup_line())
        self.assertEqual(result.returncode, 0, result.stdout)
        pid = r.journal()[-1]["pid"]
        size = 3000 + (1 << 20)
        self.assertEqual(lines(result), ["KXFD PID: %d" % pid, "kxfd: archiving 2 entries",
                                         "Packed: 2 files, %d bytes" % size, "Transferred: %d bytes to MEDIA" % size])
        self.assertTrue(os.path.isfile(self.meta))

        # The restore line of the framework: escaped paths with dots.
        target = os.path.join(r.work, "17.rest")
        os.makedirs(target)
        escaped = lambda p: p.replace(".", "\\.").replace(" ", "\\ ")
        result = r.shell("%s -a sha2 -2  -b 16384 -R 17 -M MEDIA -T T1 -s %s/var/tasks//task_secret_T1 -m %s -d %s 2>&1"
                         % (r.kxfd, r.path, escaped(self.meta), escaped(target)))
        self.assertEqual(result.returncode, 0, result.stdout)
        pid = r.journal()[-1]["pid"]
        self.assertEqual(lines(result), ["KXFD PID: %d" % pid, "Unpacked: 2 files, %d bytes" % size])
        for source, name in ((self.blank_name, "disk 2000"), (self.zeros, "2001")):
            with open(source, "rb") as a, open(os.path.join(target, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        st = os.stat(os.path.join(target, "2001"))
        self.assertGreaterEqual(st.st_blocks * 512, st.st_size, "the zero-filled file was extracted with holes")

    def test_autonomous_backup_granular_extract_list_and_append(self):
        r = self.root
        archive = os.path.join(r.work, "web.kxfd")
        result = r.run("-a", "sha2", "-5", "-b", "4096", "-c", self.list, "-x", "/k1,/k2", "-z", "best",
                       "-n", archive, "-m", self.meta)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(os.path.isfile(archive))
        self.assertEqual(lines(result)[-1], "Transferred: %d bytes to %s" % (3000 + (1 << 20), archive))

        listing = r.shell("%s -l '%s' -v 1" % (r.kxfd, self.meta))
        self.assertEqual(listing.returncode, 0)
        self.assertEqual(listing.stdout.decode(), "3000\tdisk 2000\n%d\t2001\n" % (1 << 20))

        target = r.file("part.rest/x")
        os.remove(target)
        target = os.path.dirname(target)
        result = r.run("-a", "sha2", "-2", "-b", "4096", "-r", archive, "-d", target, "-f", "disk 2000")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(os.listdir(target), ["disk 2000"])
        result = r.run("-a", "sha2", "-2", "-b", "4096", "-r", archive, "-d", target, "-f", "nothing")
        self.assertEqual(result.returncode, 1)

        extra = r.file("extra", b"more")
        result = r.run("-a", "sha2", "-2", "-b", "4096", "-u", archive, "--add",
                       list_file(r.file("add.list"), [(extra, "vm.config")]))
        self.assertEqual(result.returncode, 0, result.stdout)
        result = r.run("-a", "sha2", "-2", "-b", "4096", "-r", archive, "-d", target, "-f", "vm.config")
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(os.path.join(target, "vm.config"), "rb") as f:
            self.assertEqual(f.read(), b"more")

    def test_every_optional_part_of_the_composed_lines_is_accepted(self):
        r = self.root
        self.assertEqual(r.shell(self.backup_line()).returncode, 0)
        reference = os.path.join(r.work, "ref.meta")
        os.rename(self.meta, reference)
        key = r.file("../root/keys/secret-key.pem")
        subprocess.run(["/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-out", key], check=True,
                       capture_output=True)
        master = r.file("../root/keys/master-key", b"pass\n")
        restrictions = r.file("restrictions", b"/restricted\n")
        crypto_key = r.file("crypto.key", b"k")
        options = (" -p 0 -e worker_parallelism:4,enable_multithreading:true -x %s,%s,/restricted --numeric-owner"
                   " -S %s -z optimal --memory-threshold 512" % (master, key, reference))
        tail = (" -g %s/archive.signature --passin %s --sign %s -X %s -C kuznyechik -k %s"
                % (r.work, master, key, restrictions, crypto_key))
        line = self.backup_line().replace(" -x %s/keys/master-key,%s/keys/secret-key.pem -z None" % (r.path, r.path),
                                          options).replace(" 2>&1", tail + " 2>&1")
        result = r.shell(line)
        self.assertEqual(result.returncode, 0, result.stdout)

        target = os.path.join(r.work, "17.rest")
        os.makedirs(target)
        result = r.shell("%s -a sha2 -5  -b 16384 -R 17 -M MEDIA -T T1 -s %s/var/tasks//task_secret_T1 -m %s -d %s"
                         " -C kuznyechik -k %s -E  -p 3 -f 2001 --set-to-numeric -e worker_parallelism:2 2>&1"
                         % (r.kxfd, r.path, self.meta, target, crypto_key))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(os.listdir(target), ["2001"])

        add = list_file(r.file("add.list"), [(restrictions, "extra")])
        result = r.shell("cd '%s' && %s -a sha2 -2  -b 16384 -U vm-42 --add %s -M MEDIA -T T1 -s "
                         "%s/var/tasks//task_secret_T1 -m %s -g %s/a.sig --passin %s --sign %s -p 2 -C kuznyechik "
                         "-k %s -z fast --memory-threshold 1" % (r.work, r.kxfd, add, r.path, self.meta, r.work,
                                                                 master, key, crypto_key))
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(self.meta) as f:
            self.assertEqual([x["name"] for x in json.load(f)["files"]], ["disk 2000", "2001", "extra"])

    def test_excluded_paths_are_left_out(self):
        r = self.root
        line = self.backup_line().replace("/keys/secret-key.pem", "/keys/secret-key.pem," + self.zeros)
        result = r.shell(line)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Packed: 1 files, 3000 bytes", lines(result))
        with open(self.meta) as f:
            self.assertEqual([x["name"] for x in json.load(f)["files"]], ["disk 2000"])

    def test_a_backup_with_a_reference_sends_only_the_changed_blocks_and_archives_every_byte(self):
        r = self.root
        self.assertEqual(r.shell(self.backup_line()).returncode, 0)
        reference = os.path.join(r.work, "ref.meta")
        os.rename(self.meta, reference)
        with open(self.zeros, "r+b") as f:  # one byte of the third 16 KiB block
            f.seek(2 * 16384 + 5)
            f.write(b"x")
        new = r.file("cat/new", os.urandom(5000))
        list_file(self.list, [(self.blank_name, "disk 2000"), (self.zeros, "2001"), (new, "new")])
        total = 3000 + (1 << 20) + 5000
        # Blocks of another size than the reference's are all sent.
        for block, sent in ((16384, 16384 + 5000), (4096, total)):
            with self.subTest(block=block):
                line = self.backup_line(" -S " + reference).replace("-b 16384", "-b %d" % block)
                result = r.shell(line)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(lines(result)[-2:], ["Packed: 3 files, %d bytes" % total,
                                                      "Transferred: %d bytes to MEDIA" % sent])
        target = os.path.join(r.work, "17.rest")
        os.makedirs(target)
        result = r.run("-a", "sha2", "-2", "-b", "4096", "-R", "17", "-M", "MEDIA", "-T", "T1",
                       "-s", os.path.join(r.path, "var/tasks/task_secret_T1"), "-m", self.meta, "-d", target)
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(self.zeros, "rb") as a, open(os.path.join(target, "2001"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_reference_meta_must_be_one_it_wrote(self):
        r = self.root
        self.assertEqual(r.shell(self.backup_line()).returncode, 0)
        reference = os.path.join(r.work, "ref.meta")
        os.rename(self.meta, reference)
        self.assertEqual(r.shell(self.backup_line(" -S " + reference)).returncode, 0)
        with open(self.meta) as f:
            self.assertEqual(json.load(f)["reference"], reference)
        self.assertEqual(r.shell(self.backup_line(" -S " + self.list.replace(" ", "\\ "))).returncode, 1)

    def test_command_lines_it_refuses_with_status_1(self):
        r = self.root
        base = ["-a", "sha2", "-2", "-b", "16384", "-c", self.list, "-x", "/k", "-z", "None"]
        server = ["-M", "MEDIA", "-N", "vm-42", "-T", "T1", "-s", os.path.join(r.path, "var/tasks/task_secret_T1"),
                  "-m", self.meta]
        other_list = r.file("bad.list", b"   /etc/hostname : x\n")
        cases = {
            "unknown option": base + server + ["--bogus"],
            "option twice": base + server + ["-p", "2", "-p", "3"],
            "both hash lengths": base + ["-5"] + server,
            "no exclusion list": base[:7] + ["-z", "None"] + server,
            "no task secret file": base + server[:7] + ["/nonexistent"] + server[8:],
            "meta directory missing": base + server[:-1] + [os.path.join(r.work, "nowhere/x.meta")],
            "unknown compression": base[:-1] + ["zstd"] + server,
            "unknown kxfd flag": base + ["-e", "worker_parallelism:4,bogus:1"] + server,
            "list without its header": ["-a", "sha2", "-2", "-b", "1", "-c", other_list, "-x", "/k"] + server,
            "not a regular file": ["-a", "sha2", "-2", "-b", "1", "-c",
                                   list_file(r.file("dev.list"), [("/dev/null", "null")]), "-x", "/k"] + server,
            "autonomous and server at once": base + ["-n", os.path.join(r.work, "a.kxfd")] + server,
            "name with a slash": base + ["-M", "MEDIA", "-N", "../evil"] + server[4:],
            "extract option in a backup": base + server + ["-E"],
            "no operation": ["-a", "sha2", "-2", "-b", "1"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                result = r.run(*args)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertFalse(os.path.exists(self.meta))
                self.assertFalse(os.path.exists(os.path.join(r.path, "var/standin/media/vm-42")))

    def test_fault_switches(self):
        r = self.root
        cases = [("exit=1", 1, False), ("exit=2", 2, False), ("exit=100", 100, True), ("signal=9", -9, False),
                 ("exit.extract=1", 0, True)]
        for switch, status, meta_written in cases:
            with self.subTest(switch):
                with open(os.path.join(r.path, "var/standin/kxfd.conf"), "w") as f:
                    f.write(switch + "\n")
                if os.path.exists(self.meta):
                    os.remove(self.meta)
                result = subprocess.run(["/bin/sh", "-c", 'exec ' + self.backup_line()[len("cd / && "):]],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertEqual(lines(result)[0], "KXFD PID: %d" % r.journal()[-1]["pid"])
                self.assertEqual(os.path.exists(self.meta), meta_written)

    def test_journal_records_arguments_directory_and_mask(self):
        r = self.root
        result = subprocess.run(["/bin/sh", "-c", "umask 027 && cd %s && exec %s -l %s -v 1" % (r.work, r.kxfd, "x")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(result.returncode, 1)
        entry = r.journal()[-1]
        del entry["pid"]
        self.assertEqual(entry, {"argv": ["-l", "x", "-v", "1"], "cwd": r.work, "umask": "0027", "mode": "list"})

    def test_signed_archive_verifies_and_a_changed_one_does_not(self):
        r = self.root
        key = os.path.join(r.path, "keys/secret-key.pem")
        public = os.path.join(r.path, "keys/public.pem")
        master = r.file("../root/keys/master-key", b"passphrase\n")
        subprocess.run(["/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", key], check=True, capture_output=True)
        subprocess.run(["/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-out", public], check=True,
                       capture_output=True)
        archive = os.path.join(r.work, "web.kxfd")
        signature = archive + ".signature"
        result = r.run("-a", "sha2", "-2", "-b", "16384", "-c", self.list, "-x", master + "," + key, "-z", "None",
                       "-n", archive, "-m", self.meta, "-g", signature, "--passin", master, "--sign", key)
        self.assertEqual(result.returncode, 0, result.stdout)
        verify = "%s -n '%s' -g '%s' --verify --public-key '%s'" % (r.kxfd, archive, signature, public)
        self.assertEqual(r.shell(verify).returncode, 0)
        # One byte inside the archive's data, changed whatever it was.
        with open(archive, "r+b") as f:
            f.seek(600)
            byte = f.read(1)
            f.seek(600)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.assertEqual(r.shell(verify).returncode, 1)


if __name__ == "__main__":
    unittest.main()
