#!/usr/bin/python3
"""Stand-in for the snapshot connector, installed as <root>/modules/kx_vmware_connector.

  kx_vmware_connector -version
  kx_vmware_connector -url "<host>/sdk" -vmref "<vm>" -snap|-del [-datacenter "<name>"]

<host> is a host name or an address as a URL writes it (an IPv6 address in
brackets).

The login comes only from the environment variable VMWARE_CONNECTOR_AUTH
(Base64 of "user:password"). It is checked against the simulated vCenter
Server, whose sim-info.json the setting sim_info names; "-snap" creates the
machine's snapshot "kx_vmware_connector" through the simulator's snapshot
endpoints and "-del" deletes the newest snapshot of that name. Exit status 0
means done, 1 anything else.

Settings and fault switches, "name=value" a line in
<root>/var/standin/connector.conf:

  sim_info=PATH    the simulator's sim-info.json
  version.exit=N   "-version" ends with status N
  snap.exit=N      "-snap" ends with status N without creating anything
  del.exit=N       "-del" ends with status N without deleting anything
  delay=S          sleep S seconds (may be fractional) before acting
  del.delay=S      "-del" sleeps S seconds before it deletes
  snap.delay_after=S  "-snap" sleeps S seconds after it created the
                   snapshot, before it reports
  snap.exit_after=N  "-snap" creates the snapshot and then ends with status
                   N, as a connector whose wait for the task ran out
  del.delay_after=S  "-del" sleeps S seconds after it deleted the snapshot,
                   before it reports

A line that is not one of these settings, or a value that is not a number
where one is needed, ends the run with status 2 before it does anything, so
that a misspelt fault switch cannot go unnoticed.

Every run appends one JSON line to <root>/var/standin/connector.journal: its
arguments, whether VMWARE_CONNECTOR_AUTH was set (never its value) and its
exit status; a run ended by SIGTERM writes its line with the exit status
-15 and then ends by that signal.
"""

import base64
import binascii
import http.client
import json
import math
import os
import signal
import ssl
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN_DIR = os.path.join(ROOT, "var", "standin")
CONF_FILE = os.path.join(STANDIN_DIR, "connector.conf")
JOURNAL_FILE = os.path.join(STANDIN_DIR, "connector.journal")
AUTH_VARIABLE = "VMWARE_CONNECTOR_AUTH"
SNAPSHOT_NAME = "kx_vmware_connector"
VERSION = "kx_vmware_connector 2.1.0 (stand-in)"


class Failure(Exception):
    """Ends the run with status 1 and the message."""


class BadSettings(Exception):
    """Ends the run with status 2: the settings file holds a line it does not understand."""


def _exit_status(text):
    return 0 <= int(text) <= 255


def _seconds(text):
    seconds = float(text)
    return math.isfinite(seconds) and seconds >= 0


# Setting name -> check of its value.
SETTINGS = {"sim_info": lambda text: True, "version.exit": _exit_status, "snap.exit": _exit_status,
            "del.exit": _exit_status, "delay": _seconds, "del.delay": _seconds, "snap.delay_after": _seconds,
            "snap.exit_after": _exit_status, "del.delay_after": _seconds}


def read_conf():
    conf = {}
    try:
        with open(CONF_FILE) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return conf
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, sep, value = (x.strip() for x in line.partition("="))
        try:
            good = bool(sep) and name in SETTINGS and SETTINGS[name](value)
        except ValueError:
            good = False
        if not good:
            raise BadSettings("bad setting in %s: %s" % (CONF_FILE, line))
        conf[name] = value
    return conf


def journal(status):
    os.makedirs(STANDIN_DIR, exist_ok=True)
    entry = {"argv": sys.argv[1:], "auth_set": AUTH_VARIABLE in os.environ, "pid": os.getpid(), "exit": status}
    fd = os.open(JOURNAL_FILE, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)


def parse(argv):
    opts = {}
    i = 0
    while i < len(argv):
        name = argv[i]
        if name in ("-url", "-vmref", "-datacenter"):
            if i + 1 >= len(argv):
                raise Failure("option needs a value: " + name)
            value = argv[i + 1]
            i += 2
        elif name in ("-snap", "-del"):
            value = True
            i += 1
        else:
            raise Failure("unknown option: " + name)
        if name in opts:
            raise Failure("option given twice: " + name)
        opts[name] = value
    if "-url" not in opts or "-vmref" not in opts:
        raise Failure("-url and -vmref are required")
    if ("-snap" in opts) == ("-del" in opts):
        raise Failure("exactly one of -snap and -del is required")
    url = opts["-url"]
    host = url[:-len("/sdk")]
    # The host as a URL writes it: an IPv6 address only in brackets.
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        host = ""
    if "://" in url or not url.endswith("/sdk") or not host:
        raise Failure("-url must be <host>/sdk: " + url)
    if not opts["-vmref"]:
        raise Failure("empty -vmref")
    return host, opts["-vmref"], "snap" if "-snap" in opts else "del"


