// A certificate authority made for one test run, and a server certificate
// it signed for a loopback host, written as PEM files into a private folder.
#pragma once

#include <filesystem>
#include <string>

namespace vk::test {

class TestCa {
 public:
  // Certificate for `host` (an IP address or a name), also valid for
  // 127.0.0.1 and localhost.
  explicit TestCa(const std::string& host);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path server_cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path server_key_file() const { return dir_ / "server.key"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vk::test
