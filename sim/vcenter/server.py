#!/usr/bin/env python3
"""Simulated vCenter Server for the tests and the demo.

    python3 sim/vcenter/server.py --world FILE --state-dir DIR [--listen 127.0.0.1:PORT]

Creates the test certificates in DIR when they are missing, keeps the
simulated datastores under DIR/datastores, writes DIR/sim-info.json, prints
"ready PORT" once it listens (port 0 picks a free one) and stops on SIGTERM.
"""

import argparse
import json
import os
import re
import signal
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import certs  # noqa: E402
from api import SimServer  # noqa: E402
from hooks import Hooks  # noqa: E402
from world import World, WorldError  # noqa: E402

DEFAULT_WORLD = os.path.join(HERE, "worlds", "default.json")


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]") or "127.0.0.1", int(port)


def write_atomically(path, text):
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(description="Simulated vCenter Server")
    parser.add_argument("--world", default=DEFAULT_WORLD, help="world file (JSON)")
    parser.add_argument("--state-dir", required=True, help="directory of certificates, datastores, journal")
    parser.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 443),
                        help="HOST:PORT to listen on (default 127.0.0.1:443)")
    args = parser.parse_args(argv)

    state_dir = os.path.abspath(args.state_dir)
    datastores_dir = os.path.join(state_dir, "datastores")
    os.makedirs(datastores_dir, exist_ok=True)
    try:
        world = World.load(args.world, datastores_dir)
    except (OSError, WorldError, ValueError, TypeError, AttributeError, KeyError) as e:
        print("server.py: bad world: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 2
    for ds in world.datastores.values():
        os.makedirs(os.path.join(datastores_dir, ds["name"]), exist_ok=True)

    trusted = certs.ensure(os.path.join(state_dir, "tls"), "Korvax Test CA")
    untrusted = certs.ensure(os.path.join(state_dir, "tls-untrusted"), "Korvax Untrusted CA")
    try:
        hooks = Hooks(world.hooks, os.path.join(state_dir, "journal.log"))
    except (ValueError, TypeError, re.error) as e:
        print("server.py: bad world: sim: %s" % e, file=sys.stderr)
        return 2
    world.hooks = hooks
    server = SimServer(args.listen, world, hooks, certs.server_context(trusted),
                       certs.server_context(untrusted), certs.bundle(trusted))
    host, port = server.server_address[:2]

    info = {"host": host, "port": port, "pid": os.getpid(), "state_dir": state_dir,
            "thumbprint": certs.thumbprint(trusted.server_cert),
            "untrusted_thumbprint": certs.thumbprint(untrusted.server_cert),
            "ca_file": trusted.ca_cert, "datastores_dir": datastores_dir,
            "journal": os.path.join(state_dir, "journal.log"), "users": world.users}
    write_atomically(os.path.join(state_dir, "sim-info.json"), json.dumps(info, indent=2) + "\n")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    print("ready %d" % port, flush=True)
    while not stop.wait(1.0):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
