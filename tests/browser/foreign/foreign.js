// The foreign page's attempts on the back end; the record is window.report.
'use strict';

const API = 'http://api.orvella:7776';
const APP = 'http://app.orvella:7776';

async function attempt(url, init) {
  try {
    const r = await fetch(url, init);
    return {type: r.type, status: r.status, body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}

function image(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({loaded: true});
    img.onerror = () => resolve({loaded: false});
    img.src = url;
  });
}

function channel() {
  return new Promise((resolve) => {
    const ws = new WebSocket('ws://api.orvella:7776/realtime');
    const seen = {opened: false};
    ws.onopen = () => {
      seen.opened = true;
      ws.send(JSON.stringify({type: 'startup', data: null}));
    };
    ws.onmessage = (m) => {
      seen.answer = m.data;
    };
    ws.onclose = (e) => {
      seen.closed = e.code;
      resolve(seen);
    };
  });
}

// A form post whose text/plain body reads as JSON; its answer lands in a
// frame this page cannot read.
function formPost() {
  return new Promise((resolve) => {
    const sink = document.querySelector('iframe[name=sink]');
    sink.addEventListener('load', () => {
      let readable = false;
      try {
        readable = sink.contentDocument !== null && sink.contentDocument.body !== null;
      } catch (e) {
        readable = false;
      }
      resolve({submitted: true, readable: readable});
    }, {once: true});
    document.getElementById('form').submit();
  });
}

// Frames the application page; it says so when it runs framed.
function frameApplication() {
  return new Promise((resolve) => {
    let ran = false;
    window.addEventListener('message', (e) => {
      if (e.data && e.data.framedApplicationRan) ran = true;
    });
    const frame = document.createElement('iframe');
    frame.addEventListener('load', () => {
      // The framed page posts before its load ends; give the message a moment.
      setTimeout(() => resolve({ran: ran}), 500);
    }, {once: true});
    frame.src = APP + '/test.html';
    document.body.appendChild(frame);
  });
}

async function run() {
  const out = {};
  // The shared libraries are for anyone to read.
  out.library = await attempt('http://common.orvella:7776/js/probe/1.0.0');
  out.get = await attempt(API + '/tiles/current');
  out.post = await attempt(API + '/tiles/update', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(['fetched']),
  });
  out.blind = await attempt(API + '/tiles/update', {
    method: 'POST',
    mode: 'no-cors',
    headers: {'Content-Type': 'text/plain'},
    body: JSON.stringify(['blind']),
  });
  // An image request is a GET without Origin and without a body.
  out.image = await image(API + '/tiles/update');
  out.channel = await channel();
  out.form = await formPost();
  out.frame = await frameApplication();
  return out;
}

window.report = run();
