#!/usr/bin/python3
"""Drives headless chromium over its DevTools protocol for the page tests.

browser.py URL SCREENSHOT.png EXPRESSION...

Opens URL, evaluates each JavaScript expression in the page in turn (promises
are awaited) and prints each result as one JSON line, then writes a PNG
screenshot of the page. Between expressions, "@touch PATH" creates the file
PATH and "@wait PATH" waits (at most 120 s) until PATH exists, so that a test
can change what the page sees at a known point. Chromium runs in a process group of its own, with a
profile in a temporary directory, and both are gone when this script ends,
whatever happened.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket


def main():
    url, shot, expressions = sys.argv[1], sys.argv[2], sys.argv[3:]
    profile = tempfile.mkdtemp(prefix="qel-chromium-")
    proc = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--no-default-browser-check", "--mute-audio",
         "--autoplay-policy=no-user-gesture-required",
         "--window-size=1280,900", "--user-data-dir=" + profile,
         "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 60
        port = None
        while time.time() < deadline and proc.poll() is None:
            if os.path.exists(port_file):
                lines = open(port_file).read().split("\n")
                if len(lines) >= 2 and lines[0].isdigit():
                    port = int(lines[0])
                    break
            time.sleep(0.05)
        if port is None:
            raise RuntimeError("chromium did not open its debugging port")
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30))
        page = next(t for t in targets if t.get("type") == "page")
        ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=300,
                                         suppress_origin=True)
        ids = [0]

        def call(method, params=None, wait_event=None):
            ids[0] += 1
            ws.send(json.dumps({"id": ids[0], "method": method, "params": params or {}}))
            seen_event = wait_event is None
            result = None
            while result is None or not seen_event:
                msg = json.loads(ws.recv())
                if msg.get("method") == wait_event:
                    seen_event = True
                if msg.get("id") == ids[0]:
                    if "error" in msg:
                        raise RuntimeError("%s: %s" % (method, msg["error"]))
                    result = msg["result"]
            return result

        call("Page.enable")
        call("Page.navigate", {"url": url}, wait_event="Page.loadEventFired")
        for expr in expressions:
            if expr.startswith("@touch "):
                open(expr[len("@touch "):], "w").close()
                continue
            if expr.startswith("@wait "):
                path = expr[len("@wait "):]
                deadline = time.time() + 120
                while not os.path.exists(path) and time.time() < deadline:
                    time.sleep(0.05)
                continue
            r = call("Runtime.evaluate", {"expression": expr, "awaitPromise": True,
                                          "returnByValue": True})
            if "exceptionDetails" in r:
                print(json.dumps({"exception": r["exceptionDetails"].get("exception", {}).get(
                    "description", str(r["exceptionDetails"]))}))
            else:
                print(json.dumps(r["result"].get("value")))
            sys.stdout.flush()
        png = call("Page.captureScreenshot", {"format": "png"})
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png["data"]))
        ws.close()
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
