#pragma once
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace cvl {

// Either a value or an Error. Nothing is thrown across components; callers test ok().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}      // NOLINT: implicit on purpose
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace cvl

// Early return of an error, keeping call sites short. GNU statement expression:
// both gcc and clang accept it.
#define CVL_TRY(expr)                                \
  ({                                                 \
    auto&& cvl_try_r_ = (expr);                      \
    if (!cvl_try_r_.ok()) return cvl_try_r_.error(); \
    std::move(cvl_try_r_).value();                   \
  })
#define CVL_TRY_STATUS(expr)                         \
  do {                                               \
    auto&& cvl_try_s_ = (expr);                      \
    if (!cvl_try_s_.ok()) return cvl_try_s_.error(); \
  } while (0)
