// The development loop in a real browser, its cache on: tessel_dev watches a
// scratch copy of the project (never the real tree), builds and starts the
// server, and the page it serves keeps in step with the sources: a
// stylesheet change swaps the stylesheet in place, a change to a page's text
// in src/ rebuilds the server and reloads the page once with the new text, a
// failed build reloads nothing, shows its errors over the page and leaves
// the last server answering, and a new page written as docs/writing-pages.md says
// hydrates in the tab that was open before the save (each build of the
// bundle under new URLs). Around it, the watcher's own soundness: the server
// inherits none of its descriptors, the reload channel lets in only the
// site's pages and cannot be filled by silent connections, a restart ends
// the old server at once however busy its connections, a server that ignores
// its stop is killed and the new build still starts, a port held by another
// process is reported and waited for, killing the watcher outright leaves
// none of its children running, and a watcher that stops leaves site/pkg as
// it found it.
//
// Usage: node live_reload_test.cjs
// Environment: TESSEL_DEV (the watcher), TESSEL_SOURCE_DIR (the project tree
// to copy), TESSEL_NODE_MODULES (where playwright-core is installed).
'use strict';

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { env, sleep, freePort, waitFor, stopChild, launchBrowser } = require('./harness.cjs');

// The whole project, so the copy configures as the tree does; build trees,
// installed packages and the repository stay behind.
const SKIPPED = new Set(['node_modules', '.git']);
const isSkipped = (from, source) =>
  SKIPPED.has(path.basename(from)) || (path.dirname(from) === source && path.basename(from).startsWith('build'));
// The first build of the copy is a full one.
const FIRST_BUILD_MS = 300000;
const REBUILD_MS = 60000;
const TIDEPOOL = 'src/website/client/pages/tidepool_page.cpp';

let scratch;
let tree;
let watcher;  // the running tessel_dev, whose output is `log`
let log = '';
let sitePort;
let reloadPort;
let origin;
let context;

// Starts tessel_dev on the scratch tree; resolves once `ready` shows in its output.
async function startWatcher(ready = 'the server answers', ms = FIRST_BUILD_MS) {
  log = '';
  const child = spawn(env('TESSEL_DEV'), ['--root', tree, '--jobs', '4'], {
    env: { PATH: process.env.PATH, HOME: scratch },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  for (const stream of [child.stdout, child.stderr]) stream.on('data', (chunk) => { log += chunk; });
  watcher = child;
  await waitFor(() => child.exitCode !== null || log.includes(ready), ms, `tessel_dev: ${ready}`);
  assert.equal(child.exitCode, null, `tessel_dev exited:\n${log}`);
  return child;
}

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-live-reload-'));
  tree = path.join(scratch, 'tree');
  const source = env('TESSEL_SOURCE_DIR');
  fs.cpSync(source, tree, {
    recursive: true,
    filter: (from) => from === source || !isSkipped(from, source),
  });

  sitePort = await freePort();
  reloadPort = await freePort();
  fs.writeFileSync(path.join(tree, 'tessel.toml'),
    `[site]\noutput-name = "tessel"\nsite-root = "site"\n` +
    `site-addr = "127.0.0.1:${sitePort}"\nreload-port = ${reloadPort}\n`);
  origin = `http://127.0.0.1:${sitePort}`;
  await startWatcher();
  context = await launchBrowser(fs.mkdtempSync(path.join(scratch, 'profile-')), origin);
  // What an open page keeps of earlier builds is part of the loop, and while a
  // route is in place Playwright turns the browser's cache off. Without it
  // Chromium's own rules (no proxy, no name but 127.0.0.1) still let nothing
  // but loopback through.
  await context.unroute('**/*');
});

// The copies with hashed names the watcher made for its server.
const hashedCopies = () => fs.readdirSync(path.join(tree, 'site/pkg')).filter((n) => /^tessel\.[0-9a-f]{16}\./.test(n));

after(async () => {
  await context?.close();
  const running = watcher;
  const status = running ? await stopChild(running) : null;
  const left = running ? hashedCopies() : [];
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  if (running) assert.equal(status, 0, `tessel_dev stopped cleanly on SIGTERM:\n${log}`);
  assert.deepEqual(left, [], 'a watcher that stops takes its bundle copies away');
});

