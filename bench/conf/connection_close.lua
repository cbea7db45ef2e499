-- Every request asks for the connection to be closed after its response, so
-- wrk opens a new connection per request.
wrk.headers["Connection"] = "close"

-- wrk's own report stops at p99; the tail of new connections is read further.
done = function(summary, latency, requests)
  io.write(string.format("p99.9 latency: %d us\n", latency:percentile(99.9)))
end
