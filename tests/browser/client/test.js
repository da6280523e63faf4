// The test client's script. Every probe records what the page could see; the
// whole record is window.report, a promise the test reads.
'use strict';

const API = 'http://api.orvella:7776';
const REALTIME = 'ws://api.orvella:7776/realtime';
const DATA = 'http://data.orvella:7776';
const PLUGIN = 'http://com.example.probe.plugins.orvella:7776';

const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({directive: e.effectiveDirective, blocked: e.blockedURI});
});

async function readable(url, init) {
  try {
    const r = await fetch(url, init);
    return {status: r.status, type: r.headers.get('Content-Type'), body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}

// Opens the channel, sends "startup" and keeps its answer; the messages the
// back end pushes before it are counted.
function realtime() {
  return new Promise((resolve) => {
    const seen = {opened: false, messages: 0};
    let ws;
    try {
      ws = new WebSocket(REALTIME);
    } catch (e) {
      resolve({error: String(e)});
      return;
    }
    ws.onopen = () => {
      seen.opened = true;
      ws.send(JSON.stringify({type: 'startup', data: null}));
    };
    ws.onmessage = (m) => {
      const frame = JSON.parse(m.data);
      if (frame.type === 'message') {
        seen.messages++;
        return;
      }
      seen.answer = frame;
      ws.close();
      resolve(seen);
    };
    ws.onclose = (e) => {
      seen.closed = e.code;
      resolve(seen);
    };
  });
}

function image(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({loaded: true, width: img.naturalWidth, height: img.naturalHeight});
    img.onerror = () => resolve({loaded: false});
    img.src = url;
  });
}

// Frames the plugin page and waits for the report it posts to us.
function plugin() {
  return new Promise((resolve) => {
    window.addEventListener('message', (e) => {
      if (e.origin === PLUGIN) resolve({origin: e.origin, report: e.data});
    });
    const frame = document.createElement('iframe');
    frame.src = PLUGIN + '/index.html';
    document.body.appendChild(frame);
  });
}

async function run() {
  const params = new URLSearchParams(location.search);
  const out = {};
  out.library = window.probeLibrary || null;
  const style = getComputedStyle(document.getElementById('state'));
  out.style = {color: style.color, marginLeft: style.marginLeft, paddingLeft: style.paddingLeft};
  // The policy is in force: a connection it does not list is refused.
  out.outside = await readable('http://localhost:7776/tiles/current');
  out.tilesBefore = await readable(API + '/tiles/current');
  out.update = await readable(API + '/tiles/update', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(['inbox', 'contacts']),
  });
  out.tilesAfter = await readable(API + '/tiles/current');
  out.realtime = await realtime();
  out.image = await image(DATA + (params.get('image') || '/x'));
  out.plugin = await plugin();
  out.violations = violations;
  document.getElementById('state').textContent = 'done';
  return out;
}

if (window.top !== window) {
  // Framed by some other page: say so, and do nothing else.
  window.top.postMessage({framedApplicationRan: true}, '*');
  window.report = Promise.resolve({framed: true});
} else {
  window.report = new Promise((resolve) => {
    document.addEventListener('DOMContentLoaded', () => resolve(run()));
  });
}
