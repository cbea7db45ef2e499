// The example site in a real browser: the system's Chromium, headless, loads
// every page from the real server on loopback, on a phone and on a desktop
// screen, and checks what a visitor gets: no failed request and no console
// error, the bundle hydrated and found every marker, the stylesheets applied,
// the right title, heading and status, and a layout that fits the screen with
// readable navigation.
//
// Usage: node pages_test.cjs
// Environment: TESSEL_BINARY (the server), TESSEL_SITE_ROOT (the site
// directory), TESSEL_NODE_MODULES (where playwright-core is installed),
// TESSEL_SCREENSHOTS (directory for one PNG per page and screen).
'use strict';

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { env, startServer, stopChild, launchBrowser } = require('./harness.cjs');

const PAGES = [
  { path: '/', name: 'home', status: 200, heading: null },
  { path: '/tidepool', name: 'tidepool', status: 200, heading: 'The (tide) Pool' },
  { path: '/ostrel', name: 'ostrel', status: 200, heading: 'The Ostrel Database Manager' },
  { path: '/lumenray', name: 'lumenray', status: 404, heading: 'Not Found' },
];
const SCREENS = [
  { name: 'phone', width: 390, height: 844, deviceScaleFactor: 3, mobile: true },
  { name: 'desktop', width: 1366, height: 900, deviceScaleFactor: 1, mobile: false },
];
// Each screen in both colour schemes, as Chromium emulates the media feature.
const SCHEMES = ['light', 'dark'];
// The embedded frames point off this server; in the test they are refused.
const FRAME_ADDRESSES = new Set(['https://home.example.net/tidepool/vnc', 'http://127.0.0.1:8080/']);

let scratch;
let server;
const contexts = new Map();  // screen name -> browser context
let context;  // the desktop one

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-browser-'));
  server = await startServer(scratch, env('TESSEL_SITE_ROOT'));
  // Mobile emulation is fixed per browser context, so each screen gets its own.
  for (const screen of SCREENS) {
    const profile = fs.mkdtempSync(path.join(scratch, `profile-${screen.name}-`));
    contexts.set(screen.name, await launchBrowser(profile, server.origin, screen));
  }
  context = contexts.get('desktop');
});

after(async () => {
  for (const c of contexts.values()) await c.close();
  const status = server ? await stopChild(server.child) : null;  // the graceful stop ends with 0
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  assert.equal(status, 0, 'the server stopped cleanly on SIGTERM');
});

const openPage = (screen) => contexts.get(screen.name).newPage();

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

// Everything about the layout that a visitor would notice, measured in the
// page: each finding is a short text, so a failure names the element.
function layoutFindings() {
  const width = document.documentElement.clientWidth;
  const height = window.innerHeight;
  const name = (e) => e.tagName.toLowerCase() + (e.textContent.trim() ? ` "${e.textContent.trim().slice(0, 30)}"` : '');
  const inside = (r, w, h) => r.left >= -0.5 && r.right <= w + 0.5 && r.top >= -0.5 && r.bottom <= h + 0.5;
  const findings = [];

  if (document.documentElement.scrollWidth > width) {
    findings.push(`page is ${document.documentElement.scrollWidth}px wide on a ${width}px screen`);
  }
  for (const e of document.body.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && (r.left < -0.5 || r.right > width + 0.5)) {
      findings.push(`${name(e)} spans ${Math.round(r.left)}..${Math.round(r.right)}px`);
    }
  }

  const header = document.querySelector('header').getBoundingClientRect();
  for (const link of document.querySelectorAll('header a')) {
    const r = link.getBoundingClientRect();
    if (!inside(r, width, height)) findings.push(`link ${name(link)} outside the screen`);
    if (r.bottom > header.bottom + 0.5) findings.push(`link ${name(link)} below the header`);
  }

  // A heading is visible when each of its text lines lies on the screen, is
  // not clipped by its own box, and is the topmost thing at the line's centre.
  for (const heading of document.querySelectorAll('h1, h2')) {
    const range = document.createRange();
    range.selectNodeContents(heading);
    const lines = [...range.getClientRects()];
    if (lines.length === 0) findings.push(`heading ${name(heading)} has no text box`);
    if (heading.scrollWidth > heading.clientWidth + 1) findings.push(`heading ${name(heading)} clipped`);
    for (const line of lines) {
      if (!inside(line, width, height)) {
        findings.push(`heading ${name(heading)} line outside the screen`);
        continue;
      }
      for (const x of [line.left + 2, line.left + line.width / 2, line.right - 2]) {
        const top = document.elementFromPoint(x, line.top + line.height / 2);
        if (!heading.contains(top)) {
          findings.push(`heading ${name(heading)} covered by ${top ? name(top) : 'nothing'}`);
          break;
        }
      }
    }
  }

  for (const frame of document.querySelectorAll('iframe')) {
    const r = frame.getBoundingClientRect();
    if (r.left < -0.5 || r.right > width + 0.5) findings.push(`frame ${frame.src} outside the screen`);
    const w = Number(frame.getAttribute('width'));
    const h = Number(frame.getAttribute('height'));
    if (w > 0 && h > 0 && Math.abs(r.width / r.height - w / h) > 0.02) {
      findings.push(`frame ${frame.src} is ${Math.round(r.width)}x${Math.round(r.height)}, not ${w}:${h}`);
    }
  }
  return findings;
}

