// What the browser tests share: free loopback ports, starting a server and
// waiting for it, and the system's headless Chromium in a fresh profile that
// reaches nothing but loopback.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// Polls `check` every 100 ms until it returns a truthy value or `ms` pass.
async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}

// Starts the server in a scratch directory; resolves once it accepts.
async function startServer(scratch, siteRoot) {
  const port = await freePort();
  fs.writeFileSync(path.join(scratch, 'tessel.toml'),
    `[site]\noutput-name = "tessel"\nsite-root = ${JSON.stringify(siteRoot)}\n` +
    `site-addr = "127.0.0.1:${port}"\n`);
  const child = spawn(env('TESSEL_BINARY'), [], {
    cwd: scratch,
    env: { PATH: process.env.PATH },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  let exited = false;
  child.once('exit', () => { exited = true; });
  try {
    await waitFor(async () => exited || await canConnect(port), 10000, `127.0.0.1:${port}`);
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  if (exited) throw new Error('the server exited before it listened');
  return { child, origin: `http://127.0.0.1:${port}` };
}

// Sends SIGTERM to a child this test started and resolves with its status.
function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  child.kill('SIGTERM');
  return exited;
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString().trim();
}

// A persistent context in `profile`, letting through only requests to `origin`;
// `screen` may set the viewport, scale and mobile emulation.
async function launchBrowser(profile, origin, screen = {}) {
  const { chromium } = require(path.join(env('TESSEL_NODE_MODULES'), 'playwright-core'));
  const asRoot = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !asRoot,  // Chromium refuses to start sandboxed as root
    viewport: { width: screen.width ?? 1366, height: screen.height ?? 900 },
    deviceScaleFactor: screen.deviceScaleFactor ?? 1,
    isMobile: screen.mobile ?? false,
    hasTouch: screen.mobile ?? false,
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
    return url.startsWith(`${origin}/`) ? route.continue() : route.abort();
  });
  return context;
}

module.exports = { env, sleep, freePort, canConnect, waitFor, startServer, stopChild, launchBrowser };
