// Runs a callable with file descriptor 1 redirected into a temporary file and
// returns the bytes written to it.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

template <typename F>
std::string capture_stdout(F &&body)
{
	std::fflush(stdout);
	std::FILE *sink = std::tmpfile();
	if (!sink) {
		ADD_FAILURE() << "tmpfile failed";
		return {};
	}
	int saved = dup(1);
	if (saved < 0 || dup2(fileno(sink), 1) < 0) {
		ADD_FAILURE() << "cannot redirect descriptor 1";
		if (saved >= 0)
			close(saved);
		std::fclose(sink);
		return {};
	}
	body();
	if (dup2(saved, 1) < 0)
		ADD_FAILURE() << "cannot restore descriptor 1";
	close(saved);
	std::string bytes;
	std::rewind(sink);
	for (int c; (c = std::fgetc(sink)) != EOF;)
		bytes.push_back(static_cast<char>(c));
	std::fclose(sink);
	return bytes;
}
