#!/usr/bin/python3
"""The recorder under the load of a site: CAMERAS cameras of pre-encoded 720p30
H.264 at 2 Mbit/s, each read from a file in real time as a camera would send
it, recorded for SECONDS. Prints the benchmark row: total CPU of the recorder,
cameras per core, disk write rate against the sum of the streams, frames lost.

  bench/recorder_bench.py [--tool build/release/tools/qelavi] [--dir DIR]
                          [--cameras 32] [--seconds 60]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def written(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default="build/release/tools/qelavi")
    ap.add_argument("--dir", default="build/bench-data/recorder")
    ap.add_argument("--cameras", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()

    os.makedirs(a.dir, exist_ok=True)
    store = os.path.join(a.dir, "store")
    shutil.rmtree(store, ignore_errors=True)
    src = os.path.join(a.dir, "cam720p30.ts")
    if not os.path.exists(src):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30", "-t", "20", "-c:v", "libx264",
                        "-preset", "veryfast", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "2M",
                        "-g", "30", "-pix_fmt", "yuv420p", "-f", "mpegts", src], check=True)
    stream_bps = os.path.getsize(src) * 8 / 20.0
    config = os.path.join(a.dir, "recorder.toml")
    with open(config, "w") as f:
        f.write(f'[storage]\ndirectory = "{store}"\nsegment_seconds = 30\n\n')
        for i in range(a.cameras):
            f.write(f'[[camera]]\nname = "cam{i:02d}"\nnumber = {9000 + i}\nsource = "{src}"\n\n')
    env = dict(os.environ, QEL_OBJECT_NAMESPACE=f"bench{os.getpid()}")
    log = open(os.path.join(a.dir, "recorder.err"), "w")
    rec = subprocess.Popen([a.tool, "recorder", "--config", config], stderr=log, env=env)
    # Measure once every camera records, for the given time.
    status = os.path.join(store, "status.json")
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            st = json.load(open(status))
            if len(st["cameras"]) == a.cameras and all(c["state"] == "recording" for c in st["cameras"]):
                break
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.2)
    t0, c0, w0 = time.time(), ticks(rec.pid), written(rec.pid)
    f0 = sum(c["frames"] for c in json.load(open(status))["cameras"])
    time.sleep(a.seconds)
    t1, c1, w1 = time.time(), ticks(rec.pid), written(rec.pid)
    f1 = sum(c["frames"] for c in json.load(open(status))["cameras"])
    rec.send_signal(signal.SIGTERM)
    rc = rec.wait(60)
    st = json.load(open(status))
    lost = sum(c["dropped"] for c in st["cameras"])
    hz = os.sysconf("SC_CLK_TCK")
    cpu = (c1 - c0) / hz / (t1 - t0)
    disk = (w1 - w0) / (t1 - t0) * 8
    want = a.cameras * 30 * (t1 - t0)
    print(f"recorder, {a.cameras} cameras of 720p30 H.264 at "
          f"{stream_bps / 1e6:.2f} Mbit/s, {t1 - t0:.0f} s (exit {rc})")
    print(f"  total CPU          {cpu * 100:.1f} % of one core")
    print(f"  cameras per core   {a.cameras / cpu if cpu > 0 else float('inf'):.0f}")
    print(f"  disk write rate    {disk / 1e6:.1f} Mbit/s for {a.cameras * stream_bps / 1e6:.1f}"
          f" Mbit/s of streams ({disk / (a.cameras * stream_bps):.2f}x)")
    print(f"  frames written     {f1 - f0} ({want:.0f} at a steady 30 fps; each camera's file"
          f" is opened again every 20 s)")
    print(f"  frames lost        {lost} (read from a source and not stored)")
    return 0 if rc == 0 and lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
