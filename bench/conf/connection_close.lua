-- Every request asks for the connection to be closed after its response, so
-- wrk opens a new connection per request.
wrk.headers["Connection"] = "close"