// Opens the page and waits until the bundle hydrated and the reload channel
// is open; `loads` counts the page's loads from then on.
async function openWatched(pagePath) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.text().includes('Live-reload stopped')) problems.push(msg.text());
  });
  const socket = page.waitForEvent('websocket', { timeout: 10000 });
  await page.goto(origin + pagePath, { waitUntil: 'load' });
  const ws = await socket;
  assert.ok(ws.url().endsWith('/live_reload'), ws.url());
  await page.waitForFunction(() => document.documentElement.dataset.hydrated === 'ok', null, { timeout: 10000 });
  // The channel's handshake follows the socket's creation; a round trip to the
  // server is more than enough for it on loopback.
  await page.evaluate(() => fetch('/assets/website.css').then((r) => r.text()));
  const watched = { page, problems, loads: 0 };
  page.on('load', () => { watched.loads += 1; });
  return watched;
}

function editFile(relative, change) {
  const file = path.join(tree, relative);
  fs.writeFileSync(file, change(fs.readFileSync(file, 'utf8')));
}

// Waits until `line` shows in the watcher's output after offset `from`.
const logShows = (from, line, ms, what) => waitFor(() => log.slice(from).includes(line), ms, what ?? line);

// Waits until the watcher has written nothing for `ms`.
async function watcherQuiet(ms, limit) {
  let seen = -1;
  let since = Date.now();
  await waitFor(() => {
    if (log.length !== seen) {
      seen = log.length;
      since = Date.now();
    }
    return Date.now() - since >= ms;
  }, limit, 'the watcher to be done');
}

// pid -> parent pid of every process on the machine.
function parents() {
  const map = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      map.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* ended meanwhile */ }
  }
  return map;
}

function descendants(pid) {
  const map = parents();
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const parent = queue.shift();
    for (const [child, ppid] of map) if (ppid === parent) { found.push(child); queue.push(child); }
  }
  return found;
}

// The server's pid: the watcher's child that runs build-dev/tessel.
function serverPid() {
  return descendants(watcher.pid).find((pid) => {
    try { return fs.readlinkSync(`/proc/${pid}/exe`).endsWith('/build-dev/tessel'); } catch { return false; }
  });
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// What a raw handshake on the reload channel is answered, as its status line.
function handshake(originField) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(reloadPort, '127.0.0.1');
    let answer = '';
    socket.setTimeout(5000, () => { socket.destroy(); reject(new Error('no answer to the handshake')); });
    socket.on('data', (chunk) => {
      answer += chunk;
      if (answer.includes('\r\n')) { socket.destroy(); resolve(answer.slice(0, answer.indexOf('\r\n'))); }
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(answer.split('\r\n')[0]));
    socket.write('GET /live_reload HTTP/1.1\r\nHost: 127.0.0.1:' + reloadPort + '\r\nUpgrade: websocket\r\n' +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
      (originField ? `Origin: ${originField}\r\n` : '') + '\r\n');
  });
}

