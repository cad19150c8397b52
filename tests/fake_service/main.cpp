// fake-service: the fake livery service as a program, for end-to-end tests and
// local trials. Prints its base URL as the first line and serves until
// interrupted.
//
//   fake-service [--port N | N] [--host 127.0.0.1] [--tls] [--api-key KEY] [--data PATH]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_service.h"

int main(int argc, char** argv) {
  vk::test::FakeServiceOptions options;
  std::string data;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      options.port = std::atoi(next().c_str());
    } else if (a == "--host") {
      options.host = next();
    } else if (a == "--tls") {
      options.tls = true;
    } else if (a == "--api-key") {
      key = next();
    } else if (a == "--data") {
      data = next();
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
      options.port = std::atoi(a.c_str());
    } else {
      std::cerr
          << "usage: fake-service [--port N] [--host H] [--tls] [--api-key K] [--data PATH]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    vk::test::FakeService service(options);
    if (!key.empty()) service.set_api_key(key);
    if (!data.empty()) {
      std::string error;
      if (!service.load_fixtures(data, &error)) {
        std::cerr << error << "\n";
        return 1;
      }
    }
    std::cout << service.base_url() << std::endl;
    if (options.tls) std::cerr << "CA certificate: " << service.ca_file().string() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
