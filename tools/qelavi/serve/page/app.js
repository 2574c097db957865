// The camera page: a grid of live cameras, the recordings per camera and day,
// playback from a chosen time. Plain script, no libraries. Each thing on
// screen (a camera's tile, the player, the recordings list) is one object
// that owns its requests and timers and lets them go when it goes.
'use strict';

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'text') e.textContent = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

const pad = (n) => String(n).padStart(2, '0');

// Waits `ms`, or less when `signal` is aborted.
function sleep(ms, signal) {
  return new Promise((ok) => {
    if (signal && signal.aborted) return ok();
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      if (signal) signal.removeEventListener('abort', done);
      ok();
    }
    if (signal) signal.addEventListener('abort', done, { once: true });
  });
}

function aborted() { return new DOMException('stopped', 'AbortError'); }

// Times: a time is the browser's local time, and every time shown says its
// zone.
const kClock = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' };
const clockFormat = new Intl.DateTimeFormat(undefined, { ...kClock, timeZoneName: 'short' });
const dateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit', ...kClock, timeZoneName: 'short' });
const dayFormat = new Intl.DateTimeFormat(undefined, {
  weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
function clockAt(us) { return clockFormat.format(new Date(us / 1000)); }
function dateTimeAt(us) { return dateTimeFormat.format(new Date(us / 1000)); }
function zoneAt(us) {
  const z = clockFormat.formatToParts(new Date(us / 1000)).find((p) => p.type === 'timeZoneName');
  return z ? z.value : '';
}
function localDay(us) {
  const d = new Date(us / 1000);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
}
// Microseconds since 1970 of a time as the server writes it
// ("2026-12-25T04:15:00.250000Z"); NaN for anything else.
function usOfServerTime(text) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,6}))?Z$/.exec(text || '');
  if (!m) return NaN;
  return Date.parse(m[1] + 'Z') * 1000 + Number((m[2] || '').padEnd(6, '0'));
}
function duration(s) {
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + r + ' s';
}

// What a failed answer says: the server's own reason when it gives one.
async function failure(r, what) {
  let why = 'HTTP ' + r.status;
  try {
    const j = await r.json();
    if (j && j.error) why = j.error;
  } catch (e) { /* not JSON: the status says it */ }
  return what + ': ' + why;
}

// Lists and snapshots go at most two at a time. A browser opens only six
// connections to one server, and each live stream keeps one for itself.
const kShortRequests = 2;
let shortRunning = 0;
const shortWaiting = [];
async function shortRequest(url, read, signal) {
  while (shortRunning >= kShortRequests) await new Promise((ok) => shortWaiting.push(ok));
  ++shortRunning;
  try {
    const r = await fetch(url, { credentials: 'same-origin', signal });
    if (r.status === 401) { location.reload(); throw new Error('not signed in'); }
    if (!r.ok) throw new Error(await failure(r, url.split('?')[0]));
    return await read(r);
  } finally {
    --shortRunning;
    const next = shortWaiting.shift();
    if (next) next();
  }
}
const getJson = (url) => shortRequest(url, (r) => r.json());

// Runs `fn` now and then `ms` after each run has ended, so that a slow
// answer never has a second request queue up behind it.
async function every(ms, fn) {
  for (;;) {
    try {
      await fn();
    } catch (e) {
      $('status').textContent = e.message || String(e);
    }
    await sleep(ms);
  }
}