// A reload-channel client of its own, as a page of the site would connect:
// `messages` collects what the watcher sends (parsed), `close()` ends it.
async function listenToChannel() {
  const socket = net.connect(reloadPort, '127.0.0.1');
  const listener = { messages: [], close: () => socket.destroy() };
  let buffer = Buffer.alloc(0);
  let open = false;
  socket.on('error', () => {});
  await new Promise((resolve, reject) => {
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!open) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buffer.subarray(0, end).toString().startsWith('HTTP/1.1 101')) return reject(new Error('refused'));
        open = true;
        buffer = buffer.subarray(end + 4);
        resolve();
      }
      // Unmasked frames from the server: opcode, length, payload.
      while (buffer.length >= 2) {
        let length = buffer[1] & 0x7f;
        let at = 2;
        if (length === 126) { length = buffer.readUInt16BE(2); at = 4; }
        if (length === 127) { length = Number(buffer.readBigUInt64BE(2)); at = 10; }
        if (buffer.length < at + length) break;
        if ((buffer[0] & 0x0f) === 1) listener.messages.push(JSON.parse(buffer.subarray(at, at + length).toString()));
        buffer = buffer.subarray(at + length);
      }
    });
    socket.write(`GET /live_reload HTTP/1.1\r\nHost: 127.0.0.1:${reloadPort}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
      `Origin: ${origin}\r\n\r\n`);
  });
  return listener;
}

test('a stylesheet change swaps the stylesheet without reloading the page', async () => {
  const watched = await openWatched('/tidepool');
  const { page, problems } = watched;
  try {
    await page.evaluate(() => { window.sameDocument = true; });
    const saved = Date.now();
    editFile('site/website.css', (css) => `${css}\nmain h2 { color: rgb(1, 2, 3); }\n`);
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector('main h2')).color === 'rgb(1, 2, 3)',
      null, { timeout: 10000 });
    console.log(`save to page, stylesheet: ${Date.now() - saved} ms`);
    const state = await page.evaluate(() => ({
      sameDocument: window.sameDocument === true,
      href: document.querySelector('link[href*="website.css"]').getAttribute('href'),
    }));
    assert.ok(state.sameDocument, 'the page was not reloaded');
    assert.equal(watched.loads, 0);
    assert.match(state.href, /^\/assets\/website\.css\?version=\d+$/);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('a page text change in src/ rebuilds the server and reloads the page once, with the new text', async () => {
  const watched = await openWatched('/tidepool');
  const { page, problems } = watched;
  try {
    const from = log.length;
    const saved = Date.now();
    editFile(TIDEPOOL, (source) => source.replace('>The (tide) Pool<', '>The (tide) Pool, rebuilt<'));
    // The page holds a keep-alive connection to the old server all along.
    await logShows(from, 'restarting the server', REBUILD_MS);
    const restarting = Date.now();
    await logShows(from, 'the server answers', REBUILD_MS);
    const answering = Date.now();
    await waitFor(() => watched.loads > 0, REBUILD_MS, 'the reload');
    await page.waitForFunction(() => document.documentElement.dataset.hydrated === 'ok', null, { timeout: 10000 });
    console.log(`save to page, page text: ${Date.now() - saved} ms (builds ${restarting - saved} ms, ` +
      `old server stopped and new one answering ${answering - restarting} ms)`);
    assert.equal(await page.textContent('main h2'), 'The (tide) Pool, rebuilt');
    assert.match(log.slice(from), /rebuilding the server/);
    // Whatever else the save set off (the bundle's build) has run its course.
    await watcherQuiet(2000, REBUILD_MS);
    await sleep(1000);
    assert.equal(watched.loads, 1, `one reload for one save:\n${log.slice(from)}`);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('the server inherits no descriptor of the watcher', async () => {
  const own = (pid) => new Map(fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try { return [Number(fd), fs.readlinkSync(`/proc/${pid}/fd/${fd}`)]; } catch { return [Number(fd), '']; }
  }));
  const server = serverPid();
  assert.ok(server, `a server runs under the watcher:\n${log}`);
  const watcherFiles = new Set([...own(watcher.pid).values()].filter((t) => /^(socket|pipe):/.test(t)));
  assert.ok(watcherFiles.size > 0, 'the watcher holds sockets (the reload channel)');
  const inherited = [...own(server)].filter(([fd, target]) => fd > 2 && watcherFiles.has(target));
  assert.deepEqual(inherited, [], 'descriptors of the watcher open in the server');
});

test('the reload channel answers only the site\'s own pages', async () => {
  const cases = [
    { origin: origin, status: 101 },
    { origin: `http://localhost:${sitePort}`, status: 101 },
    { origin: 'https://evil.example', status: 403 },
    { origin: `http://evil.example:${sitePort}`, status: 403 },
    { origin: `https://127.0.0.1:${sitePort}`, status: 403 },
    { origin: `http://127.0.0.1:${sitePort + 1}`, status: 403 },
    { origin: `http://127.0.0.1:${sitePort}.evil.example`, status: 403 },
    { origin: null, status: 403 },
  ];
  for (const c of cases) {
    assert.match(await handshake(c.origin), new RegExp(`^HTTP/1\\.1 ${c.status} `), `Origin ${c.origin}`);
  }
});

test('silent connections to the reload channel shut no page out, and are ended', async () => {
  const silent = [];
  try {
    for (let i = 0; i < 70; i += 1) {
      const socket = net.connect(reloadPort, '127.0.0.1');
      socket.on('error', () => {});
      socket.closedAt = null;
      socket.on('close', () => { socket.closedAt = Date.now(); });
      silent.push(socket);
    }
    await waitFor(() => silent.every((s) => s.readyState === 'open' || s.closedAt), 5000, 'the connections');
    const opened = Date.now();
    const watched = await openWatched('/tidepool');
    try {
      await watched.page.evaluate(() => { window.sameDocument = true; });
      editFile('site/website.css', (css) => `${css}\nmain h2 { color: rgb(4, 5, 6); }\n`);
      await watched.page.waitForFunction(
        () => getComputedStyle(document.querySelector('main h2')).color === 'rgb(4, 5, 6)',
        null, { timeout: 10000 });
      assert.deepEqual(watched.problems, []);
    } finally {
      await watched.page.close();
    }
    // The handshake has a time limit: every silent connection ends after it.
    await waitFor(() => silent.every((s) => s.closedAt), 9000, 'the silent connections to be closed');
    assert.ok(Math.max(...silent.map((s) => s.closedAt)) - opened < 8000);
  } finally {
    for (const socket of silent) socket.destroy();
  }
});

