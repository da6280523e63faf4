// What a plugin page tries against the API; the report goes to the
// application page that frames it.
'use strict';

const API = 'http://api.orvella:7776';
const APP = 'http://app.orvella:7776';

const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({directive: e.effectiveDirective, blocked: e.blockedURI});
});

async function attempt(url, init) {
  try {
    const r = await fetch(url, init);
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}

function channel() {
  return new Promise((resolve) => {
    let ws;
    try {
      ws = new WebSocket('ws://api.orvella:7776/realtime');
    } catch (e) {
      resolve({error: String(e)});
      return;
    }
    ws.onopen = () => {
      ws.close();
      resolve({opened: true});
    };
    ws.onerror = () => resolve({opened: false});
    ws.onclose = () => resolve({opened: false});
  });
}

function image(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({loaded: true});
    img.onerror = () => resolve({loaded: false});
    img.src = url;
  });
}

// Policy reports are queued tasks: wait for as many as attempts were blocked.
function reportsOf(count) {
  return new Promise((resolve) => {
    const end = Date.now() + 5000;
    const check = () => {
      if (violations.length >= count || Date.now() > end) resolve(violations.slice());
      else setTimeout(check, 10);
    };
    check();
  });
}

async function run() {
  const out = {library: window.probeLibrary || null};
  out.get = await attempt(API + '/tiles/current');
  out.post = await attempt(API + '/tiles/update', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(['plugin']),
  });
  out.channel = await channel();
  out.image = await image(API + '/identity');
  const blocked = [out.get, out.post].filter((a) => a.error).length + (out.channel.opened ? 0 : 1);
  out.violations = await reportsOf(blocked);
  window.parent.postMessage(out, APP);
}

run();
