'use strict';
// The demo web application: reads the cloud's state (the request waits until
// something changes) and sends the buttons' requests to its JSON API.

let state = null;
let fetchedAt = 0;

const $ = (id) => document.getElementById(id);

function text(el, value) { el.textContent = value; }

function pill(kind, label) {
  const s = document.createElement('span');
  s.className = 'pill ' + kind;
  s.textContent = label;
  return s;
}

function setMessage(msg, isError) {
  const m = $('message');
  m.textContent = msg;
  m.className = isError ? 'err' : '';
}

async function post(path, body) {
  const r = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Demo': '1' },
    body: JSON.stringify(body),
  });
  let data = {};
  try { data = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new Error(data.error || ('HTTP ' + r.status));
  return data;
}

function seconds(ms) {
  const s = ms / 1000;
  return s < 10 ? s.toFixed(1) + ' s' : Math.round(s) + ' s';
}

function renderAgent() {
  const el = $('agent');
  el.replaceChildren();
  const a = state && state.agent;
  if (!a) {
    el.append(pill('idle', 'none yet'), 'no agent has reported to the cloud yet');
    text($('tunnel'), 'tunnels ' + (state && state.tunnels ? 'on' : 'off') + ' in the dashboard');
    return;
  }
  const ago = a.seen_ms_ago + (Date.now() - fetchedAt);
  if (ago <= 5000) {
    el.append(pill('ok', 'running'), 'agent ' + a.version + ' running, pid ' + a.pid + ' · last heartbeat ' + seconds(ago) + ' ago');
  } else {
    el.append(pill('warn', 'silent'), 'agent ' + a.version + ' (pid ' + a.pid + ') not heard from for ' + seconds(ago));
  }
  const t = $('tunnel');
  t.replaceChildren();
  const want = state.tunnels ? 'on' : 'off';
  if (a.tunnel && a.tunnel.joined) t.append(pill('ok', 'joined'), a.tunnel.ip + ' · tunnels ' + want + ' in the dashboard');
  else t.append(pill('idle', 'not joined'), 'tunnels ' + want + ' in the dashboard');
}

function render() {
  if (!state) return;
  $('pairing-page').href = state.pairing_page;
  text($('pairing-page'), state.pairing_page);
  const p = $('paired');
  p.replaceChildren();
  if (state.paired) p.append(pill('ok', 'paired'), 'edge PC ' + state.edge_pc + ' in production ' + state.production);
  else p.append(pill('idle', 'not paired'), 'type the code from the pairing page above');
  $('pair-form').hidden = state.paired;
  text($('pair-state'), state.paired ? 'This PC is paired. Revoking it makes the launcher show a new code.' : '');
  renderAgent();
  text($('pending'), state.pending.length ? state.pending.join(', ') : 'nothing');
  for (const n of document.querySelectorAll('.next')) text(n, state.next_version);
  const pub = $('published');
  pub.replaceChildren();
  for (const r of state.published.slice().reverse()) {
    const li = document.createElement('li');
    const kind = r.kind === 'good' ? pill('ok', 'signed') : r.kind === 'broken' ? pill('warn', 'broken') : pill('err', 'tampered');
    li.append(kind, r.version);
    pub.append(li);
  }
  const ev = $('events');
  ev.replaceChildren();
  for (const e of state.events) {
    const li = document.createElement('li');
    const at = document.createElement('span');
    at.className = 'at';
    at.textContent = e.at;
    li.append(at, e.text);
    ev.append(li);
  }
  for (const b of document.querySelectorAll('[data-command]')) b.disabled = !state.paired;
}

async function watch() {
  for (;;) {
    try {
      const since = state ? state.serial : -1;
      const r = await fetch('/api/state' + (since >= 0 ? '?since=' + since : ''), { cache: 'no-store' });
      if (!r.ok) throw new Error('HTTP ' + r.status);
      state = await r.json();
      fetchedAt = Date.now();
      render();
    } catch (e) {
      setMessage('The demo cloud does not answer (' + e.message + '); trying again.', true);
      await new Promise((res) => setTimeout(res, 2000));
    }
  }
}

function busy(button, work) {
  return async () => {
    button.disabled = true;
    try {
      setMessage(await work(), false);
    } catch (e) {
      setMessage(e.message, true);
    } finally {
      button.disabled = false;
      render();
    }
  };
}

document.addEventListener('DOMContentLoaded', () => {
  $('pair-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const button = ev.target.querySelector('button');
    busy(button, async () => {
      await post('/api/pair', { code: $('code').value });
      $('code').value = '';
      return 'Code accepted: the launcher picks up its login within a few seconds.';
    })();
  });
  for (const b of document.querySelectorAll('[data-publish]')) {
    b.addEventListener('click', busy(b, async () => {
      const r = await post('/api/publish', { kind: b.dataset.publish });
      return 'Published ' + r.version + '. Ask for an update check to have the PC take it now.';
    }));
  }
  for (const b of document.querySelectorAll('[data-command]')) {
    b.addEventListener('click', busy(b, async () => {
      await post('/api/command', { command: b.dataset.command });
      return 'Sent "' + b.textContent + '" to the agent.';
    }));
  }
  setInterval(renderAgent, 1000);
  watch();
});
