// The example site in a real browser: the system's Chromium, headless, loads
// every page from the real server on loopback and checks what a visitor gets:
// no failed request and no console error, the bundle hydrated and found every
// marker, the stylesheets applied, the right title, heading and status.
//
// Usage: node pages_test.cjs
// Environment: TESSEL_BINARY (the server), TESSEL_SITE_ROOT (the site
// directory), TESSEL_NODE_MODULES (where playwright-core is installed),
// TESSEL_SCREENSHOTS (directory for one PNG per page).
'use strict';

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const { chromium } = require(path.join(env('TESSEL_NODE_MODULES'), 'playwright-core'));

const PAGES = [
  { path: '/', name: 'home', status: 200, heading: null },
  { path: '/tidepool', name: 'tidepool', status: 200, heading: 'The (tide) Pool' },
  { path: '/ostrel', name: 'ostrel', status: 200, heading: 'The Ostrel Database Manager' },
  { path: '/lumenray', name: 'lumenray', status: 404, heading: 'Not Found' },
];
// The embedded frames point off this server; in the test they are refused.
const FRAME_ADDRESSES = new Set(['https://home.example.net/tidepool/vnc', 'http://127.0.0.1:8080/']);

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Starts the server in a scratch directory; resolves once it accepts.
async function startServer(scratch) {
  const port = await freePort();
  fs.writeFileSync(path.join(scratch, 'tessel.toml'),
    `[site]\noutput-name = "tessel"\nsite-root = ${JSON.stringify(env('TESSEL_SITE_ROOT'))}\n` +
    `site-addr = "127.0.0.1:${port}"\n`);
  const child = spawn(env('TESSEL_BINARY'), [], {
    cwd: scratch,
    env: { PATH: process.env.PATH },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let exited = false;
  child.once('exit', () => { exited = true; });
  for (let i = 0; i < 100 && !exited; i++) {
    if (await canConnect(port)) return { child, origin: `http://127.0.0.1:${port}` };
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill('SIGKILL');
  throw new Error(`server did not listen on 127.0.0.1:${port}`);
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
}

let scratch;
let server;
let context;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-browser-'));
  server = await startServer(scratch);
  const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
  const asRoot = process.getuid?.() === 0;
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !asRoot,  // Chromium refuses to start sandboxed as root
    viewport: { width: 1280, height: 900 },
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Nothing but the loopback server is reachable, not even name lookups.
      '--no-proxy-server', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      ...(asRoot ? ['--no-sandbox'] : []),
    ],
  });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    return url.startsWith(`${server.origin}/`) ? route.continue() : route.abort();
  });
});

after(async () => {
  await context?.close();
  let status = null;
  if (server && server.child.exitCode === null) {
    const exited = new Promise((r) => server.child.once('exit', (code) => r(code)));
    server.child.kill('SIGTERM');  // the graceful stop, which ends with status 0
    status = await exited;
  }
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  assert.equal(status, 0, 'the server stopped cleanly on SIGTERM');
});

