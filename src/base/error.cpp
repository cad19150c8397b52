/*
 * Builds AppError values and turns them into the Message that is shown or logged. Each builder
 * sets the kind and the fields that kind uses, and the rest keep their defaults. The I/O builders
 * all end in wrap with kind Io, so to_message reports them through their detail text.
 */
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace vk {

AppError AppError::of(Message m) {
  AppError e;
  e.kind = ErrorKind::Message;
  e.message = std::move(m);
  return e;
}

AppError AppError::of_status(std::uint16_t status, std::string url) {
  AppError e;
  e.kind = ErrorKind::Status;
  e.status = status;
  e.url = std::move(url);
  return e;
}

AppError AppError::wrap(ErrorKind kind, std::string detail) {
  AppError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

AppError AppError::io(std::string detail) {
  return wrap(ErrorKind::Io, std::move(detail));
}

// The number is also kept in os_error, so code can test for a given errno without parsing the
// text.
AppError AppError::io_errno(int err) {
  AppError e = io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  e.os_error = err;
  return e;
}

// The value is read as an errno only for these two categories. A number from another category
// would make strerror name an unrelated failure, so that category's own message is used and
// os_error stays 0.
AppError AppError::io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value());
  }
  return io(ec.message());
}

AppError AppError::io_path(int err, const std::filesystem::path& p) {
  AppError e = io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) +
                  "): " + path_text(p));
  e.os_error = err;
  return e;
}

Message to_message(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::Message:
      return e.message;
    case ErrorKind::Status:
      return Message("backend.error.status").number("status", e.status).text("url", e.url);
    case ErrorKind::Io:
      return Message("backend.error.io").text("detail", e.detail);
    case ErrorKind::Http:
      return Message("backend.error.http").text("detail", e.detail);
    case ErrorKind::Json:
      return Message("backend.error.json").text("detail", e.detail);
    case ErrorKind::Toml:
      return Message("backend.error.toml").text("detail", e.detail);
    case ErrorKind::Image:
      return Message("backend.error.image").text("detail", e.detail);
    case ErrorKind::Ini:
      return Message("backend.error.ini").text("detail", e.detail);
    case ErrorKind::Shell:
      return Message("backend.error.shell").text("detail", e.detail);
  }
  // Reached only if kind holds a value outside the enumerators.
  return e.message;
}

}  // namespace vk
