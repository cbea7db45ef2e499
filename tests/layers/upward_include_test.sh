#!/bin/sh
# The layering check must be able to fail: on a copy of the sources it passes
# as they are, then refuses one deliberate upward include (the HTTP layer
# naming the server runtime) and says which line holds it, and the renderer
# including the response writer.
set -eu
root=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -R "$root/src" "$copy/src"
"$root/scripts/include-graph" --check "$copy/src" > /dev/null

printf '#include "server/worker.hpp"\n' >> "$copy/src/http/request.hpp"
if "$root/scripts/include-graph" --check "$copy/src" > /dev/null 2> "$copy/report"; then
  echo "an include from http into server passed the check" >&2
  exit 1
fi
grep -q '^layering: http/request.hpp:[0-9]* includes "server/worker.hpp": http may not include server$' "$copy/report" || {
  echo "the report does not name the upward include:" >&2
  cat "$copy/report" >&2
  exit 1
}

# A folder that is no layer is refused too, so a new one cannot slip past.
mkdir "$copy/src/extras"
: > "$copy/src/extras/x.cpp"
sed -i '$d' "$copy/src/http/request.hpp"
if "$root/scripts/include-graph" --check "$copy/src" > /dev/null 2>&1; then
  echo "an unknown folder passed the check" >&2
  exit 1
fi
rm -r "$copy/src/extras"

# The renderer may use the HTTP layer's values, never its response writer.
printf '#include "http/response_writer.hpp"\n' >> "$copy/src/render/page_response.cpp"
if "$root/scripts/include-graph" --check "$copy/src" > /dev/null 2> "$copy/report"; then
  echo "the renderer including the response writer passed the check" >&2
  exit 1
fi
grep -q '^layering: render/page_response.cpp:[0-9]* includes "http/response_writer.hpp": render may not include it$' "$copy/report" || {
  echo "the report does not name the renderer's include:" >&2
  cat "$copy/report" >&2
  exit 1
}
echo "upward include, unknown folder and the renderer framing answers refused"
