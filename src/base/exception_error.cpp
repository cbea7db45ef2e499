/*
 * Rethrows the exception being handled so that typed handlers can turn it into a number.
 */
#include "base/exception_error.hpp"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <new>
#include <system_error>

namespace tessel {

int current_exception_os_error() noexcept {
  try {
    // With no exception being handled, a bare throw calls std::terminate.
    throw;
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const boost::system::system_error& e) {
    return e.code().value();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return 0;
  }
}

}  // namespace tessel