// The parts of a multipart/x-mixed-replace body: onPart(bytes, headerText)
// for each. Returns when the body ends.
async function readParts(body, onPart) {
  const reader = body.getReader();
  let buf = new Uint8Array(0);
  const more = async () => {
    const { value, done } = await reader.read();
    if (done) return false;
    const b = new Uint8Array(buf.length + value.length);
    b.set(buf);
    b.set(value, buf.length);
    buf = b;
    return true;
  };
  const headEnd = () => {
    for (let i = 0; i + 3 < buf.length; ++i)
      if (buf[i] === 13 && buf[i + 1] === 10 && buf[i + 2] === 13 && buf[i + 3] === 10) return i;
    return -1;
  };
  for (;;) {
    let end;
    while ((end = headEnd()) < 0) if (!(await more())) return;
    const head = new TextDecoder().decode(buf.subarray(0, end));
    const m = /content-length:\s*(\d+)/i.exec(head);
    if (!m) throw new Error('the stream has a picture without its length');
    const start = end + 4, stop = start + Number(m[1]);
    while (buf.length < stop) if (!(await more())) return;
    onPart(buf.subarray(start, stop), head);
    buf = buf.slice(stop);
  }
}
function partHeader(head, name) {
  const m = new RegExp('^' + name + ':[ \\t]*(.*?)\\r?$', 'im').exec(head);
  return m ? m[1] : null;
}

// An <img> showing pictures one after another from blobs. Each picture is
// decoded aside first and put on show only then, so the <img> never stands
// empty while the next one loads; one picture decodes at a time (one that
// comes meanwhile replaces the one waiting), and each URL is let go once
// its picture is replaced.
class Picture {
  constructor(img) {
    this.img = img;
    this.shownUrl = null;
    this.busy = false;
    this.waiting = null;
    this.generation = 0;
  }
  show(blob) {
    if (this.busy) this.waiting = blob;
    else this.load(blob);
  }
  load(blob) {
    this.busy = true;
    const generation = this.generation;
    const url = URL.createObjectURL(blob);
    const aside = new Image();
    aside.src = url;
    aside.decode().then(() => {
      if (generation !== this.generation) return URL.revokeObjectURL(url);
      this.img.src = url;
      if (this.shownUrl) URL.revokeObjectURL(this.shownUrl);
      this.shownUrl = url;
    }, () => URL.revokeObjectURL(url)).finally(() => {
      if (generation !== this.generation) return;
      this.busy = false;
      const next = this.waiting;
      this.waiting = null;
      if (next) this.load(next);
    });
  }
  release() {
    ++this.generation;
    this.busy = false;
    this.waiting = null;
    this.img.removeAttribute('src');
    if (this.shownUrl) URL.revokeObjectURL(this.shownUrl);
    this.shownUrl = null;
  }
}

function whenIdle(sb) {
  return sb.updating ? new Promise((ok) => sb.addEventListener('updateend', ok, { once: true }))
                     : Promise.resolve();
}

// Lets go of what has been played more than `keep` seconds ago.
async function dropPlayed(sb, video, keep) {
  await whenIdle(sb);
  const b = sb.buffered;
  const until = video.currentTime - keep;
  if (b.length && b.start(0) < until - 1) {
    sb.remove(0, until);
    await whenIdle(sb);
  }
}

// Appends one piece; when the browser has no room for it, what was played
// goes first and the piece waits for the player to make room.
async function appendPiece(sb, data, video, signal) {
  for (let tries = 0; ; ++tries) {
    await whenIdle(sb);
    try {
      sb.appendBuffer(data);
      await whenIdle(sb);
      return;
    } catch (e) {
      if (e.name !== 'QuotaExceededError' || tries >= 100) throw e;
      await dropPlayed(sb, video, 1);
      await sleep(200, signal);
      if (signal.aborted) throw aborted();
    }
  }
}

// Starts the video at its first buffered frame; `always` also after a
// pause (a live view), else only the first time.
function keepPlaying(video, sb, always) {
  const b = sb.buffered;
  if (!b.length) return;
  if (video.currentTime < b.start(0)) video.currentTime = b.start(0);
  if (video.paused && (always || !video.dataset.started)) {
    video.dataset.started = '1';
    video.play().catch(() => { delete video.dataset.started; });
  }
}

