/*
 * Records a redirect through the current context; outside a scope, or without options, it returns
 * false and changes nothing.
 */
#include "render/request_context.hpp"

namespace tessel::render {

bool RedirectFunction::operator()(std::string_view target) const {
  if (options_ == nullptr) return false;
  if (target.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  options_->insert_header("Location", target);
  // Otherwise a status recorded earlier stays as it was, and the call still returns true.
  if (request_ != nullptr && request_->header("Accept").find("text/html") != std::string_view::npos) {
    options_->set_status(302);
  }
  return true;
}

bool redirect(std::string_view target) {
  RedirectFunction* function = use_context<RedirectFunction>();
  return function != nullptr && (*function)(target);
}

}  // namespace tessel::render
