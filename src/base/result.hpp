// An expected-like result at a module boundary: the value, or the error that
// stopped it. Exceptions stay inside the module that raised them.
#pragma once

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
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace tessel
