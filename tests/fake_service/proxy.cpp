/*
 * Accepts connections on a loopback port and hands each one to its own thread, which reads a
 * request head, logs its first line, connects to the named IPv4 target and then copies bytes both
 * ways. The acceptor, the workers and the public getters share the log, the set of open sockets
 * and the stop flag under one mutex. Shutting a socket down is how the destructor wakes a thread
 * blocked on it, so a socket has to be in the set while a worker may be waiting on it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fake_service.h"

namespace vk::test {

namespace {

// Gives a connected socket that the caller must close, or -1. inet_pton parses only numeric
// addresses, so "localhost" is mapped by hand and any other name fails, which the client sees as a
// 502.
int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL a peer that has
    // gone away would raise SIGPIPE and by default end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies bytes both ways until one side closes.
void relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Ten seconds with no traffic in either direction also ends the relay.
    if (::poll(fds, 2, 10'000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error go through recv too, so bytes still queued are passed on before recv
      // reports the end.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }
}

// "host:port" -> host and port.
bool split_host_port(const std::string& hp, std::string& host, int& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  // Strips the brackets of a form such as "[::1]:443", leaving "::1".
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  try {
    port = std::stoi(hp.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

struct FakeProxy::Impl {
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex m;
  std::vector<std::string> lines;
  // Sockets the destructor may shut down: accepted clients and connected upstreams.
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  bool stopping = false;

  void track(int fd, bool add) {
    std::lock_guard lock(m);
    if (add) {
      open_fds.insert(fd);
    } else {
      open_fds.erase(fd);
    }
  }

  // Handles one client connection. The caller closes `client`; the upstream socket is opened and
  // closed here.
  void serve(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // recv may have read past the head, into a body or the first tunnelled bytes. These are kept
    // and sent upstream before the relay starts, or they would be lost.
    std::string rest = head.substr(end + 4);
    // Keeps the CRLF of the last header, so each line in the header loop below ends in one.
    head.resize(end + 2);
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(m);
      lines.push_back(line);
    }
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    std::string host;
    int port = 0;
    if (method == "CONNECT") {
      if (!split_host_port(target, host, port)) return;
      int up = connect_to(host, port);
      if (up < 0) {
        send_all(client, bad, std::strlen(bad));
        return;
      }
      track(up, true);
      const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (send_all(client, ok, std::strlen(ok)) &&
          (rest.empty() || send_all(up, rest.data(), rest.size()))) {
        relay(client, up);
      }
      // Untracked before the close: once closed, the number can be reused, and the destructor
      // could then shut down an unrelated socket.
      track(up, false);
      ::close(up);
      return;
    }
    // Absolute form: http://host:port/path
    const std::string scheme = "http://";
    if (target.rfind(scheme, 0) != 0) {
      send_all(client, bad, std::strlen(bad));
      return;
    }
    std::string after = target.substr(scheme.size());
    auto slash = after.find('/');
    std::string hp = after.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : after.substr(slash);
    if (!split_host_port(hp, host, port)) {
      host = hp;
      port = 80;
    }
    int up = connect_to(host, port);
    if (up < 0) {
      send_all(client, bad, std::strlen(bad));
      return;
    }
    track(up, true);
    // One request per connection: the origin closes after answering.
    std::string out = method + " " + path + " " + version + "\r\n";
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      std::string lower_name = h.substr(0, h.find(':'));
      for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Dropped because the proxy adds its own "Connection: close", which makes the origin's close
      // end the relay.
      if (lower_name == "connection" || lower_name == "proxy-connection") continue;
      out += h + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (send_all(up, out.data(), out.size()) &&
        (rest.empty() || send_all(up, rest.data(), rest.size()))) {
      relay(client, up);
    }
    track(up, false);
    ::close(up);
  }
};

FakeProxy::FakeProxy() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the kernel picks a free one and getsockname reads it back.
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake proxy: cannot listen");
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([this] {
    Impl& s = *impl_;
    for (;;) {
      int c = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Held over the stop check, the insert and the thread start, so the destructor sees a
      // connection either fully registered or not at all.
      std::lock_guard lock(s.m);
      if (s.stopping) {
        ::close(c);
        return;
      }
      s.open_fds.insert(c);
      s.workers.emplace_back([this, c] {
        impl_->serve(c);
        impl_->track(c, false);
        ::close(c);
      });
    }
  });
}

FakeProxy::~FakeProxy() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    s.stopping = true;
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s.listen_fd, SHUT_RDWR);
  // Joined before the listening socket is closed and the workers are collected, so no worker can
  // be added afterwards.
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.m);
    // Second pass for sockets tracked since the first one.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  // Joined without the lock, since a finishing worker needs it in track().
  for (auto& t : workers) t.join();
}

std::string FakeProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
int FakeProxy::port() const {
  return impl_->port;
}
std::vector<std::string> FakeProxy::request_lines() const {
  std::lock_guard lock(impl_->m);
  // Copied under the lock, as workers may append meanwhile.
  return impl_->lines;
}
std::size_t FakeProxy::count() const {
  std::lock_guard lock(impl_->m);
  return impl_->lines.size();
}

}  // namespace vk::test