function openSource(video, signal) {
  const ms = new MediaSource();
  video.src = URL.createObjectURL(ms);
  return new Promise((ok, fail) => {
    ms.addEventListener('sourceopen', () => { URL.revokeObjectURL(video.src); ok(ms); }, { once: true });
    signal.addEventListener('abort', () => fail(aborted()), { once: true });
  });
}

const kMp4Type = 'video/mp4; codecs="avc1.640028"';

// Fragmented MP4 of a live H.264 camera, fed to the <video> piece by piece
// as it arrives. Far behind the newest frame, the video jumps ahead to it.
async function playLive(video, url, signal, onPiece) {
  const ms = await openSource(video, signal);
  const sb = ms.addSourceBuffer(kMp4Type);
  const r = await fetch(url, { credentials: 'same-origin', signal });
  if (!r.ok) throw new Error(await failure(r, 'live'));
  const reader = r.body.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    await appendPiece(sb, value, video, signal);
    onPiece();
    const b = sb.buffered;
    if (b.length) {
      const end = b.end(b.length - 1);
      if (end - video.currentTime > 3) video.currentTime = end - 0.3;
      if (end - b.start(0) > 30) await dropPlayed(sb, video, 10);
      keepPlaying(video, sb, true);
    }
  }
}

// Playback of a recording: the page reads the stream only while little is
// buffered ahead of what plays, and the server sends only as fast as the page
// reads, so an hour of video never outgrows the browser's buffer; what has
// been played is let go. A stream the server gave up on while the player was
// paused is asked for again from the end of what is buffered.
async function playRecording(video, urlFrom, fromUs, signal, onOrigin) {
  const ms = await openSource(video, signal);
  const sb = ms.addSourceBuffer(kMp4Type);
  let origin = null;  // wall-clock time of the video's time 0
  let again = 0;
  for (;;) {
    const r = await fetch(urlFrom(fromUs), { credentials: 'same-origin', signal });
    if (!r.ok) throw new Error(await failure(r, 'playback'));
    const first = usOfServerTime(r.headers.get('X-First-Frame-Time'));
    if (origin === null) {
      origin = Number.isNaN(first) ? fromUs : first;
      onOrigin(origin);
    }
    await whenIdle(sb);
    sb.timestampOffset = Number.isNaN(first) ? 0 : (first - origin) / 1e6;
    const reader = r.body.getReader();
    try {
      for (;;) {
        for (;;) {
          const b = sb.buffered;
          const ahead = b.length ? b.end(b.length - 1) - video.currentTime : 0;
          if (ahead < Math.min(60, Math.max(15, 8 * video.playbackRate))) break;
          await sleep(200, signal);
          if (signal.aborted) throw aborted();
        }
        const { value, done } = await reader.read();
        if (done) {
          await whenIdle(sb);
          if (ms.readyState === 'open') ms.endOfStream();
          return;
        }
        await appendPiece(sb, value, video, signal);
        await dropPlayed(sb, video, 10);
        keepPlaying(video, sb, false);
        again = 0;
      }
    } catch (e) {
      const b = sb.buffered;
      if (signal.aborted || e.name === 'QuotaExceededError' || !b.length || ++again > 3) throw e;
      const end = b.end(b.length - 1);
      fromUs = origin + Math.round(end * 1e6);
      // The broken stream may have stopped inside a fragment: that part goes.
      await whenIdle(sb);
      sb.abort();
      while (!signal.aborted && end - video.currentTime > 5) await sleep(200, signal);
    }
  }
}

// The player of recordings: one playback at a time.
class Player {
  constructor() {
    this.abort = null;
    this.originUs = null;
    this.picture = new Picture($('playimg'));
    $('stop').addEventListener('click', () => this.close());
    const vid = $('playvid');
    vid.addEventListener('timeupdate', () => {
      if (this.originUs !== null) this.showAt(this.originUs + vid.currentTime * 1e6);
    });
  }

  release() {
    if (this.abort) this.abort.abort();
    this.abort = null;
    this.originUs = null;
    this.picture.release();
    const vid = $('playvid');
    vid.removeAttribute('src');
    vid.load();
    delete vid.dataset.started;
    $('playnote').replaceChildren();
    $('playerror').textContent = '';
  }

