-- The head a current browser sends for a navigation (browser-head.txt beside
-- this script: one "Name: value" per line, Host added by wrk), on every request.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
for line in io.lines(here .. "browser-head.txt") do
  local name, value = line:match("^([^:]+):%s*(.*)$")
  if name then wrk.headers[name] = value end
end
