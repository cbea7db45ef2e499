// Tailwind's view of the site: the utility classes are taken from the C++
// sources that write the frame and the pages, so the stylesheet holds the
// rules the rendered markup asks for.
/** @type {import('tailwindcss').Config} */

// Only the text of string literals (plain and raw) can end up in markup; the
// code around them is full of words that are also utility names ("static",
// "inline"), so it is left out.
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
    files: [`${__dirname}/../src/website/**/*.{cpp,hpp}`],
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
