#pragma once
// A fake network counter on a loopback address 127.0.0.N: it answers the
// requests on its command port from a script, records every request byte for
// byte, connects back to the data server named in a CONNECT (from its own
// address) and sends what the test gives it over that data connection.
// Header only, so that the source layer's tests can use it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "base/utils.h"

namespace qmx::fake {

// Answer kinds besides plain bytes.
inline const std::string kNoAnswer = "<nothing>";
inline const std::string kCloseAnswer = "<close>";

// A TCP connection from a chosen local address (the counter's).
inline int ConnectFrom(const std::string& local, const std::string& remote, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, local.c_str(), &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, remote.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

class FakeNetCounter {
 public:
  // port: the command port (0: any free one; counters on other addresses
  // may share one, as the program uses a single command port).
  explicit FakeNetCounter(std::string address, uint16_t port = 0) : address_(std::move(address)) {
    listener_.Listen(address_, port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeNetCounter() {
    listener_.Shutdown();
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (auto& s : open_) s->Shutdown();
    }
    thread_.join();
    CloseData();
  }

  const std::string& Address() const { return address_; }
  uint16_t CommandPort() const { return listener_.Port(); }

  // Answers for the next requests of a name ("CONNECT", "DISCONN", "TRYBABY",
  // "CMD"), used in turn; when none is queued the answer is "ok\r\n".
  void Script(const std::string& name, std::vector<std::string> answers) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& a : answers) script_[name].push_back(std::move(a));
  }
  // Answers for the next CMD requests of the command that begins with code,
  // used before those of "CMD".
  void ScriptCommand(char code, std::vector<std::string> answers) {
    Script(std::string("CMD:") + code, std::move(answers));
  }
  void SetConnectBack(bool on) { connectBack_ = on; }
  void SetDataBurstOnConnect(std::string bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    burst_ = std::move(bytes);
  }

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }
  std::vector<std::string> RequestsNamed(const std::string& name) {
    std::vector<std::string> out;
    for (auto& r : Requests())
      if (r.compare(0, name.size(), name) == 0) out.push_back(r);
    return out;
  }
  size_t CountNamed(const std::string& name) { return RequestsNamed(name).size(); }
  // Waits until n requests of the name came.
  bool WaitRequests(const std::string& name, size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (auto& r : requests_)
        if (r.compare(0, name.size(), name) == 0) ++k;
      return k >= n;
    });
  }
  bool WaitDataConnection(int ms = 5000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return dataFd_ >= 0; });
  }
  int DataConnections() {
    std::lock_guard<std::mutex> lock(lock_);
    return dataConnections_;
  }
  bool SendData(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    return dataFd_ >= 0 && SendAll(dataFd_, bytes);
  }
  // How long an unanswered request is held (the counter's own time-out).
  void SetHangMs(int ms) { hangMs_ = ms; }
  // Unanswered requests that the client gave up (closed), and those held
  // until the counter's own time-out.
  int HangsLeft() {
    std::lock_guard<std::mutex> lock(lock_);
    return hangsLeft_;
  }
  int HangsTimedOut() {
    std::lock_guard<std::mutex> lock(lock_);
    return hangsTimedOut_;
  }
  // Waits until n unanswered requests were given up by the client.
  bool WaitHangsLeft(int n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return hangsLeft_ >= n; });
  }

  // The counter ends the data connection.
  void CloseData() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dataFd_ >= 0) ::close(dataFd_);
    dataFd_ = -1;
  }
  bool DataOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    return dataFd_ >= 0;
  }

 private:
  void Run() {
    std::vector<std::thread> workers;
    for (;;) {
      std::unique_ptr<TcpStream> s;
      const IoStatus st = listener_.Accept(s, 200);
      if (st == IoStatus::Shutdown) break;
      if (st != IoStatus::Ok) continue;
      std::shared_ptr<TcpStream> stream(std::move(s));
      {
        std::lock_guard<std::mutex> lock(lock_);
        open_.push_back(stream);
      }
      workers.emplace_back([this, stream] { Serve(*stream); });
    }
    for (auto& w : workers) w.join();
  }

  void Serve(TcpStream& s) {
    char head[8];
    if (s.ReadExact(head, 7, 2000) != IoStatus::Ok) return;
    std::string request(head, 7);
    std::string name = request;
    size_t rest = 10;  // user, address part, CR LF
    if (request.starts_with("CMD")) {
      name = "CMD";
      char more[10];
      if (s.ReadExact(more, 10, 2000) != IoStatus::Ok) return;
      request.append(more, 10);
      rest = uint8_t(more[9]);
    } else if (request.starts_with("BLO") || request.starts_with("BLK")) {
      name = request.substr(0, 3);
      rest = 17;
    }
    std::string tail(rest, '\0');
    if (rest > 0 && s.ReadExact(tail.data(), rest, 2000) != IoStatus::Ok) return;
    request += tail;
    std::string answer = "ok\r\n";
    {
      std::lock_guard<std::mutex> lock(lock_);
      requests_.push_back(request);
      auto* q = &script_[name];
      if (name == "CMD" && !tail.empty() && !script_["CMD:" + tail.substr(0, 1)].empty())
        q = &script_["CMD:" + tail.substr(0, 1)];
      if (!q->empty()) {
        answer = q->front();
        q->pop_front();
      }
    }
    changed_.notify_all();
    if (name == "BLO" || name == "BLK" || answer == kCloseAnswer) {
      s.Shutdown();
      return;
    }
    if (answer == kNoAnswer) {
      std::string ignored;
      const IoStatus end = s.ReadSome(ignored, 1, hangMs_.load());  // until the client gives up
      {
        std::lock_guard<std::mutex> lock(lock_);
        ++(end == IoStatus::Timeout ? hangsTimedOut_ : hangsLeft_);
      }
      changed_.notify_all();
      return;
    }
    if (name == "DISCONN" && answer.starts_with("ok")) CloseData();
    try {
      s.WriteAll(answer);
    } catch (const std::exception&) {
      return;
    }
    if (name == "CONNECT" && answer.starts_with("ok") && connectBack_) ConnectBack(request);
  }

  void ConnectBack(const std::string& request) {
    const std::string ip = IPv4BytesToStr(request.substr(8, 4));
    const uint16_t port = uint16_t((uint8_t(request[13]) << 8) | uint8_t(request[14]));
    const int fd = ConnectFrom(address_, ip, port);
    std::string burst;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (dataFd_ >= 0) ::close(dataFd_);
      dataFd_ = fd;
      if (fd >= 0) ++dataConnections_;
      burst = burst_;
      if (fd >= 0 && !burst.empty()) SendAll(fd, burst);
    }
    changed_.notify_all();
  }

  std::string address_;
  TcpListener listener_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<std::string>> script_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<TcpStream>> open_;
  std::atomic<bool> connectBack_{true};
  std::string burst_;
  int dataFd_ = -1;
  int dataConnections_ = 0;
  std::atomic<int> hangMs_{10000};
  int hangsLeft_ = 0;
  int hangsTimedOut_ = 0;
};

}  // namespace qmx::fake
