"""Test hooks: the request log and journal, fault rules and counters.

Secrets never reach the log: the Authorization and session headers are
masked, Basic credentials inside a body are masked, every "password" or
"saml_token" member of a JSON body is masked, and a body that mentions a
password but is not JSON is left out.
"""

import json
import os
import re
import threading
import time

MASK = "XXX"
_SECRET_HEADERS = {"authorization", "vmware-api-session-id", "proxy-authorization", "cookie"}
_SECRET_MEMBERS = {"password", "saml_token"}
_BASIC = re.compile(r"(Basic\s+)[A-Za-z0-9+/=._~-]+")


def mask_headers(headers):
    out = {}
    for name, value in headers.items():
        if name.lower() in _SECRET_HEADERS:
            m = re.match(r"(\S+\s+)", value)
            value = (m.group(1) if m and name.lower() == "authorization" else "") + MASK
        out[name] = value
    return out


def _mask_json(value):
    if isinstance(value, dict):
        return {k: (MASK if k in _SECRET_MEMBERS else _mask_json(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [_mask_json(v) for v in value]
    return value


def mask_body(raw):
    if not raw:
        return ""
    text = raw.decode("utf-8", "replace")
    text = _BASIC.sub(r"\1" + MASK, text)
    try:
        return json.dumps(_mask_json(json.loads(text)), sort_keys=True)
    except ValueError:
        pass
    if re.search(r"pass|secret|token", text, re.I):
        return "<%d bytes not logged>" % len(raw)
    return text


class FaultRule:
    """One rule: which requests it matches and what it does to them.

    Keys: "method" (optional), "path" (a regular expression that must match
    the whole path, without the query), "nth" (act only on the Nth matching
    request, counted from 1), "times" (act on at most this many), and the
    effects "latency_ms", "status" with an optional raw "body" and an
    optional "location" (the Location header of a redirect), "reset",
    "trickle_ms" (the body sent one byte at a time, this long apart).
    """

    KEYS = {"path", "method", "nth", "times", "latency_ms", "status", "body", "location", "reset", "trickle_ms"}

    def __init__(self, spec):
        if not isinstance(spec, dict) or not isinstance(spec.get("path"), str):
            raise ValueError("a fault rule needs a 'path' regular expression")
        unknown = sorted(set(spec) - self.KEYS)
        if unknown:
            raise ValueError("fault rule: unknown key '%s'" % unknown[0])
        for key in ("method", "location"):
            if key in spec and not isinstance(spec[key], str):
                raise ValueError("fault rule: %s must be a string" % key)
        self.spec = dict(spec)
        self.path = re.compile(spec["path"])
        self.method = spec.get("method")
        self.nth = spec.get("nth")
        self.times = spec.get("times")
        self.matched = 0
        self.applied = 0
        for key in ("latency_ms", "status", "nth", "times", "trickle_ms"):
            if key in spec and (isinstance(spec[key], bool) or not isinstance(spec[key], int)):
                raise ValueError("fault rule: %s must be an integer" % key)

    def take(self, method, path):
        """True when this rule acts on the request (the caller holds the hooks lock)."""
        if self.method and self.method.upper() != method:
            return False
        if not self.path.fullmatch(path):
            return False
        self.matched += 1
        if self.nth is not None and self.matched != self.nth:
            return False
        if self.times is not None and self.applied >= self.times:
            return False
        self.applied += 1
        return True


class Hooks:
    """Runtime switches, counters and the request log; one lock guards all of it."""

    def __init__(self, settings, journal_path):
        self.lock = threading.Lock()
        self.settings = {}
        self.rules = []
        self.update(settings)
        self.journal_path = journal_path
        self.requests = []
        self.total = 0
        self.in_flight = 0
        self.max_in_flight = 0

    SETTINGS = {"power_polls", "session_idle_timeout_s", "untrusted_certificate", "certificate_bundle", "faults",
                "created_disk_keys"}

    def update(self, settings):
        unknown = sorted(set(settings) - self.SETTINGS)
        if unknown:
            raise ValueError("unknown hook setting '%s'" % unknown[0])
        if "untrusted_certificate" in settings and not isinstance(settings["untrusted_certificate"], bool):
            raise ValueError("untrusted_certificate must be true or false")
        bundle = settings.get("certificate_bundle")
        if bundle is not None and not (isinstance(bundle, str) and os.path.isabs(bundle) and os.path.isfile(bundle)):
            raise ValueError("certificate_bundle must name an existing file by its absolute path, or be null")
        keys = settings.get("created_disk_keys")
        if keys is not None and not (isinstance(keys, dict) and all(
                isinstance(k, str) and isinstance(v, str) and v for k, v in keys.items())):
            raise ValueError("created_disk_keys must map keys to non-empty keys, or be null")
        rules = None
        if "faults" in settings:
            if not isinstance(settings["faults"], list):
                raise ValueError("faults must be a list")
            rules = [FaultRule(r) for r in settings["faults"]]
        for key in ("power_polls", "session_idle_timeout_s"):
            if key in settings and (isinstance(settings[key], bool)
                                    or not isinstance(settings[key], (int, float))):
                raise ValueError("%s must be a number" % key)
        with self.lock:
            for key, value in settings.items():
                if key != "faults":
                    self.settings[key] = value
            if rules is not None:
                self.rules = rules
                self.settings["faults"] = [r.spec for r in rules]

    def get(self, key, default=None):
        with self.lock:
            return self.settings.get(key, default)

    def snapshot(self):
        with self.lock:
            out = dict(self.settings)
            out["faults"] = [dict(r.spec, matched=r.matched, applied=r.applied) for r in self.rules]
            return out

    def fault_for(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.take(method, path):
                    return rule.spec
        return None

    def begin(self):
        with self.lock:
            self.total += 1
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)

    def end(self):
        with self.lock:
            self.in_flight -= 1

    def counters(self):
        with self.lock:
            return {"total": self.total, "in_flight": self.in_flight,
                    "max_in_flight": self.max_in_flight}

    def record(self, method, path, query, headers, body, status):
        entry = {"time": round(time.time(), 3), "method": method, "path": path, "query": query,
                 "headers": mask_headers(headers), "body": mask_body(body), "status": status}
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            self.requests.append(entry)
            with open(self.journal_path, "a") as f:
                f.write(line + "\n")

    def log(self):
        with self.lock:
            return list(self.requests)