// Loads a page and records every failed request and console error on the way.
// A page answered with an error status makes Chromium report its own load on
// the console; that report is the expected status, not a problem.
async function visit(page, url, status = 200) {
  const problems = [];
  const reported = new Set(FRAME_ADDRESSES);
  if (status >= 400) reported.add(url);
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !reported.has(msg.location().url)) {
      problems.push(`console error: ${msg.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('requestfailed', (request) => {
    if (!FRAME_ADDRESSES.has(request.url())) {
      problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
    }
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && response.url() !== url) {
      problems.push(`answer ${response.status()}: ${response.url()}`);
    }
  });
  const response = await page.goto(url, { waitUntil: 'load' });
  // A bundle that never finishes leaves data-hydrated unset; the caller's
  // checks then say what went wrong on the way.
  await page.waitForFunction(() => document.documentElement.dataset.hydrated !== undefined,
    null, { timeout: 10000 }).catch(() => {});
  return { response, problems };
}

for (const expected of PAGES) {
  test(`${expected.path} loads, hydrates and is styled`, async () => {
    const page = await context.newPage();
    try {
      const url = server.origin + expected.path;
      const { response, problems } = await visit(page, url, expected.status);
      await page.screenshot({ path: path.join(env('TESSEL_SCREENSHOTS'), `${expected.name}.png`) });

      assert.equal(response.status(), expected.status);
      assert.deepEqual(problems, []);
      assert.equal(await page.title(), 'Welcome to My Website');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.hydrated), 'ok');
      const routed = await page.evaluate(() => document.querySelector('main h1, main h2')?.textContent ?? null);
      assert.equal(routed, expected.heading);
      assert.equal(await page.locator('header a[aria-current="page"]').getAttribute('href'), expected.path);

      const styling = await page.evaluate(() => {
        const bundle = [...document.styleSheets].find((s) => s.ownerNode?.id === 'bundle');
        const site = [...document.styleSheets].find((s) => s.href?.endsWith('/assets/website.css'));
        if (!bundle || !site) return { loaded: false };
        const selectors = [...bundle.cssRules].map((r) => r.selectorText ?? '').join(',');
        const classes = new Set([...document.body.querySelectorAll('[class]')].flatMap((e) => [...e.classList]));
        const uncovered = [...classes].filter((c) => !selectors.includes(`.${CSS.escape(c)}`));
        return {
          loaded: site.cssRules.length > 0,
          uncovered,
          headerDisplay: getComputedStyle(document.querySelector('header')).display,
          bannerSize: getComputedStyle(document.querySelector('header h1')).fontSize,
        };
      });
      assert.ok(styling.loaded, 'both stylesheets applied');
      assert.deepEqual(styling.uncovered, [], 'every class in the markup has a rule in tessel.css');
      assert.equal(styling.headerDisplay, 'flex');
      assert.equal(styling.bannerSize, '48px');
    } finally {
      await page.close();
    }
  });
}

test('the favicon is an image the browser decodes', async () => {
  const page = await context.newPage();
  try {
    await visit(page, `${server.origin}/`);
    const size = await page.evaluate(async () => {
      const icon = new Image();
      // The query keeps the request out of the driver's habit of refusing
      // intercepted requests whose address ends in /favicon.ico.
      icon.src = '/favicon.ico?decode';
      await icon.decode();
      return [icon.naturalWidth, icon.naturalHeight];
    });
    assert.ok(size[0] >= 16 && size[0] === size[1], `favicon size ${size}`);
  } finally {
    await page.close();
  }
});

test('the marker check names the first mismatch of a damaged page', async () => {
  const page = await context.newPage();
  try {
    await visit(page, `${server.origin}/`);
    const cases = [
      // [page path, change to the served document, expected report]
      ['/', 'none', 'ok'],
      ['/tidepool', 'none', 'missing key 0-0-0-24 (body attribute)'],
      ['/', 'drop marker 0-0-0-21', 'missing key 0-0-0-21 (body marker)'],
      ['/', 'link 13 takes key 14', 'key 0-0-0-14 twice'],
      ['/', 'leading zero on 13', 'malformed key "0-0-0-013" (body attribute)'],
      ['/', 'head link key moved to the body', 'unexpected key 0-0-0-3 (body attribute)'],
      ['/', 'extra page element 24', 'unexpected key 0-0-0-24 (body attribute)'],
    ];
    const reports = await page.evaluate(async (cases) => {
      const { checkMarkers } = await import('/pkg/tessel.js');
      const served = document.documentElement.outerHTML;
      const changes = {
        'none': () => {},
        'drop marker 0-0-0-21': (doc) => {
          const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_COMMENT);
          while (walker.nextNode()) if (walker.currentNode.data === 'hk=0-0-0-21') walker.currentNode.remove();
        },
        'link 13 takes key 14': (doc) => doc.querySelector('[data-hk="0-0-0-13"]').setAttribute('data-hk', '0-0-0-14'),
        'leading zero on 13': (doc) => doc.querySelector('[data-hk="0-0-0-13"]').setAttribute('data-hk', '0-0-0-013'),
        'head link key moved to the body': (doc) => {
          doc.getElementById('bundle').removeAttribute('data-hk');
          doc.querySelector('main').setAttribute('data-hk', '0-0-0-3');
        },
        'extra page element 24': (doc) => {
          const extra = doc.createElement('div');
          extra.setAttribute('data-hk', '0-0-0-24');
          doc.querySelector('[data-hk="0-0-0-23"]').append(extra);
        },
      };
      return cases.map(([path, change]) => {
        const doc = new DOMParser().parseFromString(served, 'text/html');
        changes[change](doc);
        return checkMarkers(doc, path);
      });
    }, cases);
    assert.deepEqual(reports, cases.map((c) => c[2]));
  } finally {
    await page.close();
  }
});
