// The pairing page in a real browser against the real page server.
//
// The server runs in pairing_page_host with a scripted session; the browser
// is Debian's chromium driven by playwright-core. Time is fake on both
// sides: the host's clock moves on "advance", the page's timers move on
// clock.runFor, so the two-second polls and the 800 ms pause after "New
// code" are stepped exactly, never waited out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const HOST_EXE = process.env.PAGE_HOST;
const OUT = process.env.BROWSER_TEST_OUT || tmpdir();
const APP_HOST = process.env.HALVORA_APP_HOST || 'app.halvora.example';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const ERR_COLOR = 'rgb(207, 34, 46)'; // --err
const STATUS_COLOR = 'rgb(77, 87, 97)'; // --text-2
const NOT_ANSWERING = "The Halvora service isn't answering. Is it running?";
const waitingText = (left) => `Waiting for pairing · code expires in ${left}`;

// ---- the page host --------------------------------------------------------------

class Host {
  constructor(exe) {
    this.proc = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.newCodes = 0;
    this.replies = [];
    this.waiting = [];
    this.exited = false;
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      if (line === 'event new-code') this.newCodes++;
      else if (this.waiting.length) this.waiting.shift().resolve(line);
      else this.replies.push(line);
    });
    this.proc.on('exit', (code) => {
      this.exited = true;
      for (const w of this.waiting.splice(0)) w.reject(new Error(`page host exited (${code})`));
    });
  }

  reply() {
    if (this.replies.length) return Promise.resolve(this.replies.shift());
    if (this.exited) return Promise.reject(new Error('page host exited'));
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  async send(...commands) {
    for (const c of commands) {
      this.proc.stdin.write(c + '\n');
      assert.equal(await this.reply(), 'ok', `page host: ${c}`);
    }
  }

  // Ends the host the way the tests leave it: end of input. Returns its exit status.
  async stop() {
    if (this.exited) return this.proc.exitCode;
    const gone = new Promise((r) => this.proc.once('exit', (code, signal) => r(signal ?? code)));
    this.proc.stdin.end();
    return gone;
  }
}

// ---- helpers --------------------------------------------------------------------

// Retries a check until it holds: the page renders a poll's answer some
// moments after the poll was made. Gives up after a few seconds with the
// last value seen.
async function until(check, what) {
  const deadline = Date.now() + 5000;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last === true) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// What the user sees, read from the page in one go.
function look(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const line = $('status');
    const spinner = line.querySelector('.spinner');
    const code = $('code');
    return {
      title: $('title').textContent,
      lead: $('lead').textContent.replace(/\s+/g, ' ').trim(),
      code: [...code.children].map((c) => c.textContent).join(''),
      status: line.textContent.trim(),
      spinner: !!spinner && spinner.checkVisibility(),
      statusColor: getComputedStyle(line.lastElementChild || line).color,
      computer: $('computer').textContent,
      adapters: $('adapters').textContent,
      launcher: $('launcher').textContent,
      signed: $('signed').textContent,
      newDisabled: $('new').disabled,
    };
  });
}

// Waits until every field of `want` shows on the page.
async function expectShown(page, want) {
  await until(async () => {
    const seen = await look(page);
    for (const [k, v] of Object.entries(want)) if (seen[k] !== v) return seen;
    return true;
  }, JSON.stringify(want));
}

// ---- the browser ----------------------------------------------------------------

let host;
let url;
let origin;
let context;
let profile;
const requests = []; // every request any page made: { url, method, headers }