test('a failed build reloads nothing, shows its first errors over the open pages until the next good build, ' +
  'and keeps the last good server answering', async () => {
  const watched = await openWatched('/tidepool');
  const bodyBefore = await watched.page.evaluate(() => document.body.innerHTML);
  const listener = await listenToChannel();
  let late;
  try {
    const from = log.length;
    editFile(TIDEPOOL, (source) => `${source}\n#error deliberately broken\n`);
    await logShows(from, 'the last good server keeps running', REBUILD_MS, 'the failed build');
    assert.match(log.slice(from), /deliberately broken/, 'the build error is shown in the terminal');
    // They travel as a "view" for the page's hot-reload patch script.
    const buildError = (m) => m.view?.error;
    await waitFor(() => listener.messages.some(buildError), 2000, 'the errors on the reload channel');
    const error = buildError(listener.messages.find(buildError));
    assert.match(error, /tidepool_page\.cpp:\d+:\d+: error: #error deliberately broken/);
    assert.ok(error.split('\n').length <= 25, error);
    // The page shows them over itself; its own markup stays as it was.
    const overlayText = () => document.getElementById('tessel-build-error')?.shadowRoot?.textContent ?? null;
    await watched.page.waitForFunction(
      () => document.getElementById('tessel-build-error')?.shadowRoot?.textContent.includes('deliberately broken'),
      null, { timeout: 5000 });
    assert.equal(await watched.page.evaluate(() => document.body.innerHTML), bodyBefore);
    assert.equal(await watched.page.evaluate(overlayText), error);
    // A page opened while the build is broken learns of it on connecting,
    // and still hydrates.
    late = await listenToChannel();
    await waitFor(() => late.messages.length > 0, 2000, 'the errors for a page that connects later');
    assert.equal(buildError(late.messages[0]), error);
    const second = await openWatched('/');
    try {
      await second.page.waitForFunction(() => document.getElementById('tessel-build-error')?.shadowRoot,
        null, { timeout: 5000 });
      assert.equal(await second.page.evaluate(() => document.documentElement.dataset.hydrated), 'ok');
    } finally {
      await second.page.close();
    }
    await sleep(1000);
    assert.equal(watched.loads, 0, 'no reload for a failed build');
    assert.ok(!listener.messages.some((m) => m.all), 'no reload message for a failed build');
    const response = await fetch(`${origin}/tidepool`);
    assert.equal(response.status, 200);
    assert.match(await response.text(), /The \(tide\) Pool, rebuilt/);
    const mended = log.length;
    editFile(TIDEPOOL, (source) => source.replace('\n#error deliberately broken\n', ''));
    await logShows(mended, 'the server answers', REBUILD_MS, 'the mended build');
    await waitFor(() => listener.messages.some((m) => m.all), 2000, 'the reload');
    const cleared = listener.messages.findIndex((m) => m.view?.error === null);
    assert.ok(cleared >= 0 && cleared < listener.messages.findIndex((m) => m.all), JSON.stringify(listener.messages));
    await waitFor(() => watched.loads > 0, 10000, 'the reload');
    await watched.page.waitForFunction(() => document.documentElement.dataset.hydrated === 'ok', null,
      { timeout: 10000 });
    assert.equal(await watched.page.evaluate(overlayText), null, 'the overlay is gone');
  } finally {
    listener.close();
    late?.close();
    await watched.page.close();
  }
});

// Busy keep-alive requests to the site on one connection, every 200 ms,
// until `stop()`; a graceful stop would serve them for as long as they come.
function keepAlivePoller() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let polling = true;
  const done = (async () => {
    while (polling) {
      await new Promise((resolve) => {
        const request = http.get(`${origin}/assets/website.css`, { agent }, (response) => {
          response.resume();
          response.on('end', resolve);
        });
        request.on('error', resolve);
        request.setTimeout(2000, () => { request.destroy(); resolve(); });
      });
      await sleep(200);
    }
  })();
  return { stop: async () => { polling = false; await done; agent.destroy(); } };
}

