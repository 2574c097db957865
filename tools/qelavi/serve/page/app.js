// The camera page: a grid of live cameras, the recordings per camera and day,
// playback from a chosen time. Plain script, no libraries.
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

function localTime(us) { return new Date(us / 1000).toLocaleString(); }
function duration(s) {
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + r + ' s';
}

async function getJson(url) {
  const r = await fetch(url, { credentials: 'same-origin' });
  if (r.status === 401) { location.reload(); throw new Error('not signed in'); }
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

const shown = new Map();  // camera number -> its tile

// Fragmented MP4 of a live H.264 camera, fed to the <video> piece by piece
// through Media Source Extensions as it arrives. Far behind the newest
// frame, the video jumps ahead to it.
async function playMp4(video, url, live) {
  const ms = new MediaSource();
  video.src = URL.createObjectURL(ms);
  await new Promise((r) => ms.addEventListener('sourceopen', r, { once: true }));
  const sb = ms.addSourceBuffer('video/mp4; codecs="avc1.640028"');
  const r = await fetch(url, { credentials: 'same-origin' });
  const reader = r.body.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) {
      // A played range is complete: the video ends on its last frame.
      if (!live && ms.readyState === 'open') {
        if (sb.updating) await new Promise((ok) => sb.addEventListener('updateend', ok, { once: true }));
        ms.endOfStream();
      }
      break;
    }
    if (sb.updating) await new Promise((ok) => sb.addEventListener('updateend', ok, { once: true }));
    sb.appendBuffer(value);
    await new Promise((ok) => sb.addEventListener('updateend', ok, { once: true }));
    const b = sb.buffered;
    if (b.length) {
      const end = b.end(b.length - 1);
      if (video.currentTime < b.start(0)) video.currentTime = b.start(0);
      if (live && end - video.currentTime > 3) video.currentTime = end - 0.3;
      if (live && end - b.start(0) > 30 && !sb.updating) sb.remove(b.start(0), end - 10);
      if (video.paused) video.play().catch(() => {});
    }
  }
}

function cameraTile(c) {
  const tile = el('div', { class: 'cam', id: 'cam-' + c.number, 'data-file': c.file });
  let view;
  if (c.live === 'mjpeg') {
    view = el('img', { src: '/live?camera=' + c.number, alt: 'camera ' + c.number + ' live',
                       class: 'live' });
  } else if (c.live === 'mp4') {
    view = el('video', { class: 'live', autoplay: '', muted: '', playsinline: '' });
    view.muted = true;
    playMp4(view, '/live?camera=' + c.number, true);
  } else {
    view = el('img', { class: 'still', alt: 'camera ' + c.number });
    const refresh = () => { view.src = '/snapshot?number=' + c.number + '&t=' + Date.now(); };
    if (c.codec) { refresh(); setInterval(refresh, 1000); }
  }
  const snap = el('button', { type: 'button', text: 'Snapshot' });
  snap.addEventListener('click', () => window.open('/snapshot?number=' + c.number, '_blank'));
  const info = el('div', { class: 'info' },
    el('span', { class: 'name', text: c.number + ': ' + c.name }),
    el('span', { text: c.width ? c.width + '\u00d7' + c.height : '' }),
    el('span', { text: c.fps ? (+c.fps).toFixed(2).replace(/\.?0+$/, '') + ' fps' : '' }),
    el('span', { text: c.codec || '' }),
    el('span', { text: c.recording_since_us ? 'recording since ' + localTime(c.recording_since_us) : '' }),
    snap);
  if (c.live === 'snapshot' || c.live === 'none')
    info.append(el('span', { class: 'note',
      text: c.codec ? c.codec + ' is shown here as a still picture of its newest frame, ' +
                      'refreshed every second.' : 'Nothing on disk yet.' }));
  tile.append(view, info);
  return tile;
}

async function refreshCameras() {
  let cams;
  try { cams = await getJson('/api/cameras'); } catch (e) { $('status').textContent = e.message; return; }
  $('status').textContent = '';
  const seen = new Set();
  for (const c of cams) {
    seen.add(c.number);
    const old = shown.get(c.number);
    if (old && old.getAttribute('data-file') === c.file) continue;
    const tile = cameraTile(c);
    if (old) old.replaceWith(tile); else $('grid').append(tile);
    shown.set(c.number, tile);
  }
  for (const [n, tile] of shown) if (!seen.has(n)) { tile.remove(); shown.delete(n); }
  $('nocams').hidden = cams.length > 0;
}

function play(camera, fromUs, toUs, codec) {
  const url = '/play?camera=' + encodeURIComponent(camera) + '&from=' + (fromUs / 1e6).toFixed(3) +
              (toUs ? '&to=' + (toUs / 1e6).toFixed(3) : '');
  const img = $('playimg'), vid = $('playvid'), note = $('playnote');
  img.removeAttribute('src');
  vid.removeAttribute('src');
  // H.265 is streamed as fragmented MP4 too, but this browser cannot decode
  // it: the stream is offered for a player that can.
  const hevc = ['HEVC', 'H265', 'HVC1'].includes(codec);
  img.hidden = codec === 'H264' || hevc;
  vid.hidden = codec !== 'H264';
  note.hidden = !hevc;
  note.replaceChildren();
  if (hevc) {
    note.append('H.265 cannot be decoded by this browser. ',
                el('a', { href: url, download: camera + '.mp4', text: 'Download this playback' }),
                ' (fragmented MP4, copied as recorded) to watch it in a video player.');
  } else if (codec === 'H264') {
    playMp4(vid, url, false);
  } else {
    img.src = url;
  }
  $('playing').textContent = camera + ' from ' + localTime(fromUs);
  $('player').hidden = false;
}

function timeInput(rec) {
  const input = el('input', { type: 'time', step: '1' });
  const d = new Date(rec.start_us / 1000);
  const pad = (n) => String(n).padStart(2, '0');
  input.value = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  return input;
}

async function refreshRecordings() {
  let list;
  try { list = await getJson('/api/recordings'); } catch (e) { return; }
  const box = $('recordings');
  box.replaceChildren();
  for (const cam of list) {
    box.append(el('div', { class: 'camhead', text: cam.camera }));
    for (const day of cam.days) {
      box.append(el('div', { class: 'day', text: day.day }));
      const table = el('table', {},
        el('tr', {}, el('th', { text: 'start' }), el('th', { text: 'end' }),
           el('th', { text: 'duration' }), el('th', { text: 'video' }), el('th', { text: 'play from' })));
      for (const r of day.recordings) {
        const at = timeInput(r);
        const go = el('button', { type: 'button', text: 'Play' });
        go.addEventListener('click', () => {
          const base = new Date(r.start_us / 1000);
          const [h, m, s] = at.value.split(':').map(Number);
          base.setHours(h, m, s || 0, 0);
          play(cam.camera, Math.max(r.start_us, base.getTime() * 1000), null, r.codec);
        });
        table.append(el('tr', {},
          el('td', { text: localTime(r.start_us) }),
          el('td', { text: r.being_recorded ? 'recording' : localTime(r.end_us) }),
          el('td', { text: duration(r.duration_s) }),
          el('td', { text: r.codec + ' ' + r.width + '\u00d7' + r.height }),
          el('td', {}, at, ' ', go)));
      }
      box.append(table);
    }
  }
}

$('stop').addEventListener('click', () => {
  $('playimg').removeAttribute('src');
  $('playvid').removeAttribute('src');
  $('playnote').replaceChildren();
  $('player').hidden = true;
});
refreshCameras();
refreshRecordings();
setInterval(refreshCameras, 3000);
setInterval(refreshRecordings, 15000);