// The page's height against its content's: the document may be a screen tall,
// or as tall as the routed page's content and the box around it, no taller.
function pageHeights() {
  const box = document.querySelector('main > div');
  // What takes room of its own: text and frames, not the boxes stretched around them.
  let bottom = 0;
  const range = document.createRange();
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    if (!walker.currentNode.data.trim()) continue;
    range.selectNodeContents(walker.currentNode);
    bottom = Math.max(bottom, range.getBoundingClientRect().bottom);
  }
  for (const e of box.querySelectorAll('iframe, img')) bottom = Math.max(bottom, e.getBoundingClientRect().bottom);
  const padding = parseFloat(getComputedStyle(box).paddingBottom);
  return {
    page: document.documentElement.scrollHeight,
    screen: window.innerHeight,
    content: Math.ceil(bottom + window.scrollY + padding),
  };
}

// Contrast ratios computed from the computed styles: each navigation link's
// text against what is painted behind it (the backgrounds of the link and its
// ancestors, blended from the root down), the current page's mark against the
// bar, the banner's heading and the main area's text against theirs.
function contrasts() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/);
    if (!m) throw new Error(`unreadable colour ${c}`);
    return { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const behind = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
    return layers.reverse().reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
  };
  const ratio = (one, other) => {
    const [hi, lo] = [luminance(one), luminance(other)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  };
  const textRatio = (element) => {
    const under = behind(element);
    return ratio(over(parse(getComputedStyle(element).color), under), under);
  };
  const current = document.querySelector('header a[aria-current="page"]');
  return {
    links: [...document.querySelectorAll('header a')].map((link) => ({ link: link.textContent, ratio: textRatio(link) })),
    mark: ratio(behind(current), behind(current.parentElement)),
    banner: textRatio(document.querySelector('header h1')),
    main: textRatio(document.querySelector('main h1, main h2') ?? document.querySelector('main > div')),
  };
}

for (const screen of SCREENS) {
  for (const scheme of SCHEMES) {
    for (const expected of PAGES) {
      test(`${expected.path} on a ${screen.name} screen, ${scheme}, loads, hydrates, fits and reads well`, async () => {
        const page = await openPage(screen);
        try {
          await page.emulateMedia({ colorScheme: scheme });
          const url = server.origin + expected.path;
          const { response, problems } = await visit(page, url, expected.status);
          await page.screenshot({
            path: path.join(env('TESSEL_SCREENSHOTS'), `${expected.name}-${screen.name}-${scheme}.png`),
          });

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
            const routedHeading = document.querySelector('main h1, main h2');
            return {
              loaded: site.cssRules.length > 0,
              uncovered,
              headerDisplay: getComputedStyle(document.querySelector('header')).display,
              bannerSize: parseFloat(getComputedStyle(document.querySelector('header h1')).fontSize),
              headingSize: routedHeading ? parseFloat(getComputedStyle(routedHeading).fontSize) : null,
              bodySize: parseFloat(getComputedStyle(document.body).fontSize),
            };
          });
          assert.ok(styling.loaded, 'both stylesheets applied');
          assert.deepEqual(styling.uncovered, [], 'every class in the markup has a rule in tessel.css');
          assert.equal(styling.headerDisplay, 'flex');
          if (styling.headingSize !== null) {
            assert.ok(styling.headingSize >= 1.5 * styling.bodySize,
              `the page heading (${styling.headingSize}px) stands out from body text (${styling.bodySize}px)`);
          }

          assert.deepEqual(await page.evaluate(layoutFindings), []);
          const heights = await page.evaluate(pageHeights);
          console.log(`height ${expected.path} ${screen.name} ${scheme}: ${heights.page} px ` +
            `(screen ${heights.screen}, content ${heights.content})`);
          assert.ok(heights.page <= Math.max(heights.screen, heights.content) + 1,
            `${heights.page} px tall for ${heights.content} px of content on a ${heights.screen} px screen`);
          const ratios = await page.evaluate(contrasts);
          for (const { link, ratio } of ratios.links) {
            assert.ok(ratio >= 4.5, `link "${link}" contrast ${ratio.toFixed(2)}:1`);
          }
          assert.ok(ratios.mark >= 3, `current page's mark against the bar ${ratios.mark.toFixed(2)}:1`);
          assert.ok(ratios.banner >= 4.5, `banner heading ${ratios.banner.toFixed(2)}:1`);
          assert.ok(ratios.main >= 4.5, `main text ${ratios.main.toFixed(2)}:1`);
          const scheme_ = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
          assert.equal(scheme_, scheme, 'the page takes the colour scheme asked for');
          assert.equal(styling.bannerSize, screen.mobile ? 36 : 48);
        } finally {
          await page.close();
        }
      });
    }
  }
}