  close() {
    this.release();
    $('player').hidden = true;
  }

  showAt(us) { $('playat').textContent = 'at ' + dateTimeAt(us); }

  failed(e, signal) {
    if (signal.aborted) return;
    $('playerror').textContent = e.message || String(e);
  }

  play(camera, fromUs, toUs, codec) {
    this.release();
    const abort = new AbortController();
    this.abort = abort;
    const signal = abort.signal;
    const urlFrom = (us) => '/play?camera=' + encodeURIComponent(camera) + '&from=' +
                            (us / 1e6).toFixed(6) + (toUs ? '&to=' + (toUs / 1e6).toFixed(6) : '');
    const img = $('playimg'), vid = $('playvid'), note = $('playnote');
    // H.265 is streamed as fragmented MP4 too, but this browser cannot decode
    // it: the stream is offered for a player that can.
    const hevc = ['HEVC', 'H265', 'HVC1'].includes(codec);
    img.hidden = codec === 'H264' || hevc;
    vid.hidden = codec !== 'H264';
    note.hidden = !hevc;
    $('playing').textContent = camera + ' from ' + dateTimeAt(fromUs);
    $('playat').textContent = '';
    if (hevc) {
      note.append('H.265 cannot be decoded by this browser. ',
                  el('a', { href: urlFrom(fromUs), download: camera + '.mp4',
                            text: 'Download this playback' }),
                  ' (fragmented MP4, copied as recorded) to watch it in a video player.');
    } else if (codec === 'H264') {
      this.originUs = null;
      playRecording(vid, urlFrom, fromUs, signal, (us) => { this.originUs = us; })
        .catch((e) => this.failed(e, signal));
    } else {
      this.playPictures(urlFrom(fromUs), signal).catch((e) => this.failed(e, signal));
    }
    $('player').hidden = false;
  }

  async playPictures(url, signal) {
    const r = await fetch(url, { credentials: 'same-origin', signal });
    if (!r.ok) throw new Error(await failure(r, 'playback'));
    await readParts(r.body, (jpeg, head) => {
      this.picture.show(new Blob([jpeg], { type: 'image/jpeg' }));
      const at = usOfServerTime(partHeader(head, 'X-Frame-Time'));
      if (!Number.isNaN(at)) this.showAt(at);
    });
  }
}

// One camera's tile, from the first time the camera is seen until the page
// goes: its live stream follows the camera from recording to recording, as
// the server's does. A camera that stops recording keeps its tile, marked
// offline, and its picture comes back when it records again.
class Tile {
  constructor(number) {
    this.number = number;
    this.kind = null;
    this.abort = null;
    this.online = true;
    this.missingSince = null;
    this.lastFrameAt = 0;  // when the live stream last brought a frame
    this.wake = [];
    this.box = el('div', { class: 'view' });
    this.nameEl = el('span', { class: 'name' });
    this.sizeEl = el('span');
    this.fpsEl = el('span');
    this.codecEl = el('span');
    this.sinceEl = el('span');
    this.stateEl = el('span', { class: 'state' });
    this.noteEl = el('span', { class: 'note' });
    const snap = el('button', { type: 'button', text: 'Snapshot' });
    snap.addEventListener('click',
                          () => window.open(snapshotUrl(this.number), '_blank'));
    this.el = el('div', { class: 'cam', id: 'cam-' + number }, this.box,
                 el('div', { class: 'info' }, this.nameEl, this.sizeEl, this.fpsEl, this.codecEl,
                    this.sinceEl, snap, this.stateEl, this.noteEl));
  }