test('a restart stops the old server at once, however busy its keep-alive connections', async () => {
  const poller = keepAlivePoller();
  const watched = await openWatched('/tidepool');
  try {
    const old = serverPid();
    const from = log.length;
    editFile(TIDEPOOL, (source) => source.replace('Pool, rebuilt<', 'Pool, rebuilt again<'));
    await logShows(from, 'restarting the server', REBUILD_MS);
    const restarting = Date.now();
    await waitFor(() => !alive(old), 15000, 'the old server to end');
    const stopping = Date.now() - restarting;
    await logShows(from, 'the server answers', 20000, 'the new server');
    await waitFor(() => watched.loads > 0, 10000, 'the reload');
    await watched.page.waitForFunction(() => document.documentElement.dataset.hydrated === 'ok', null,
      { timeout: 10000 });
    assert.equal(await watched.page.textContent('main h2'), 'The (tide) Pool, rebuilt again');
    // Well within the 5 s after which a server that lingers is killed.
    assert.doesNotMatch(log.slice(from), /did not stop/);
    assert.ok(stopping < 3000, `the old server took ${stopping} ms to end`);
  } finally {
    await poller.stop();
    await watched.page.close();
  }
});

test('a server that does not stop in time is killed, and the new build is served', async () => {
  const watched = await openWatched('/tidepool');
  // Stopped, it takes no signal but SIGKILL.
  const hung = serverPid();
  process.kill(hung, 'SIGSTOP');
  try {
    const from = log.length;
    editFile(TIDEPOOL, (source) => source.replace('Pool, rebuilt again<', 'Pool, rebuilt once more<'));
    await logShows(from, 'killing it', REBUILD_MS + 10000, 'the grace time to run out');
    await logShows(from, 'the server answers', 20000, 'the new server');
    await waitFor(() => watched.loads > 0, 10000, 'the reload');
    await watched.page.waitForFunction(() => document.documentElement.dataset.hydrated === 'ok', null,
      { timeout: 10000 });
    assert.equal(await watched.page.textContent('main h2'), 'The (tide) Pool, rebuilt once more');
  } finally {
    if (alive(hung)) process.kill(hung, 'SIGKILL');
    await watched.page.close();
  }
});

test('killing the watcher outright ends its server and its build', async () => {
  const from = log.length;
  editFile(TIDEPOOL, (source) => source.replace('rebuilt once more<', 'rebuilt a third time<'));
  await logShows(from, 'rebuilding the server', 10000);
  // The compilers are at work under ninja.
  await waitFor(() => descendants(watcher.pid).length >= 3, 20000, 'the build under way');
  const children = descendants(watcher.pid);
  assert.ok(children.includes(serverPid()));
  const killed = watcher;
  const exited = new Promise((r) => killed.once('exit', r));
  killed.kill('SIGKILL');
  await exited;
  watcher = null;
  try {
    await waitFor(() => children.every((pid) => !alive(pid)), 15000, `the children ${children} to end`);
  } finally {
    // Whatever outlived the watcher was started by this test: it goes now.
    for (const pid of children.filter(alive)) process.kill(pid, 'SIGKILL');
  }
  // The next watcher binds both ports again and finishes the build.
  await startWatcher('the server answers', REBUILD_MS);
  assert.doesNotMatch(log, /in use|held by another process/);
  assert.match(await (await fetch(`${origin}/tidepool`)).text(), /rebuilt a third time/);
});

test('a port held by another process is reported, and the server starts once it is free', async () => {
  if (watcher) assert.equal(await stopChild(watcher), 0, log);
  watcher = null;
  const held = new Set();
  const holder = net.createServer((socket) => {
    held.add(socket);
    socket.on('close', () => held.delete(socket));
    socket.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((resolve) => holder.listen(sitePort, '127.0.0.1', resolve));
  try {
    await startWatcher('held by another process', REBUILD_MS);
    assert.match(log, new RegExp(`port ${sitePort} of 127\\.0\\.0\\.1 is held by another process`));
    await sleep(1500);
    assert.doesNotMatch(log, /the server answers/, 'the other process is not taken for the server');
  } finally {
    for (const socket of held) socket.destroy();
    await new Promise((resolve) => holder.close(resolve));
  }
  await logShows(0, 'the server answers', 10000, 'the server once the port is free');
  assert.match(await (await fetch(`${origin}/tidepool`)).text(), /rebuilt a third time/);
});

// The steps of the guide's "Writing a page": each code block follows a
// comment that says what to do with it, `new PATH` (the block is the file) or
// `after PATH "TEXT"` (the block goes after the one line holding TEXT).
function guideSteps(readme) {
  const start = readme.indexOf('\n## Writing a page\n');
  assert.ok(start >= 0, 'docs/writing-pages.md has its "Writing a page" section');
  const end = readme.indexOf('\n## ', start + 1);
  const section = readme.slice(start, end < 0 ? undefined : end);
  const step = /<!-- guide: (new|after) (\S+)(?: "((?:[^"\\]|\\.)*)")? -->\n( *)```\w*\n([\s\S]*?)\n\4```/g;
  return [...section.matchAll(step)].map((m) => ({
    action: m[1],
    file: m[2],
    anchor: m[3]?.replace(/\\(.)/g, '$1'),
    text: m[5].split('\n').map((line) => line.slice(m[4].length)).join('\n'),
  }));
}

