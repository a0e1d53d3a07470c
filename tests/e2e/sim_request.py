#!/usr/bin/env python3
"""One request to the simulated vCenter Server, for the end-to-end tests.

    sim_request.py SIM_INFO METHOD PATH [BODY]

Run inside the simulator's network namespace. Sends the request with the
Basic credentials of the world's first user, verifying the server with the
simulator's CA; a request on the vSphere paths (/api, /rest) goes in a
session of that user, opened first and closed afterwards. Prints the
answer's body; exits 0 for a status below 300, 1 otherwise (the status and
the body on standard error).
"""

import base64
import http.client
import json
import ssl
import sys


def main(argv):
    sim_info, method, path = argv[:3]
    body = argv[3] if len(argv) > 3 else None
    with open(sim_info) as f:
        info = json.load(f)
    user, password = next(iter(info["users"].items()))
    context = ssl.create_default_context(cafile=info["ca_file"])
    conn = http.client.HTTPSConnection(info["host"], info["port"], context=context, timeout=30)
    headers = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}
    if body is not None:
        headers["Content-Type"] = "application/json"
    session = None
    if path.startswith(("/api/", "/rest/")):
        conn.request("POST", "/api/session", headers=headers)
        answer = conn.getresponse()
        token = answer.read().decode(errors="replace")
        if answer.status != 201:
            sys.stderr.write("log-in: %d %s\n" % (answer.status, token))
            return 1
        session = {"vmware-api-session-id": json.loads(token)}
        headers = dict(session)
        if body is not None:
            headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read().decode(errors="replace")
    if session is not None:
        conn.request("DELETE", "/api/session", headers=session)
        conn.getresponse().read()
    if answer.status >= 300:
        sys.stderr.write("%d %s\n" % (answer.status, data))
        return 1
    sys.stdout.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
