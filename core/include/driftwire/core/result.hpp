// A value or an error, without exceptions. Member names follow std::expected so
// that this can become an alias once every compiler we build with offers it.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace driftwire {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;  // clang 14 needs the guide

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  const T& operator*() const& {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  T& operator*() & {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  T&& operator*() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&v_));
  }
  const T* operator->() const { return &**this; }
  T* operator->() { return &**this; }
  const T& value() const& { return **this; }
  T& value() & { return **this; }
  T&& value() && { return std::move(**this); }

  const E& error() const& {
    assert(!has_value());
    return *std::get_if<1>(&v_);
  }
  E& error() & {
    assert(!has_value());
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, E> v_;
};

// The value type of a Result that carries no value, only success or an error.
struct Ok {};

}  // namespace driftwire
