// The OS error number behind the exception being handled, for reports of
// start-up steps that fail by throwing (thread creation, Asio's set-up).
#pragma once

namespace tessel {

// Call only inside a catch block: the error number of a std:: or
// boost::system::system_error, ENOMEM for an allocation failure, else 0.
int current_exception_os_error() noexcept;

}  // namespace tessel
