// Client bundle of the example site. The page document loads it and calls
//   mod.default(wasmUrl).then(() => mod.hydrate())
// The default export fetches and instantiates the WebAssembly module, which
// holds the marker rules: the key syntax and, in a table taken from the
// server's rendering of every route, the keys each route's document carries.
// hydrate() walks the server's markup, checks its hydration markers against
// those rules, marks the current page's link in the navigation bar and
// records the outcome on the root element as data-hydrated: "ok" or the
// first mismatch found.

let wasm = null;

const PLACES = ['head attribute', 'body attribute', 'body marker', 'head marker'];
const MARKER_PREFIX = 'hk=';
const encoder = new TextEncoder();

export default async function init(url) {
  const response = await fetch(url);
  if (!response.ok) {
    throw new Error(`tessel: ${url} answered ${response.status}`);
  }
  const { instance } = await WebAssembly.instantiate(await response.arrayBuffer(), {});
  wasm = instance.exports;
  return wasm;
}

// Copies a text into the module's input area; its byte length, or -1 when it
// does not fit.
function put(text) {
  const capacity = wasm.input_capacity.value;
  const area = new Uint8Array(wasm.memory.buffer, 0, capacity);
  const { read, written } = encoder.encodeInto(text, area);
  return read === text.length ? written : -1;
}

function keyNumber(key) {
  const len = put(key);
  return len < 0 ? -1 : wasm.key_number(len);
}

// The route the module's key table gives for a path, or -1.
function routeFor(path) {
  const len = put(path);
  return len < 0 ? -1 : wasm.route_for_path(len);
}

const keyText = (n) => `0-0-0-${n}`;

// Every data-hk attribute and closing marker of `doc`, in document order,
// with the place it was found in.
function* markers(doc) {
  const walker = doc.createTreeWalker(doc.documentElement,
    NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_COMMENT);
  for (let node = walker.currentNode; node; node = walker.nextNode()) {
    const inHead = doc.head !== null && doc.head.contains(node);
    if (node.nodeType === Node.ELEMENT_NODE) {
      if (node.hasAttribute('data-hk')) {
        yield { key: node.getAttribute('data-hk'), place: inHead ? 0 : 1 };
      }
    } else if (node.data.startsWith(MARKER_PREFIX)) {
      yield { key: node.data.slice(MARKER_PREFIX.length), place: inHead ? 3 : 2 };
    }
  }
}

// "ok", or a short text naming the first mismatch between the markers of
// `doc` and the keys the page at `path` carries.
export function checkMarkers(doc, path) {
  const route = routeFor(path);
  const limit = wasm.key_limit();
  const placeOf = (n) => (n < limit ? wasm.key_place(route, n) : -1);
  const seen = new Set();
  for (const { key, place } of markers(doc)) {
    const n = keyNumber(key);
    if (n < 0) return `malformed key "${key}" (${PLACES[place]})`;
    if (seen.has(n)) return `key ${keyText(n)} twice`;
    seen.add(n);
    if (placeOf(n) !== place) return `unexpected key ${keyText(n)} (${PLACES[place]})`;
  }
  for (let n = 0; n < limit; n++) {
    const place = placeOf(n);
    if (place >= 0 && !seen.has(n)) return `missing key ${keyText(n)} (${PLACES[place]})`;
  }
  return 'ok';
}

// Marks the navigation link of the page being shown.
function markCurrentLink(doc, path) {
  for (const link of doc.querySelectorAll('header a[href]')) {
    if (new URL(link.href, doc.baseURI).pathname === path) {
      link.setAttribute('aria-current', 'page');
    } else {
      link.removeAttribute('aria-current');
    }
  }
}

export function hydrate() {
  if (wasm === null) {
    throw new Error('tessel: hydrate() called before the module was initialised');
  }
  const path = window.location.pathname;
  const result = checkMarkers(document, path);
  markCurrentLink(document, path);
  document.documentElement.dataset.hydrated = result;
  return result;
}
