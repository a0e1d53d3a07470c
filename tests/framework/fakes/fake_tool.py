#!/usr/bin/python3
"""A fake system tool for the framework's tests (ssh, scp, lvcreate, mount...).

The tests link a tool's name to this script in a directory of their own.
Every run appends one JSON line {"tool": NAME, "argv": [ARG...]} to the file
"journal" in that directory, then follows the first rule of "rules.json"
there that fits: a JSON list of objects with

  tool     the tool's name (required)
  match    a text that one of the arguments must contain (optional)
  bare     true: the rule fits only a call without arguments (optional)
  output   what to write on standard output (optional)
  status   the exit status (default 0)
  touch    a file to create before writing the output (optional)
  sleep    seconds to wait after writing the output (optional)

Without a fitting rule the run writes nothing and exits with 0.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]


def main():
    with open(os.path.join(HERE, "journal"), "a") as journal:
        journal.write(json.dumps({"tool": NAME, "argv": ARGS}) + "\n")
    try:
        with open(os.path.join(HERE, "rules.json")) as f:
            rules = json.load(f)
    except FileNotFoundError:
        rules = []
    for rule in rules:
        if rule["tool"] != NAME:
            continue
        if "match" in rule and not any(rule["match"] in arg for arg in ARGS):
            continue
        if rule.get("bare") and ARGS:
            continue
        if "touch" in rule:
            open(rule["touch"], "a").close()
        sys.stdout.write(rule.get("output", ""))
        sys.stdout.flush()
        time.sleep(rule.get("sleep", 0))
        return rule.get("status", 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
