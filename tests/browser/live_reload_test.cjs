// The development loop in a real browser: tessel_dev watches a scratch copy
// of the project (never the real tree), builds and starts the server, and the
// page it serves keeps in step with the sources: a stylesheet change swaps the
// stylesheet in place, a change to a page's text in src/ rebuilds the server
// and reloads the page with the new text.
//
// Usage: node live_reload_test.cjs
// Environment: TESSEL_DEV (the watcher), TESSEL_SOURCE_DIR (the project tree
// to copy), TESSEL_NODE_MODULES (where playwright-core is installed).
'use strict';

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { env, freePort, waitFor, stopChild, launchBrowser } = require('./harness.cjs');

// The whole project, so the copy configures as the tree does; build trees,
// installed packages and the repository stay behind.
const SKIPPED = new Set(['node_modules', '.git']);
const isSkipped = (from, source) =>
  SKIPPED.has(path.basename(from)) || (path.dirname(from) === source && path.basename(from).startsWith('build'));
// The first build of the copy is a full one.
const FIRST_BUILD_MS = 300000;
const REBUILD_MS = 60000;

let scratch;
let tree;
let watcher;
let log = '';
let origin;
let context;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-live-reload-'));
  tree = path.join(scratch, 'tree');
  const source = env('TESSEL_SOURCE_DIR');
  fs.cpSync(source, tree, {
    recursive: true,
    filter: (from) => from === source || !isSkipped(from, source),
  });
  const sitePort = await freePort();
  const reloadPort = await freePort();
  fs.writeFileSync(path.join(tree, 'tessel.toml'),
    `[site]\noutput-name = "tessel"\nsite-root = "site"\n` +
    `site-addr = "127.0.0.1:${sitePort}"\nreload-port = ${reloadPort}\n`);
  origin = `http://127.0.0.1:${sitePort}`;

  watcher = spawn(env('TESSEL_DEV'), ['--root', tree, '--jobs', '4', '--server-only'], {
    env: { PATH: process.env.PATH, HOME: scratch },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  for (const stream of [watcher.stdout, watcher.stderr]) stream.on('data', (chunk) => { log += chunk; });
  await waitFor(() => watcher.exitCode !== null || log.includes('the server answers'), FIRST_BUILD_MS,
    'the first build and start');
  assert.equal(watcher.exitCode, null, `tessel_dev exited:\n${log}`);
  context = await launchBrowser(fs.mkdtempSync(path.join(scratch, 'profile-')), origin);
});

after(async () => {
  await context?.close();
  const status = watcher ? await stopChild(watcher) : null;
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  assert.equal(status, 0, `tessel_dev stopped cleanly on SIGTERM:\n${log}`);
});

// Opens the page and waits until the bundle hydrated and the reload channel is open.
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
  return { page, problems };
}

function editFile(relative, change) {
  const file = path.join(tree, relative);
  fs.writeFileSync(file, change(fs.readFileSync(file, 'utf8')));
}

test('a stylesheet change swaps the stylesheet without reloading the page', async () => {
  const { page, problems } = await openWatched('/tidepool');
  try {
    await page.evaluate(() => { window.sameDocument = true; });
    editFile('site/website.css', (css) => `${css}\nmain h2 { color: rgb(1, 2, 3); }\n`);
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector('main h2')).color === 'rgb(1, 2, 3)',
      null, { timeout: 10000 });
    const state = await page.evaluate(() => ({
      sameDocument: window.sameDocument === true,
      href: document.querySelector('link[href*="website.css"]').getAttribute('href'),
    }));
    assert.ok(state.sameDocument, 'the page was not reloaded');
    assert.match(state.href, /^\/assets\/website\.css\?version=\d+$/);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('a page text change in src/ rebuilds the server and reloads the page with the new text', async () => {
  const { page, problems } = await openWatched('/tidepool');
  try {
    const reloaded = page.waitForEvent('load', { timeout: REBUILD_MS });
    editFile('src/website/client/pages/tidepool_page.cpp',
      (source) => source.replace('>The (tide) Pool<', '>The (tide) Pool, rebuilt<'));
    await reloaded;
    await page.waitForFunction(() => document.documentElement.dataset.hydrated === 'ok', null, { timeout: 10000 });
    assert.equal(await page.textContent('main h2'), 'The (tide) Pool, rebuilt');
    assert.match(log, /rebuilding the server/);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test('a failed build keeps the last good server answering', async () => {
  const before = log.length;
  editFile('src/website/client/pages/tidepool_page.cpp', (source) => `${source}\n#error deliberately broken\n`);
  await waitFor(() => log.slice(before).includes('the last good server keeps running'), REBUILD_MS,
    'the failed build');
  assert.match(log.slice(before), /deliberately broken/, 'the build error is shown');
  const response = await fetch(`${origin}/tidepool`);
  assert.equal(response.status, 200);
  assert.match(await response.text(), /The \(tide\) Pool, rebuilt/);
});
