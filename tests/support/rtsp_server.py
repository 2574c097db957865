#!/usr/bin/python3
"""A loopback RTSP server for the camera tests.

Serves /cam: H.264 (x264) or H.265 (x265) from a moving test picture with
PCMA audio (8 kHz), or AAC (48 kHz) with --aac, from a test tone. Prints the
stream's URL on stdout once it accepts connections and runs until killed.

  rtsp_server.py [--port N] [--size WxH] [--fps N] [--gop N]
                 [--codec h264|h265] [--bframes N]
                 [--user NAME:PASSWORD] [--no-audio | --aac]

--bframes N (default 0) lets the encoder put up to N B-frames between
reference frames: the stream is then sent in decoding order, and its RTP
timestamps (the presentation times) step back and forth.

--port 0 (the default) takes a free port. The media is shared: every client
connected at the same time gets the same packets from one encoder, so a test
can compare what one client recorded with what another one received.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def not_seekable(pad, info):
    # A seeking query is created answering "not seekable"; handled as it is.
    if info.get_query().type != Gst.QueryType.SEEKING:
        return Gst.PadProbeReturn.OK
    return Gst.PadProbeReturn.HANDLED


def on_media_configure(factory, media):
    # A camera cannot go back in time. The test sources could: a client's
    # PLAY asks for the stream from its start, and a seekable media is then
    # seeked there, which restarts the shared stream for the clients already
    # watching (the test picture from its first frame, a new key frame, the
    # access unit in flight cut off). Answering the seeking query with "not
    # seekable" keeps one uninterrupted stream for every client, as a
    # camera sends it.
    bin_ = media.get_element()
    for name in ("vsrc", "asrc"):
        src = bin_.get_by_name(name)
        if src is not None:
            src.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, not_seekable)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--gop", type=int, default=25)
    ap.add_argument("--codec", choices=("h264", "h265"), default="h264")
    ap.add_argument("--bframes", type=int, default=0)
    ap.add_argument("--user", default="")
    ap.add_argument("--no-audio", action="store_true")
    ap.add_argument("--aac", action="store_true")
    a = ap.parse_args()
    w, h = (int(v) for v in a.size.split("x"))

    Gst.init(None)
    video = (
        f"videotestsrc name=vsrc is-live=true pattern=ball ! "
        f"video/x-raw,width={w},height={h},framerate={a.fps}/1 ! "
    )
    # The zero-latency tuning turns B-frames off.
    if a.codec == "h264":
        # Without a profile the payloader settles on constrained baseline,
        # which has no B-frames.
        tune, profile = ("tune=zerolatency ", "") if a.bframes == 0 else (
            f"bframes={a.bframes} b-adapt=false ", ",profile=main")
        video += (
            f"x264enc {tune}speed-preset=ultrafast key-int-max={a.gop} "
            f"bitrate=500 threads=1 ! video/x-h264,stream-format=byte-stream,alignment=au{profile} ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1"
        )
    else:
        tune = "tune=zerolatency " if a.bframes == 0 else ""
        options = f"bframes={a.bframes}:b-adapt=0:frame-threads=1:pools=1:repeat-headers=1"
        video += (
            f"x265enc {tune}speed-preset=ultrafast key-int-max={a.gop} bitrate=500 "
            f'option-string="{options}" ! video/x-h265,stream-format=byte-stream,alignment=au ! '
            "rtph265pay name=pay0 pt=96 config-interval=-1"
        )
    tone = " audiotestsrc name=asrc is-live=true wave=sine freq=440 ! "
    if a.no_audio:
        audio = ""
    elif a.aac:
        audio = tone + (
            "audio/x-raw,rate=48000,channels=1 ! avenc_aac ! rtpmp4gpay name=pay1 pt=97"
        )
    else:
        audio = tone + "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8"

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(f"( {video}{audio} )")
    factory.set_shared(True)
    factory.connect("media-configure", on_media_configure)
    if a.user:
        name, _, password = a.user.partition(":")
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "camera")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(name, password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("camera", "media.factory.access", True)
        permissions.add_permission_for_role("camera", "media.factory.construct", True)
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr, flush=True)
        return 1
    print(f"rtsp://127.0.0.1:{server.get_bound_port()}/cam", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