  update(c) {
    this.el.setAttribute('data-file', c.file);
    this.nameEl.textContent = c.number + ': ' + c.name;
    this.sizeEl.textContent = c.width ? c.width + '\u00d7' + c.height : '';
    this.fpsEl.textContent = c.fps ? (+c.fps).toFixed(2).replace(/\.?0+$/, '') + ' fps' : '';
    this.codecEl.textContent = c.codec || '';
    this.sinceEl.textContent = c.recording_since_us
      ? 'recording since ' + dateTimeAt(c.recording_since_us) : '';
    this.noteEl.textContent = c.live === 'snapshot'
      ? c.codec + ' is shown here as a still picture of its newest frame, refreshed every second.'
      : c.live === 'none' ? 'Nothing on disk yet.' : '';
    this.setOnline(true);
    if (c.live !== this.kind) this.start(c.live);
  }

  // Not in the camera list. Between two recordings a camera names no file
  // until the next one has its first frames on the disk, which with short
  // files can take seconds: the tile goes offline only when the camera has
  // been missing for a while and its stream brought nothing meanwhile.
  missing() {
    const now = Date.now();
    if (this.missingSince === null) this.missingSince = now;
    if (this.online && now - this.missingSince >= kOfflineAfterMs &&
        now - this.lastFrameAt >= kOfflineAfterMs) {
      this.online = false;
      this.el.classList.add('offline');
      this.stateEl.textContent = 'offline since ' + clockAt(Date.now() * 1000);
    }
  }

  setOnline() {
    this.missingSince = null;
    if (this.online) return;
    this.online = true;
    this.el.classList.remove('offline');
    this.stateEl.textContent = '';
    for (const w of this.wake.splice(0)) w();
  }

  async untilOnline(signal) {
    while (!this.online && !signal.aborted) {
      await new Promise((ok) => {
        this.wake.push(ok);
        signal.addEventListener('abort', ok, { once: true });
      });
    }
  }

  problem(text) {
    if (this.online) this.stateEl.textContent = text;
  }

  start(kind) {
    this.stop();
    this.kind = kind;
    const abort = new AbortController();
    this.abort = abort;
    let view;
    if (kind === 'mjpeg') {
      view = el('img', { class: 'live', alt: 'camera ' + this.number + ' live' });
    } else if (kind === 'mp4') {
      view = el('video', { class: 'live', autoplay: '', muted: '', playsinline: '' });
      view.muted = true;
    } else if (kind === 'snapshot') {
      view = el('img', { class: 'still', alt: 'camera ' + this.number });
    } else {
      view = el('div', { class: 'still' });
    }
    this.view = view;
    this.picture = view.tagName === 'IMG' ? new Picture(view) : null;
    this.box.replaceChildren(view);
    if (kind === 'mjpeg' || kind === 'mp4' || kind === 'snapshot') this.run(kind, abort.signal);
  }

  stop() {
    if (this.abort) this.abort.abort();
    this.abort = null;
    if (this.picture) this.picture.release();
    if (this.view && this.view.tagName === 'VIDEO') {
      this.view.removeAttribute('src');
      this.view.load();
    }
  }

  remove() {
    this.stop();
    this.el.remove();
  }

  // The stream, or the snapshots, for as long as the tile shows this kind;
  // a stream that ends or fails is opened again, sooner after a long run.
  async run(kind, signal) {
    let wait = 1000;
    while (!signal.aborted) {
      if (kind !== 'snapshot') await this.untilOnline(signal);
      if (signal.aborted) return;
      const began = Date.now();
      try {
        if (kind === 'mjpeg') await this.mjpeg(signal);
        else if (kind === 'mp4')
          await playLive(this.view, '/live?camera=' + this.number, signal,
                         () => { this.lastFrameAt = Date.now(); });
        else await this.snapshots(signal);
      } catch (e) {
        if (signal.aborted) return;
        this.problem(e.message || String(e));
      }
      if (Date.now() - began > 10000) wait = 1000;
      await sleep(wait, signal);
      wait = Math.min(wait * 2, 10000);
    }
  }

