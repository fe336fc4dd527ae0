#!/usr/bin/python3
"""Plays the user's browser for sign-in tests: opens the URL it is given
(without following redirects), takes the link the sign-in page redirects to
and hands it on:
  QUOR_BROWSER_RECORD  file the link (or "ERROR ...") is appended to
  QUOR_BROWSER_LAUNCH  program started with the link as its one argument, the
                       way the desktop starts the handler of a URL scheme
Only loopback addresses are fetched."""
import http.client
import os
import subprocess
import sys
import urllib.parse


def main():
    url = sys.argv[1]
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or parts.hostname not in ("127.0.0.1", "::1"):
        result = "ERROR not a loopback URL"
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
        resp = conn.getresponse()
        result = resp.getheader("Location") or "ERROR status %d" % resp.status
    record = os.environ.get("QUOR_BROWSER_RECORD")
    if record:
        with open(record, "a") as f:
            f.write(result + "\n")
    launch = os.environ.get("QUOR_BROWSER_LAUNCH")
    if launch and not result.startswith("ERROR"):
        subprocess.run([launch, result], timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return 0 if not result.startswith("ERROR") else 1


if __name__ == "__main__":
    sys.exit(main())
