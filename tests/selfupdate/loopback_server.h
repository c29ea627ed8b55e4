#pragma once
// An HTTP server on 127.0.0.1 for the updater's tests that answers each path as told,
// including the ways a hostile or broken server answers: late headers, a body that
// trickles, never ends, or is shorter than it says.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cvl::testing {

struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The Content-Length sent; none: the body's length. Larger than the body: the
  // connection closes early.
  std::optional<std::size_t> content_length;
  std::chrono::milliseconds header_delay{0};  // before the status line
  bool endless = false;                       // the body never ends
  std::chrono::milliseconds trickle{0};       // one byte of the body each time
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Reply reply);
  int Hits(const std::string& path);

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace cvl::testing
