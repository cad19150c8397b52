// The program's error type and the Result that carries it. Failures travel as
// values up to the command, where to_message turns them into a Message.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/message.h"

namespace vk {

enum class ErrorKind { Message, Status, Io, Http, Json, Toml, Image, Ini, Shell };

struct AppError {
  ErrorKind kind = ErrorKind::Message;
  Message message;           // kind Message
  std::uint16_t status = 0;  // kind Status
  std::string url;           // kind Status
  std::string detail;        // every other kind: the wrapped failure's English text
  int os_error = 0;          // kind Io from an errno: that errno

  static AppError of(Message m);
  static AppError of_key(std::string key) { return of(Message(std::move(key))); }
  static AppError raw(std::string text) { return of(raw_message(std::move(text))); }
  static AppError of_status(std::uint16_t status, std::string url);
  static AppError io(std::string detail);
  // "<system message> (os error N)"
  static AppError io_errno(int err);
  static AppError io(const std::error_code& ec);
  // An errno failure that names the path it concerns: "<system message> (os error N): <path>".
  static AppError io_path(int err, const std::filesystem::path& p);
  static AppError http(std::string detail) { return wrap(ErrorKind::Http, std::move(detail)); }
  static AppError json(std::string detail) { return wrap(ErrorKind::Json, std::move(detail)); }
  static AppError toml(std::string detail) { return wrap(ErrorKind::Toml, std::move(detail)); }
  static AppError image(std::string detail) { return wrap(ErrorKind::Image, std::move(detail)); }
  static AppError ini(std::string detail) { return wrap(ErrorKind::Ini, std::move(detail)); }
  static AppError shell(std::string detail) { return wrap(ErrorKind::Shell, std::move(detail)); }
  static AppError wrap(ErrorKind kind, std::string detail);

  bool is_key(std::string_view key) const {
    return kind == ErrorKind::Message && message.key == key;
  }
};

// The message of an error, for the front end or the log.
Message to_message(const AppError& e);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const AppError& error() const& { return std::get<1>(v_); }
  AppError&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  const AppError& error() const& { return error_; }
  AppError&& error() && { return std::move(error_); }

 private:
  AppError error_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status ok_status() {
  return {};
}

}  // namespace vk

// VK_TRY(expr): the value of a Result, or return its error from the caller.
#define VK_TRY(expr)                                               \
  ({                                                               \
    auto vk_try_result_ = (expr);                                  \
    if (!vk_try_result_) return std::move(vk_try_result_).error(); \
    std::move(vk_try_result_).value();                             \
  })

// VK_CHECK(expr): for Result<void>; returns the error from the caller.
#define VK_CHECK(expr)                                                 \
  do {                                                                 \
    auto vk_check_result_ = (expr);                                    \
    if (!vk_check_result_) return std::move(vk_check_result_).error(); \
  } while (0)