  async mjpeg(signal) {
    const r = await fetch('/live?camera=' + this.number, { credentials: 'same-origin', signal });
    if (!r.ok) throw new Error(await failure(r, 'live'));
    await readParts(r.body, (jpeg, head) => {
      this.picture.show(new Blob([jpeg], { type: 'image/jpeg' }));
      this.lastFrameAt = Date.now();
      const rec = partHeader(head, 'X-Recording');
      if (rec) this.el.setAttribute('data-recording', rec);
      this.problem('');
    });
  }

  // A new picture once a second, the next asked for only when the last one
  // came. A newer frame than the last one shows that the camera records;
  // while it is offline a picture is asked for only every few seconds, and
  // a newer frame brings the tile back.
  async snapshots(signal) {
    let frameTime = null;
    for (;;) {
      const began = Date.now();
      const got = await shortRequest(snapshotUrl(this.number) + '&t=' + began,
                                     async (r) => ({ blob: await r.blob(),
                                                     time: r.headers.get('X-Frame-Time') }),
                                     signal);
      if (got.time !== frameTime) {
        if (frameTime !== null) {
          this.lastFrameAt = Date.now();
          this.setOnline();
        }
        frameTime = got.time;
        this.picture.show(got.blob);
      }
      this.problem('');
      await sleep(Math.max(0, (this.online ? 1000 : 5000) - (Date.now() - began)), signal);
      if (signal.aborted) return;
    }
  }
}

// The newest picture of live camera `number`.
function snapshotUrl(number) { return '/snapshot?number=' + number; }

const kOfflineAfterMs = 15000;
const tiles = new Map();  // camera number -> its tile

async function refreshCameras() {
  let cams;
  try {
    cams = await getJson('/api/cameras');
  } catch (e) {
    $('status').textContent = 'cameras: ' + e.message;
    return;
  }
  $('status').textContent = '';
  const seen = new Set();
  for (const c of cams) {
    seen.add(c.number);
    let t = tiles.get(c.number);
    if (!t) {
      t = new Tile(c.number);
      tiles.set(c.number, t);
      const after = [...tiles.values()].filter((o) => o.number > c.number && o.el.isConnected)
        .sort((a, b) => a.number - b.number)[0];
      $('grid').insertBefore(t.el, after ? after.el : null);
    }
    t.update(c);
  }
  for (const [n, t] of tiles) if (!seen.has(n)) t.missing();
  $('nocams').hidden = cams.length > 0;
}

// Puts `wanted` as the children of `box`, in order. Elements already in the
// right order stay where they are, so that one being typed into keeps its
// focus and its text.
function placeChildren(box, wanted) {
  const keep = new Set(wanted);
  for (const c of [...box.children]) if (!keep.has(c)) c.remove();
  wanted.forEach((w, i) => {
    if (box.children[i] !== w) box.insertBefore(w, box.children[i] || null);
  });
}

// The moment `value` ("HH:MM" or "HH:MM:SS", local time) within recording
// `r`: on the day it starts, or the next one when it runs past midnight.
function momentIn(r, value) {
  const m = /^(\d\d):(\d\d)(?::(\d\d))?/.exec(value || '');
  if (!m) return null;
  const d = new Date(r.start_us / 1000);
  d.setHours(+m[1], +m[2], +(m[3] || 0), 0);
  let us = d.getTime() * 1000;
  if (us < r.start_us - 1e6) {
    d.setDate(d.getDate() + 1);
    d.setHours(+m[1], +m[2], +(m[3] || 0), 0);
    if (d.getTime() * 1000 <= r.end_us) us = d.getTime() * 1000;
  }
  return Math.max(r.start_us, us);
}

// The recordings, per camera and local day. Each row is kept from one
// refresh to the next (its time field keeps what a user typed); only its
// figures change.
class RecordingList {
  constructor(box) {
    this.box = box;
    this.cameras = new Map();  // name -> {el, days: Map(day -> {el, table, rows})}
    this.rows = new Map();     // camera + file -> row
  }

