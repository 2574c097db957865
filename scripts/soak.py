#!/usr/bin/env python3
"""Soak run: the recorder with many cameras and retention on a small store,
qelavi serve in front of it with live and playback viewers, for a long time.

It samples the resident memory and the open descriptors of both processes,
counts every viewer's frames and errors, and at the end checks every
camera's recordings: each file verifies and the frames left on the disk
follow each other with no frame missing between them.

  scripts/soak.py --tool build/release/tools/qelavi [--seconds 600]

SOAK_SECONDS (or --seconds) sets the length. Exit 0 only when memory and
descriptors stay flat after the first minute (they rise by no more than a
little from the second minute to the last, and over the second half of
the run they climb by no more than 256 KiB and 2 descriptors a
minute), no frame is missing and no viewer saw an error.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

BOUNDARY_RE = re.compile(r"boundary=([^;\s]+)")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Viewer(threading.Thread):
    """One HTTP client reading a multipart JPEG stream until told to stop."""

    def __init__(self, port, path_of, stop, name, restart_after=None):
        super().__init__(daemon=True, name=name)
        self.port, self.path_of, self.stop = port, path_of, stop
        self.restart_after = restart_after  # parts per request (playback)
        self.frames = 0
        self.requests = 0
        self.errors = []

    def error(self, what):
        if not self.stop.is_set():
            self.errors.append(f"{self.name}: {what}")

    def run(self):
        while not self.stop.is_set():
            try:
                self.one()
            except Exception as e:  # every failure of a viewer counts
                self.error(repr(e))
                self.stop.wait(1)

    def one(self):
        self.requests += 1
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("GET", self.path_of())
        res = conn.getresponse()
        if res.status != 200:
            self.error(f"HTTP {res.status} {res.read(200)!r}")
            conn.close()
            self.stop.wait(1)
            return
        m = BOUNDARY_RE.search(res.getheader("Content-Type", ""))
        if not m:
            self.error("no multipart boundary")
            conn.close()
            return
        boundary = b"--" + m.group(1).encode()
        parts = 0
        while not self.stop.is_set():
            line = res.readline()
            if not line:
                # A playback that reached the end of what is recorded.
                if self.restart_after is None:
                    self.error("live stream ended")
                break
            line = line.strip()
            if not line:
                continue
            if line != boundary:
                self.error(f"expected a boundary, got {line[:60]!r}")
                break
            length = None
            while True:
                h = res.readline()
                if not h:
                    raise EOFError("end inside part headers")
                h = h.strip()
                if not h:
                    break
                k, _, v = h.partition(b":")
                if k.lower() == b"content-length":
                    length = int(v)
            if length is None:
                self.error("part without Content-Length")
                break
            body = res.read(length)
            if len(body) != length or body[:2] != b"\xff\xd8" or body[-2:] != b"\xff\xd9":
                self.error(f"part of {len(body)}/{length} bytes is not a whole JPEG")
                break
            self.frames += 1
            parts += 1
            if self.restart_after is not None and parts >= self.restart_after:
                break
        conn.close()


def frame_sequences(path):
    """The sequence numbers of a recording's per-frame time records."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    movi = data.find(b"LIST", 12)
    while movi >= 0 and data[movi + 8:movi + 12] != b"movi":
        size = struct.unpack_from("<I", data, movi + 4)[0]
        movi = data.find(b"LIST", movi + 8 + size + (size & 1))
    if movi < 0:
        return out
    end = movi + 8 + struct.unpack_from("<I", data, movi + 4)[0]
    at = movi + 12
    while at + 8 <= min(end, len(data)):
        cid, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if cid in (b"01db", b"01dc") and size >= 64 and data[at + 8:at + 14] == b"QTIM1 ":
            out.append(int(data[at + 8 + 48:at + 8 + 58]))  # the sequence field of the time record
        at += 8 + size + (size & 1)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    ap.add_argument("--cameras", type=int, default=16)
    ap.add_argument("--live", type=int, default=100)
    ap.add_argument("--playback", type=int, default=20)
    ap.add_argument("--max-bytes", default="96M")
    ap.add_argument("--keep", action="store_true", help="keep the store afterwards")
    ap.add_argument("--samples", default=os.environ.get("SOAK_SAMPLES"),
                    help="write the memory and descriptor samples to this CSV file (SOAK_SAMPLES)")
    a = ap.parse_args()

    tool = os.path.abspath(a.tool)
    work = tempfile.mkdtemp(prefix="qel-soak-", dir="/tmp")
    store = os.path.join(work, "store")
    ns = f"soak{os.getpid()}"
    env = dict(os.environ, QEL_OBJECT_NAMESPACE=ns)
    cfg = os.path.join(work, "recorder.toml")
    with open(cfg, "w") as f:
        f.write(f'[storage]\ndirectory = "{store}"\nsegment_seconds = 20\n'
                f'max_bytes = "{a.max_bytes}"\n\n')
        for i in range(a.cameras):
            f.write(f'[[camera]]\nname = "cam{i:02d}"\nnumber = {i}\n'
                    f'source = "pattern:320x240"\nrate = 15\n\n')
    rec_log = open(os.path.join(work, "recorder.err"), "w+")
    rec = subprocess.Popen([tool, "recorder", "--config", cfg], env=env,
                           stdout=subprocess.DEVNULL, stderr=rec_log)
    srv = None
    stop = threading.Event()
    viewers = []
    samples = []  # (seconds, rec rss KiB, rec fds, srv rss KiB, srv fds)
    ok = True
    try:
        status = os.path.join(store, "status.json")
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with open(status) as f:
                    st = json.load(f)
                if st["pid"] == rec.pid and all(c["state"] == "recording" for c in st["cameras"]):
                    break
            except (OSError, ValueError, KeyError):
                pass
            if rec.poll() is not None:
                sys.exit("recorder ended at start")
            time.sleep(0.2)
        else:
            sys.exit("the cameras did not start recording within 60 s")

        srv = subprocess.Popen([tool, "serve", "--dir", store, "--listen", "127.0.0.1:0",
                                "--cameras", str(a.cameras), "--max-clients", "512",
                                "--idle", "60"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", srv.stdout.readline())
        if not m:
            sys.exit("serve did not say where it listens")
        port = int(m.group(1))

        # Live viewers start once the server sees every camera live (a new
        # recording shows once its first staging block is on the disk).
        deadline = time.time() + 120
        while time.time() < deadline:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", "/api/cameras")
            live = json.loads(c.getresponse().read())
            c.close()
            if len(live) == a.cameras:
                # Playback asks for a camera's recordings by its name.
                names = {c["number"]: c["name"] for c in live}
                break
            time.sleep(0.5)
        else:
            sys.exit("serve did not see every camera within 120 s")

        for i in range(a.live):
            cam = i % a.cameras
            viewers.append(Viewer(port, lambda c=cam: f"/live?camera={c}", stop, f"live{i}"))
        for i in range(a.playback):
            cam = i % a.cameras
            # Each request plays from 15 s back for 150 frames (10 s), then
            # the viewer asks again.
            q = urllib.parse.quote(names[cam], safe="")
            viewers.append(Viewer(port, lambda q=q: f"/play?camera={q}&from={time.time() - 15:.3f}",
                                  stop, f"play{i}", restart_after=150))
        for v in viewers:
            v.start()

        t0 = time.time()
        while time.time() - t0 < a.seconds:
            if rec.poll() is not None or srv.poll() is not None:
                print("a process ended during the run", file=sys.stderr)
                ok = False
                break
            samples.append((time.time() - t0, rss_kib(rec.pid), fd_count(rec.pid),
                            rss_kib(srv.pid), fd_count(srv.pid)))
            time.sleep(5)
    finally:
        stop.set()
        for v in viewers:
            v.join(40)
        if srv:
            srv.send_signal(signal.SIGTERM)
            try:
                srv.wait(30)
            except subprocess.TimeoutExpired:
                srv.kill()
        rec.send_signal(signal.SIGTERM)
        rc = rec.wait(60)

    with open(os.path.join(store, "status.json")) as f:
        st = json.load(f)
    dropped = sum(c["dropped"] for c in st["cameras"])
    recorded = sum(c["frames"] for c in st["cameras"])

    # The frames still on the disk follow each other from the oldest file
    # retention left to the last one.
    missing = 0
    files = 0
    verify_failed = []
    for i in range(a.cameras):
        d = os.path.join(store, f"cam{i:02d}")
        names = sorted(n for n in os.listdir(d) if n.endswith(".avi"))
        paths = [os.path.join(d, n) for n in names]
        files += len(paths)
        r = subprocess.run([tool, "verify", "--allow-no-mark", "--quiet"] + paths,
                           env=env, capture_output=True, text=True)
        if r.returncode != 0:
            verify_failed.append(r.stdout + r.stderr)
        seq = [s for p in paths for s in frame_sequences(p)]
        for x, y in zip(seq, seq[1:]):
            if y != x + 1:
                missing += abs(y - x - 1) if y > x else 1
    leftover = [n for n in os.listdir("/dev/shm") if ns in n]

    errors = [e for v in viewers for e in v.errors]
    live_frames = sum(v.frames for v in viewers if v.restart_after is None)
    play_frames = sum(v.frames for v in viewers if v.restart_after is not None)
    play_requests = sum(v.requests for v in viewers if v.restart_after is not None)
    after = [s for s in samples if s[0] >= 60] or samples[-1:]
    at60 = after[0]
    last = samples[-1]

    def mib(k):
        return f"{k / 1024:.1f} MiB"

    print(f"soak: {a.seconds:.0f} s, {a.cameras} cameras at 15 fps into a {a.max_bytes} store, "
          f"{a.live} live and {a.playback} playback viewers")
    print(f"recorder: rss {mib(at60[1])} at {at60[0]:.0f} s, {mib(last[1])} at the end "
          f"(most {mib(max(s[1] for s in after))}); descriptors {at60[2]} at {at60[0]:.0f} s, "
          f"{min(s[2] for s in after)} to {max(s[2] for s in after)} after")
    print(f"serve:    rss {mib(at60[3])} at {at60[0]:.0f} s, {mib(last[3])} at the end "
          f"(most {mib(max(s[3] for s in after))}); descriptors {at60[4]} at {at60[0]:.0f} s, "
          f"{min(s[4] for s in after)} to {max(s[4] for s in after)} after")
    print(f"frames: {recorded} recorded, {dropped} dropped, {missing} missing in the "
          f"{files} files left; verify {'failed' if verify_failed else 'ok'}")
    print(f"viewers: {live_frames} live frames, {play_frames} playback frames in "
          f"{play_requests} playback requests, {len(errors)} errors")
    print(f"recorder exit {rc}; named objects left: {len(leftover)}")
    for e in errors[:20]:
        print("  " + e)
    for v in verify_failed[:5]:
        print("  " + v.strip()[:500])

    # Flat: after the first minute nothing climbs. Two checks, both must
    # hold. The rise: the last minute's highest value against the second
    # minute's, memory may add 8 MiB or a tenth, descriptors a few (segment
    # changes and playback reconnects make them come and go). The slope over
    # the second half of the run (from the first minute on when that is
    # longer): at most 256 KiB of memory and 2 descriptors a minute. The rise
    # alone lets a process grow by 8 MiB in any run however long, a megabyte
    # a minute in ten minutes. The slope is the median of the slopes between
    # every two samples (Theil-Sen): the resident memory moves in steps of a
    # megabyte or two that stay for minutes and go again, and one such step
    # moves a least-squares line more than it moves the median. It is judged
    # on three minutes of samples or more.
    second = [s for s in samples if 60 <= s[0] < 120] or after
    final = [s for s in samples if s[0] >= samples[-1][0] - 60] or after
    window = [s for s in after if s[0] >= samples[-1][0] / 2]
    judged = len(window) >= 3 and window[-1][0] - window[0][0] >= 180

    def flat(col, slack):
        return max(s[col] for s in final) <= max(s[col] for s in second) + slack

    def per_minute(col):
        slopes = sorted((q[col] - p[col]) / (q[0] - p[0])
                        for i, p in enumerate(window) for q in window[i + 1:] if q[0] > p[0])
        if not slopes:
            return 0.0
        mid = len(slopes) // 2
        return 60 * (slopes[mid] if len(slopes) % 2 else (slopes[mid - 1] + slopes[mid]) / 2)
    ok = ok and rc == 0 and not errors and not verify_failed and missing == 0 and dropped == 0
    ok = ok and not leftover
    if window and len(window) >= 2:
        print(f"slope over {window[0][0]:.0f} to {window[-1][0]:.0f} s: "
              f"recorder {per_minute(1):+.0f} KiB and {per_minute(2):+.2f} descriptors a minute, "
              f"serve {per_minute(3):+.0f} KiB and {per_minute(4):+.2f} descriptors a minute"
              + ("" if judged else " (under three minutes: not judged)"))
    for col, name, slack, most in ((1, "recorder rss", max(8192, at60[1] // 10), 256),
                                   (2, "recorder descriptors", 8, 2),
                                   (3, "serve rss", max(8192, at60[3] // 10), 256),
                                   (4, "serve descriptors", 8 + 2 * a.playback, 2)):
        if not flat(col, slack):
            print(f"{name} climbs: {max(s[col] for s in second)} in the second minute, "
                  f"{max(s[col] for s in final)} in the last")
            ok = False
        if judged and per_minute(col) > most:
            print(f"{name} climbs: {per_minute(col):.1f} a minute from "
                  f"{window[0][0]:.0f} to {window[-1][0]:.0f} s, at most {most}")
            ok = False
    if a.samples:
        with open(a.samples, "w") as f:
            f.write("seconds,recorder_rss_kib,recorder_fds,serve_rss_kib,serve_fds\n")
            for row in samples:
                f.write(f"{row[0]:.0f},{row[1]},{row[2]},{row[3]},{row[4]}\n")
    print("soak: " + ("passed" if ok else "FAILED"))
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"kept {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