before(async () => {
  assert.ok(HOST_EXE, 'PAGE_HOST names the page host program');
  host = new Host(HOST_EXE);
  const first = await host.reply();
  assert.match(first, /^url http:\/\/127\.0\.0\.1:\d+\/$/);
  url = first.slice(4);
  origin = new URL(url).origin;

  profile = mkdtempSync(path.join(tmpdir(), 'pairing-page-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  // The page's timers fire only when a test moves the clock.
  await context.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await context.clock.pauseAt(new Date('2026-01-01T00:01:00Z'));
  // Counts the page's POSTs that have settled, from inside the page: when the
  // count goes up, the page's own code after its "await fetch" has run too.
  await context.addInitScript(() => {
    const realFetch = window.fetch;
    window.__postsSettled = 0;
    window.fetch = async function (input, init) {
      try {
        return await realFetch.call(this, input, init);
      } finally {
        if (init && init.method === 'POST') window.__postsSettled++;
      }
    };
  });
});

after(async () => {
  await context?.close();
  // A clean end, also under the sanitizers.
  if (host) assert.equal(await host.stop(), 0, 'page host exit status');
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function open(width = 560, height = 388) {
  // 560 × 388 is the pairing window's client area.
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  await page.goto(url);
  return page;
}

async function stepPolls(page, n = 1) {
  await page.clock.runFor(2000 * n);
}

const stateRequests = () => requests.filter((r) => r.url === origin + '/state').length;

// ---- the tests ------------------------------------------------------------------

test('waiting: the code in cells, the time left going down, the machine, fonts from the server', async () => {
  await host.send('launcher 0.1.0-dev', 'computer EDGE-PC-07', 'waiting ABCD-1234 125');
  const page = await open();

  await expectShown(page, { status: waitingText('2:05') });
  assert.deepEqual(await look(page), {
    title: 'Pair this PC with Halvora',
    lead: `On any computer, open ${APP_HOST} → Edge PCs → Pair edge PC, and enter this code.`,
    code: 'ABCD–1234',
    status: waitingText('2:05'),
    spinner: true,
    statusColor: STATUS_COLOR,
    computer: 'EDGE-PC-07',
    adapters: 'Ethernet · Ethernet 2 (VLAN 20)',
    launcher: '0.1.0-dev',
    signed: ' · development build',
    newDisabled: false,
  });
  const details = await page.evaluate(() => {
    const code = document.getElementById('code');
    const bold = document.querySelector('#lead strong, #lead b');
    return {
      // A character cell's size, a dash cell's width.
      cells: [...code.children].map((c) => {
        const r = c.getBoundingClientRect();
        const size = c.textContent === '\u2013' ? Math.round(r.width) : `${Math.round(r.width)}x${Math.round(r.height)}`;
        return `${c.textContent} ${size}`;
      }),
      label: code.getAttribute('aria-label'),
      live: code.getAttribute('aria-live'),
      boldHost: bold && `${bold.textContent} ${getComputedStyle(bold).fontWeight}`,
      footer: document.querySelector('footer').textContent.replace(/\s+/g, ' ').trim(),
      docTitle: document.title,
    };
  });
  assert.deepEqual(details, {
    cells: ['A 48x58', 'B 48x58', 'C 48x58', 'D 48x58', '– 14', '1 48x58', '2 48x58', '3 48x58', '4 48x58'],
    label: 'Pairing code A B C D - 1 2 3 4',
    live: 'polite',
    boldHost: `${APP_HOST} 600`,
    footer: 'Runs as a Windows service. Close this window any time. New code',
    docTitle: 'Halvora Edge',
  });

  // The fonts come from the page server and are the ones the text is drawn in.
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].map((f) => `${f.family.replace(/["']/g, '')} ${f.weight} ${f.status}`).sort();
  });
  assert.deepEqual(faces, [
    'IBM Plex Mono 400 loaded', 'IBM Plex Mono 500 loaded',
    'IBM Plex Sans 400 loaded', 'IBM Plex Sans 500 loaded', 'IBM Plex Sans 600 loaded',
  ]);
  const cdp = await context.newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  for (const [selector, family] of [['#code > :first-child', 'IBM Plex Mono'], ['#title', 'IBM Plex Sans'],
    ['#computer', 'IBM Plex Sans'], ['#launcher', 'IBM Plex Mono']]) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    assert.ok(fonts.length > 0 && fonts.every((f) => f.isCustomFont && f.familyName.startsWith(family)),
      `${selector} drawn in ${family}: ${JSON.stringify(fonts)}`);
  }
  const fontFiles = new Set(requests.filter((r) => r.url.startsWith(origin + '/fonts/')).map((r) => r.url));
  assert.equal(fontFiles.size, 5, `five font files asked for: ${[...fontFiles]}`);

  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, 'pairing-page.png') });

  // Each poll brings the time left as the server counts it; the same code is
  // not drawn again (a redraw would make screen readers read it out anew).
  await page.evaluate(() => { document.getElementById('code').firstElementChild.dataset.firstDrawn = '1'; });
  for (const [seconds, left] of [[7, '1:58'], [59, '0:59'], [59, '0:00']]) {
    await host.send(`advance ${seconds}`);
    await stepPolls(page);
    await expectShown(page, { status: waitingText(left), code: 'ABCD–1234' });
  }
  assert.equal(await page.evaluate(() => document.getElementById('code').firstElementChild.dataset.firstDrawn), '1');
  await page.close();
});

test('"New code" asks the server once, waits 800 ms after the answer, then shows the new code', async () => {
  await host.send('waiting ABCD-1234 125', 'next WXYZ-5678 600');
  const page = await open();
  await expectShown(page, { code: 'ABCD–1234' });
  const asked = host.newCodes;
  const settled = await page.evaluate(() => window.__postsSettled);

  const posted = page.waitForRequest((r) => r.url() === origin + '/new-code');
  await page.click('#new');
  const post = await posted;
  assert.equal(post.method(), 'POST');
  assert.equal(post.headers()['x-halvora'], '1');
  assert.equal((await post.response()).status(), 204);
  await until(() => host.newCodes === asked + 1, 'the session to get the new-code request');
  await until(async () => (await page.evaluate(() => window.__postsSettled)) === settled + 1, 'the post to settle');

  await page.clock.runFor(799);
  assert.equal((await look(page)).newDisabled, true, 'disabled until 800 ms after the answer');
  const polls = stateRequests();
  await page.clock.runFor(1);
  await expectShown(page, { newDisabled: false, code: 'WXYZ–5678', status: waitingText('10:00') });
  assert.ok(stateRequests() > polls, 'polls at once when the button comes back');
  assert.equal(host.newCodes, asked + 1);
  await page.close();
});