def login():
    """The user name and password of VMWARE_CONNECTOR_AUTH."""
    text = os.environ.get(AUTH_VARIABLE, "")
    if not text:
        raise Failure(AUTH_VARIABLE + " is not set")
    try:
        decoded = base64.b64decode(text, validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        raise Failure(AUTH_VARIABLE + " is not Base64 of user:password") from None
    user, sep, password = decoded.partition(":")
    if not sep or not user:
        raise Failure(AUTH_VARIABLE + " is not Base64 of user:password")
    return user, password


def load_sim(conf):
    path = conf.get("sim_info", "")
    try:
        with open(path) as f:
            sim = json.load(f)
        for key in ("host", "port", "ca_file", "users"):
            sim[key]
    except (OSError, ValueError, KeyError, TypeError):
        raise Failure("cannot read the server description: " + (path or "no sim_info set")) from None
    return sim


class Server:
    def __init__(self, sim, user, password):
        self.sim = sim
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.headers = {"Authorization": "Basic " + token, "Content-Type": "application/json"}

    def request(self, method, path, body=None):
        context = ssl.create_default_context(cafile=self.sim["ca_file"])
        conn = http.client.HTTPSConnection(self.sim["host"], int(self.sim["port"]), context=context, timeout=30)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body), headers=self.headers)
            answer = conn.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException) as e:
            raise Failure("cannot reach %s: %s" % (self.sim["host"], e)) from None
        finally:
            conn.close()
        if answer.status == 401:
            raise Failure("login failed")
        if answer.status == 404:
            raise Failure("not found: " + path)
        return answer.status, data


def snapshots_path(vm):
    return "/_sim/vm/%s/snapshots" % urllib.parse.quote(vm, safe="")


def create(server, vm):
    status, data = server.request("POST", snapshots_path(vm), {"name": SNAPSHOT_NAME})
    if status != 201:
        raise Failure("snapshot not created, status %d" % status)
    print("Snapshot %s created for VM %s" % (json.loads(data)["snapshot"], vm))


def delete(server, vm):
    status, data = server.request("GET", snapshots_path(vm))
    if status != 200:
        raise Failure("snapshots not listed, status %d" % status)
    ours = [s["snapshot"] for s in json.loads(data) if s.get("name") == SNAPSHOT_NAME]
    if not ours:
        raise Failure("VM %s has no snapshot %s" % (vm, SNAPSHOT_NAME))
    snapshot = ours[-1]
    status, _ = server.request("DELETE", snapshots_path(vm) + "/" + urllib.parse.quote(snapshot, safe=""))
    if status != 204:
        raise Failure("snapshot %s not deleted, status %d" % (snapshot, status))
    print("Snapshot %s deleted for VM %s" % (snapshot, vm))


def run():
    conf = read_conf()
    if sys.argv[1:] == ["-version"]:
        print(VERSION)
        return int(conf.get("version.exit", "0"))
    host, vm, action = parse(sys.argv[1:])
    user, password = login()
    sim = load_sim(conf)
    if host != sim["host"]:
        raise Failure("unknown server: " + host)
    if sim["users"].get(user) != password:
        raise Failure("login failed for user " + user)
    if "delay" in conf:
        time.sleep(float(conf["delay"]))
    if action == "del" and "del.delay" in conf:
        time.sleep(float(conf["del.delay"]))
    status = int(conf.get(action + ".exit", "0"))
    if status != 0:
        print("failing %s with status %d as told" % (action, status))
        return status
    server = Server(sim, user, password)
    if action == "snap":
        create(server, vm)
        if "snap.delay_after" in conf:
            time.sleep(float(conf["snap.delay_after"]))
        status = int(conf.get("snap.exit_after", "0"))
        if status != 0:
            print("failing snap with status %d after creating the snapshot, as told" % status)
            return status
    else:
        delete(server, vm)
        if "del.delay_after" in conf:
            time.sleep(float(conf["del.delay_after"]))
    return 0


def terminated(signum, _frame):
    """Journals the run as ended by the signal, then ends by it."""
    signal.signal(signum, signal.SIG_DFL)
    journal(-signum)
    os.kill(os.getpid(), signum)


def main():
    signal.signal(signal.SIGTERM, terminated)
    status = 1
    try:
        status = run()
    except Failure as e:
        print("kx_vmware_connector: error: %s" % e)
        status = 1
    except BadSettings as e:
        print("kx_vmware_connector: error: %s" % e)
        status = 2
    finally:
        journal(status)
    return status


if __name__ == "__main__":
    sys.exit(main())
