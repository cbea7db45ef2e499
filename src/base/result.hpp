// An expected-like result at a module boundary: the value, or the error that
// stopped it. Exceptions stay inside the module that raised them.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace tessel {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<E> failure(E error) {
  return {std::move(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failed) : state_(std::in_place_index<1>, std::move(failed.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  // Only when !ok().
  E& error() { return std::get<1>(state_); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// The result of a step that yields nothing (it fills a buffer the caller
// reuses): success, or the error. Success holds no E, so it costs no
// allocation even when E is a std::string; `return {};` is success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failed) : error_(std::move(failed.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only when !ok().
  E& error() { return *error_; }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace tessel