test('errors, a server that goes away and comes back, then paired for good', async () => {
  await host.send('launcher 0.1.0', 'error');
  const page = await open();
  const errorLine = (status) => ({ status, spinner: false, statusColor: ERR_COLOR, code: '' });

  await expectShown(page, { ...errorLine('Something went wrong. Trying again…'), signed: ' · signed by Halvora' });
  const steps = [
    [["error Can't reach Halvora. Check this PC's internet connection."],
      errorLine("Can't reach Halvora. Check this PC's internet connection.")],
    [['starting'], { status: 'Getting a code…', spinner: true, statusColor: STATUS_COLOR }],
    [['stop'], errorLine(NOT_ANSWERING)],
  ];
  for (const [commands, want] of steps) {
    await host.send(...commands);
    await stepPolls(page);
    await expectShown(page, want);
  }

  // "New code" with nobody answering: the button still comes back.
  const settled = await page.evaluate(() => window.__postsSettled);
  await page.click('#new');
  await until(async () => (await page.evaluate(() => window.__postsSettled)) === settled + 1, 'the post to fail');
  assert.equal((await look(page)).newDisabled, true);
  await page.clock.runFor(800);
  await expectShown(page, { newDisabled: false, ...errorLine(NOT_ANSWERING) });

  await host.send('waiting QRST-7788 300', 'start');
  await stepPolls(page);
  await expectShown(page, { code: 'QRST–7788', status: waitingText('5:00'), spinner: true, statusColor: STATUS_COLOR });

  await host.send('paired');
  await stepPolls(page);
  const paired = {
    title: 'This PC is paired',
    lead: 'Halvora is now monitoring from this PC. This window will close.',
    code: '',
    status: 'Paired',
    spinner: false,
    statusColor: STATUS_COLOR,
    newDisabled: true,
  };
  await expectShown(page, paired);
  // Later polls keep it so.
  const polls = stateRequests();
  await stepPolls(page, 3);
  await until(() => stateRequests() >= polls + 3, 'three more polls');
  await expectShown(page, paired);
  await page.close();
});

test('layout holds in the pairing window and in a large browser window', async () => {
  const longName = 'EDGE-PC-' + 'WAREHOUSE-NORTH-'.repeat(8) + 'END';
  await host.send('launcher 0.1.0', `computer ${longName}`, 'waiting ABCD-1234 125');
  for (const [width, height] of [[560, 388], [1280, 900]]) {
    const page = await open(width, height);
    await expectShown(page, { code: 'ABCD–1234', computer: longName });
    await page.evaluate(() => document.fonts.ready);
    const m = await page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
      };
      const $ = (s) => document.querySelector(s);
      const cells = [...$('#code').children].map(box);
      const rows = [...document.querySelectorAll('dl > *')].map(box);
      const name = $('#computer');
      return {
        scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        view: [innerWidth, innerHeight],
        cells,
        parts: [$('header'), $('#code'), $('#status'), $('dl'), $('footer')].map(box),
        rows,
        nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
        button: box($('#new')),
      };
    });
    const where = `${width}x${height}`;
    assert.ok(m.scroll[0] <= m.view[0] && m.scroll[1] <= m.view[1], `${where}: no scrolling, got ${m.scroll}`);
    // The code on one line, inside the window, centred.
    const middle = (c) => (c.top + c.bottom) / 2;
    assert.ok(m.cells.every((c) => Math.abs(middle(c) - middle(m.cells[0])) < 1 && c.left >= 0 && c.right <= m.view[0]),
      `${where}: code cells on one line inside the window: ${JSON.stringify(m.cells)}`);
    const leftGap = m.cells[0].left;
    const rightGap = m.view[0] - m.cells.at(-1).right;
    assert.ok(Math.abs(leftGap - rightGap) <= 1, `${where}: code centred (${leftGap} vs ${rightGap})`);
    // The parts one below the other, none overlapping, all inside the window.
    for (let i = 1; i < m.parts.length; i++) {
      assert.ok(m.parts[i].top >= m.parts[i - 1].bottom, `${where}: part ${i} below part ${i - 1}`);
    }
    assert.ok(m.parts.at(-1).bottom <= m.view[1], `${where}: footer inside the window`);
    // A long value stays on its one line, cut with an ellipsis.
    assert.ok(m.nameCut, `${where}: long computer name cut`);
    assert.ok(m.rows.every((r) => Math.abs(r.height - m.rows[0].height) < 1), `${where}: rows of one height`);
    assert.equal(Math.round(m.button.height), 28);
    await page.close();
  }
});

test('the page asks nothing of any other site', () => {
  const paths = new Set(requests.map((r) => new URL(r.url).pathname));
  for (const p of ['/', '/tokens.css', '/state', '/new-code']) assert.ok(paths.has(p), `asked for ${p}`);
  const elsewhere = requests.filter((r) => new URL(r.url).origin !== origin).map((r) => r.url);
  assert.deepEqual(elsewhere, []);
});