// The bundle URLs a page's head names, in the order they come.
const bundleUrls = (page) => page.evaluate(() => [...document.querySelectorAll('link[href*="/pkg/"]')]
  .map((link) => link.getAttribute('href')));

test('the guide\'s "Writing a page", followed word for word with a page open, serves a page that is linked ' +
  'and hydrates in that page\'s tab', async () => {
  const steps = guideSteps(fs.readFileSync(path.join(tree, 'docs', 'writing-pages.md'), 'utf8'));
  assert.ok(steps.length >= 3, `the guide's steps: ${JSON.stringify(steps)}`);
  // As in a tree whose bundle was built long ago (the committed one): with a
  // Last-Modified a year back and no Cache-Control, the browser takes its
  // copy of a bundle file as fresh for weeks. The tab open before the save
  // has them in its cache.
  const longAgo = new Date(Date.now() - 365 * 24 * 3600 * 1000);
  for (const name of fs.readdirSync(path.join(tree, 'site/pkg'))) {
    fs.utimesSync(path.join(tree, 'site/pkg', name), longAgo, longAgo);
  }
  const watched = await openWatched('/');
  const urlsBefore = await bundleUrls(watched.page);
  try {
    const from = log.length;
    const saved = Date.now();
    for (const { action, file, anchor, text } of steps) {
      const target = path.join(tree, file);
      if (action === 'new') {
        assert.ok(!fs.existsSync(target), `${file} is new`);
        fs.writeFileSync(target, `${text}\n`);
        continue;
      }
      const lines = fs.readFileSync(target, 'utf8').split('\n');
      const at = lines.flatMap((line, i) => (line.includes(anchor) ? [i] : []));
      assert.equal(at.length, 1, `one line of ${file} holds ${anchor}`);
      lines.splice(at[0] + 1, 0, ...text.split('\n'));
      fs.writeFileSync(target, lines.join('\n'));
    }
    await logShows(from, 'rebuilding the client bundle', REBUILD_MS, 'the server build');
    await logShows(from, 'the server answers', REBUILD_MS, `the new page's server:\n${log.slice(from)}`);
    assert.doesNotMatch(log.slice(from), /failed/);
    await waitFor(() => watched.loads > 0, 10000, 'the reload');
    const hydrated = () => document.documentElement.dataset.hydrated;
    await watched.page.waitForFunction(hydrated, null, { timeout: 10000 });
    assert.equal(await watched.page.evaluate(hydrated), 'ok', 'the reloaded page with the new link');
    console.log(`save to page, a new page: ${Date.now() - saved} ms`);
    // Named by their content: the module with the new key table under a new URL.
    const urlsAfter = await bundleUrls(watched.page);
    assert.ok(urlsAfter.length === 3 && urlsAfter.every((url) => /^\/pkg\/tessel\.[0-9a-f]{16}\.(js|wasm|css)$/.test(url)),
      urlsAfter.join(' '));
    const wasm = (urls) => urls.find((url) => url.endsWith('.wasm'));
    assert.notEqual(wasm(urlsAfter), wasm(urlsBefore));
    // The new page, reached through its link in the same tab.
    await Promise.all([watched.page.waitForURL(`${origin}/notes`), watched.page.click('header a[href="/notes"]')]);
    await watched.page.waitForFunction(hydrated, null, { timeout: 10000 });
    assert.equal(await watched.page.evaluate(hydrated), 'ok', 'the new page');
    assert.equal(await watched.page.textContent('main h2'), 'Notes');
    assert.equal(await watched.page.locator('header a[aria-current="page"]').getAttribute('href'), '/notes');
    assert.equal(await watched.page.title(), 'Welcome to My Website');
    assert.deepEqual(watched.problems, []);
  } finally {
    await watched.page.close();
  }
});