test('keyboard focus on a navigation link is outlined', async () => {
  const page = await openPage(SCREENS[1]);
  try {
    await visit(page, `${server.origin}/`);
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const e = document.activeElement;
      const style = getComputedStyle(e);
      return { tag: e.tagName, style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    assert.equal(focus.tag, 'A');
    assert.notEqual(focus.style, 'none');
    assert.ok(focus.width >= 2, `outline ${focus.width}px`);
  } finally {
    await page.close();
  }
});

test('a focused frame is outlined, in both schemes', async () => {
  for (const scheme of SCHEMES) {
    const page = await openPage(SCREENS[1]);
    try {
      await page.emulateMedia({ colorScheme: scheme });
      await visit(page, `${server.origin}/ostrel`);
      const focus = await page.evaluate(() => {
        const frame = document.querySelector('main iframe');
        const before = getComputedStyle(frame).outlineStyle;
        frame.focus();
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return { tag: e.tagName, before, style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
      assert.equal(focus.tag, 'IFRAME', 'the frame takes focus');
      assert.equal(focus.before, 'none', 'no outline before it has focus');
      assert.notEqual(focus.style, 'none', scheme);
      assert.ok(focus.width >= 2, `${scheme}: outline ${focus.width}px`);
    } finally {
      await page.close();
    }
  }
});

test('the bundle stylesheet is minified', async () => {
  const css = await (await fetch(`${server.origin}/pkg/tessel.css`)).text();
  assert.ok(css.length > 1000, 'it holds the rules');
  assert.ok(css.split('\n').length <= 3, `${css.split('\n').length} lines`);
  const withoutLicence = css.replace(/\/\*![^]*?\*\//g, '');
  assert.doesNotMatch(withoutLicence, /\/\*|\n\s|  /, 'no comments but the licence, no indentation');
});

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
// Each damage is made to a fresh copy of the served home document, and the
// report it should get is worked out from the served documents themselves:
// which keys the links, a marker and a head link hold, and which keys
// another page carries that the home page lacks.
test('the marker check names the first mismatch of a damaged page', async () => {
  const page = await context.newPage();
  try {
    await visit(page, `${server.origin}/`);
    const other = await (await fetch(`${server.origin}/tidepool`)).text();
    const { reports, expected } = await page.evaluate(async (other) => {
      const { checkMarkers } = await import('/pkg/tessel.js');
      const served = document.documentElement.outerHTML;
      const parse = (html) => new DOMParser().parseFromString(html, 'text/html');
      const number = (key) => Number(key.slice(key.lastIndexOf('-') + 1));
      const keysOf = (root) => [...root.querySelectorAll('[data-hk]')].map((e) => e.getAttribute('data-hk'));
      const markersOf = (root) => {
        const found = [];
        const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_COMMENT);
        while (walker.nextNode()) if (walker.currentNode.data.startsWith('hk=')) found.push(walker.currentNode);
        return found;
      };
      const links = (doc) => doc.querySelectorAll('header a[data-hk]');
      const pageMarker = (doc) => markersOf(doc.querySelector('main'))[0];  // the routed page's closing marker
      const withLeadingZero = (key) => key.replace(/(\d+)$/, '0$1');

      const home = parse(served);
      const [first, second] = [...links(home)].map((a) => a.getAttribute('data-hk'));
      const marker = pageMarker(home).data.slice(3);
      const bundle = home.getElementById('bundle').getAttribute('data-hk');
      const homeKeys = [...keysOf(home), ...markersOf(home.documentElement).map((m) => m.data.slice(3))];
      const extra = bundle.replace(/\d+$/, String(Math.max(...homeKeys.map(number)) + 1));
      const lacking = keysOf(parse(other).body).filter((k) => !homeKeys.includes(k))
        .sort((a, b) => number(a) - number(b))[0];

      const cases = [
        // [page path, change to the served document, expected report]
        ['/', () => {}, 'ok'],
        ['/tidepool', () => {}, `missing key ${lacking} (body attribute)`],
        ['/', (doc) => pageMarker(doc).remove(), `missing key ${marker} (body marker)`],
        ['/', (doc) => links(doc)[0].setAttribute('data-hk', second), `key ${second} twice`],
        ['/', (doc) => links(doc)[0].setAttribute('data-hk', withLeadingZero(first)),
          `malformed key "${withLeadingZero(first)}" (body attribute)`],
        ['/', (doc) => {
          doc.getElementById('bundle').removeAttribute('data-hk');
          doc.querySelector('main').setAttribute('data-hk', bundle);
        }, `unexpected key ${bundle} (body attribute)`],
        ['/', (doc) => {
          const element = doc.createElement('div');
          element.setAttribute('data-hk', extra);
          doc.querySelector('main > div > [data-hk]').append(element);
        }, `unexpected key ${extra} (body attribute)`],
      ];
      const reports = cases.map(([path, change]) => {
        const doc = parse(served);
        change(doc);
        return checkMarkers(doc, path);
      });
      return { reports, expected: cases.map((c) => c[2]) };
    }, other);
    assert.deepEqual(reports, expected);
    assert.ok(expected.every((text) => !/undefined|NaN/.test(text)), `every expectation found its key: ${expected}`);
  } finally {
    await page.close();
  }
});
