/*
 * Gives tests a scratch folder, whole-file reads and writes, and a record of log lines. TempDir
 * owns the folder from constructor to destructor, while write_file and read_file throw on failure,
 * so a broken setup stops a test early. LogCapture shares one heap-held Impl between the object
 * and its log sink; a mutex guards the lines, and the sink must be removed before Impl is deleted.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vk::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vk-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports no exception for a failed removal, which must not escape
  // a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LogCapture::Impl {
  mutable std::mutex mu;
  std::vector<Line> lines;
  int handle = 0;
};

LogCapture::LogCapture() : impl_(new Impl) {
  impl_->handle =
      log::add_sink([impl = impl_](log::Level l, std::string_view t, std::string_view m) {
        std::lock_guard lock(impl->mu);
        impl->lines.push_back({l, std::string(t), std::string(m)});
      });
}

LogCapture::~LogCapture() {
  log::remove_sink(impl_->handle);
  delete impl_;
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

size_t LogCapture::count(log::Level level) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& l : impl_->lines) n += l.level == level;
  return n;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& l : impl_->lines) {
    if (l.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vk::test
