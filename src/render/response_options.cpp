/*
 * The free functions check their input, then look up the current request's options through the
 * request context and store into them. What is stored stays until clear, so read has to come
 * before it.
 */
#include "render/response_options.hpp"

#include <algorithm>

#include "render/request_context.hpp"
#include "http/request.hpp"

namespace tessel::render {

void ResponseOptions::set_status(uint16_t status) {
  status_ = status;
  recorded_ = true;
}

void ResponseOptions::insert_header(std::string_view name, std::string_view value) {
  // Inserting X-A: 1 and then x-a: 2 leaves one entry, x-a: 2, at the end of the list.
  std::erase_if(headers_, [name](const auto& header) { return equals_ignore_case(header.first, name); });
  headers_.emplace_back(name, value);
  recorded_ = true;
}

void ResponseOptions::read(std::optional<uint16_t>& status, HeaderList& headers) const {
  if (!recorded_) {
    status.reset();
    headers.clear();
    return;
  }
  status = status_;
  headers.assign(headers_.begin(), headers_.end());
}

void ResponseOptions::clear() {
  // With the flag down both fields are already empty, since each setter raises it.
  if (!recorded_) return;
  status_.reset();
  headers_.clear();
  recorded_ = false;
}

namespace {

// RFC 9110 §5.6.2 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool set_page_status(uint16_t status) {
  if (status < 100 || status > 999) return false;
  ResponseOptions* options = use_context<ResponseOptions>();
  if (!options) return false;
  options->set_status(status);
  return true;
}

bool insert_page_header(std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
  // would stop before it.
  if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  ResponseOptions* options = use_context<ResponseOptions>();
  if (!options) return false;
  options->insert_header(name, value);
  return true;
}

}  // namespace tessel::render