  row(camera, r) {
    const key = camera + '\n' + r.file;
    let row = this.rows.get(key);
    if (!row) {
      const input = el('input', { type: 'time', step: '1', 'aria-label': 'play from' });
      const d = new Date(r.start_us / 1000);
      input.value = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
      const go = el('button', { type: 'button', text: 'Play' });
      const cells = [el('td'), el('td'), el('td'), el('td')];
      row = { el: el('tr', { 'data-file': r.file }, ...cells, el('td', {}, input, ' ', go)),
              cells, input, rec: r };
      go.addEventListener('click', () => {
        const at = momentIn(row.rec, input.value);
        if (at === null) {
          $('recstatus').textContent = 'Play from: give a time as HH:MM:SS.';
          return;
        }
        $('recstatus').textContent = '';
        play(camera, at, null, row.rec.codec);
      });
      this.rows.set(key, row);
    }
    row.rec = r;
    const [start, end, length, video] = row.cells;
    start.textContent = clockAt(r.start_us);
    end.textContent = r.being_recorded ? 'recording'
                      : localDay(r.end_us) === localDay(r.start_us) ? clockAt(r.end_us)
                      : dateTimeAt(r.end_us);
    length.textContent = duration(r.duration_s);
    video.textContent = r.codec + ' ' + r.width + '\u00d7' + r.height;
    return row;
  }

  update(list) {
    const cams = [];
    const used = new Set();
    for (const cam of list) {
      let c = this.cameras.get(cam.camera);
      if (!c) {
        c = { el: el('div', { class: 'camera' }, el('div', { class: 'camhead', text: cam.camera })),
              days: new Map() };
        this.cameras.set(cam.camera, c);
      }
      cams.push(c.el);
      // The server groups by UTC day; the page by the day here.
      const byDay = new Map();
      for (const day of cam.days)
        for (const r of day.recordings) {
          const k = localDay(r.start_us);
          if (!byDay.has(k)) byDay.set(k, []);
          byDay.get(k).push(r);
        }
      const days = [];
      for (const [k, recs] of byDay) {
        let d = c.days.get(k);
        if (!d) {
          const zone = zoneAt(recs[0].start_us);
          const table = el('table', {},
            el('tr', {}, el('th', { text: 'start' }), el('th', { text: 'end' }),
               el('th', { text: 'duration' }), el('th', { text: 'video' }),
               el('th', { text: 'play from (' + zone + ')' })));
          d = { el: el('div', { class: 'daybox' },
                       el('div', { class: 'day', text: dayFormat.format(new Date(recs[0].start_us / 1000)) }),
                       table),
                table };
          c.days.set(k, d);
        }
        days.push(d.el);
        const rows = [d.table.rows[0]];
        for (const r of recs) {
          const row = this.row(cam.camera, r);
          used.add(cam.camera + '\n' + r.file);
          rows.push(row.el);
        }
        placeChildren(d.table.tBodies[0] || d.table, rows);
      }
      for (const [k, d] of c.days) if (!days.includes(d.el)) c.days.delete(k);
      placeChildren(c.el, [c.el.firstChild, ...days]);
    }
    for (const [k] of this.rows) if (!used.has(k)) this.rows.delete(k);
    for (const [k, c] of this.cameras) if (!cams.includes(c.el)) this.cameras.delete(k);
    placeChildren(this.box, cams);
  }
}

const recordings = new RecordingList($('recordings'));

async function refreshRecordings() {
  let list;
  try {
    list = await getJson('/api/recordings');
  } catch (e) {
    $('recstatus').textContent = 'recordings: ' + e.message;
    return;
  }
  if ($('recstatus').textContent.startsWith('recordings: ')) $('recstatus').textContent = '';
  recordings.update(list);
}

const player = new Player();
function play(camera, fromUs, toUs, codec) { player.play(camera, fromUs, toUs, codec); }

every(3000, refreshCameras);
every(15000, refreshRecordings);
