/*
 * Answers HTTP requests on a loopback port with replies set per path. One thread accepts
 * connections and starts another for each, which reads a single request, sends the chosen reply
 * with its delays or odd lengths, and closes. `mu_` guards the replies, hit counts, open sockets,
 * thread list and stop flag that these threads share with the test. Destruction wakes whatever is
 * blocked, then joins the acceptor before the connection threads.
 */
#include "selfupdate/loopback_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace cvl::testing {

LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    // Shutting down under the lock is what keeps these descriptors valid: serve() removes and
    // closes its own under the same lock, so a number here can't have been reused.
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no thread can be added to `threads_`. The joins below run without
  // the lock because each serve() takes it to finish.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void LoopbackServer::Set(const std::string& path, Reply reply) {
  std::lock_guard l(mu_);
  replies_[path] = std::move(reply);
}

int LoopbackServer::Hits(const std::string& path) {
  std::lock_guard l(mu_);
  return hits_[path];
}

bool LoopbackServer::pause(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  return !cv_.wait_for(l, d, [this] { return stopping_; });
}

void LoopbackServer::acceptLoop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(mu_);
    // Checked under the lock so that a connection is either listed before the destructor shuts
    // clients down or closed here.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_) return;
      continue;
    }
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  auto send_all = [fd](std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into a failed send instead of a SIGPIPE that
      // would end the test. A send may also take only part of the data, hence the loop.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4. A
  // malformed request keeps an empty path.
  if (size_t sp = request.find(' '); sp != std::string::npos) {
    size_t end = request.find(' ', sp + 1);
    if (end != std::string::npos) path = request.substr(sp + 1, end - sp - 1);
  }
  Reply reply;
  reply.status = 404;
  {
    std::lock_guard l(mu_);
    ++hits_[path];
    // Copies the reply so that slow sending holds no lock and a later Set() can't change it
    // midway.
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
  }
  if (reply.header_delay.count() > 0 && !pause(reply.header_delay)) {
    ::shutdown(fd, SHUT_RDWR);
  } else {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    for (auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (!reply.endless) {
      head +=
          "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
          "\r\n";
    }
    head += "\r\n";
    bool ok = send_all(head);
    if (ok && reply.trickle.count() > 0) {
      for (size_t i = 0; ok && i < reply.body.size(); ++i) {
        ok = send_all(std::string_view(&reply.body[i], 1)) && pause(reply.trickle);
      }
    } else if (ok && reply.endless) {
      std::string chunk(16384, 'x');
      while (send_all(chunk)) {
        std::lock_guard l(mu_);
        if (stopping_) break;
      }
    } else if (ok) {
      send_all(reply.body);
    }
    ::shutdown(fd, SHUT_WR);
  }
  std::lock_guard l(mu_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  ::close(fd);
}

}  // namespace cvl::testing
