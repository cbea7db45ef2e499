#include "render/response_options.hpp"

#include <algorithm>
#include <mutex>

#include "render/request_context.hpp"
#include "server/request.hpp"

namespace tessel::render {

void ResponseOptions::set_status(uint16_t status) {
  std::unique_lock guard(lock_);
  status_ = status;
}

void ResponseOptions::insert_header(std::string_view name, std::string_view value) {
  std::unique_lock guard(lock_);
  std::erase_if(headers_, [name](const auto& header) { return equals_ignore_case(header.first, name); });
  headers_.emplace_back(name, value);
}

void ResponseOptions::read(std::optional<uint16_t>& status, HeaderList& headers) const {
  std::shared_lock guard(lock_);
  status = status_;
  headers.assign(headers_.begin(), headers_.end());
}

void ResponseOptions::clear() {
  std::unique_lock guard(lock_);
  status_.reset();
  headers_.clear();
}

void set_page_status(uint16_t status) {
  if (ResponseOptions* options = use_context<ResponseOptions>()) options->set_status(status);
}

void insert_page_header(std::string_view name, std::string_view value) {
  if (ResponseOptions* options = use_context<ResponseOptions>()) options->insert_header(name, value);
}

}  // namespace tessel::render
