#!/bin/sh
# Installs the Debian packages the build and the tests need, only those that
# are missing. Runs as root on a fresh Debian 12 machine; elsewhere it uses
# sudo when it is there.
set -e
PKGS="cmake make g++ ccache pkg-config libgtest-dev libgmock-dev libbenchmark-dev
ffmpeg sox gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
libturbojpeg0-dev libcli11-dev nlohmann-json3-dev
libavformat-dev libavcodec-dev libavutil-dev libswscale-dev clang libclang-rt-14-dev valgrind
libtomlplusplus-dev libcpp-httplib-dev libsqlite3-dev chromium python3-gi python3-websocket tzdata
gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
gstreamer1.0-libav gstreamer1.0-plugins-base-apps mediainfo vlc-bin vlc-plugin-base"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && SUDO=sudo
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
