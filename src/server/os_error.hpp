// The one place that turns an operating-system error into an answer: the
// status it maps to and the plain-text message the favicon service sends.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// 404 for a missing file, 403 for denied access (EPERM, EACCES), 500 otherwise.
uint16_t status_for_errno(int error);

// Whether a static mount answers the error as a path with nothing to serve:
// nothing there, or nothing it may read (ENOENT, ENOTDIR, ELOOP,
// ENAMETOOLONG, EACCES, EPERM). Every other error is a failure of the
// server's own resources or of the disk (EMFILE, ENFILE, ENOMEM, EIO, ...),
// which a mount answers with its status and message like the favicon does:
// a 404 would tell browsers and caches that the file does not exist.
bool is_nothing_to_serve(int error);

// The system's message for the error, then " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_message(int error);

}  // namespace tessel
