// Tailwind's view of the site: the utility classes are taken from the C++
// sources that hold the frame's and the pages' markup, so the stylesheet
// holds the rules the rendered markup asks for and no others.
/** @type {import('tailwindcss').Config} */

const fs = require('node:fs');
const path = require('node:path');

// The sources that hold markup: those that write a view template, where
// every element of the frame and the pages is written. The others' literals
// are messages and names ("the bundle's table holds fixed paths"), whose
// words would bring in rules no page uses.
function markupSources(dir) {
  return fs.readdirSync(dir, { recursive: true })
    .filter((name) => /\.(cpp|hpp)$/.test(name))
    .map((name) => path.join(dir, name))
    .filter((file) => /\bview_template\s*\(/.test(fs.readFileSync(file, 'utf8')))
    .sort();
}

// Only the text of string literals (plain and raw) can end up in markup; the
// code around them is full of words that are also utility names ("static",
// "inline"), so it is left out. Tailwind hands the extractor one line at a
// time.
function stringLiterals(source) {
  const out = [];
  const literal = /R"([^()\\\s]{0,16})\(([\s\S]*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|\/\/[^\n]*|\/\*[\s\S]*?\*\/|'(?:[^'\\\n]|\\.)*'/g;
  for (const m of source.matchAll(literal)) {
    if (m[2] !== undefined) out.push(m[2]);
    else if (m[3] !== undefined) out.push(m[3]);
  }
  return out.join(' ').split(/[\s"'=<>{}]+/).filter(Boolean);
}

module.exports = {
  content: {
    files: markupSources(path.join(__dirname, '../src/website')),
    extract: { cpp: stringLiterals, hpp: stringLiterals },
  },
  theme: {
    extend: {
      // The navigation bar pads with px-30; the default scale stops short of
      // it, so extend it on the same 0.25rem step.
      spacing: { 30: '7.5rem' },
    },
  },
  plugins: [],
};
