#pragma once
// A scripted remote data server (another instance's) on 127.0.0.1: answers
// every request line "OK" (TRYBABY may be told to refuse), connects back
// after CONNECT or ARCHIVE from its own side with the authentication line,
// ends the data connection on DISCONN and, after a GETDATA, sends the next
// scripted bytes on the data connection. Header only, for the transport and
// the source tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qmx_settings.h"
#include "base/socket.h"

namespace qmx::test {

class FakeRemoteServer {
 public:
  // TryClose: the connection of a TRYBABY is closed without an answer.
  enum TryMode { TryOK, TryUnknown, TryClose };
  FakeRemoteServer() {
    listener_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeRemoteServer() {
    Release();
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& d : data_) d->Shutdown();
  }
  uint16_t Port() const { return listener_.Port(); }
  // Requests are refused from now on; data connections stay.
  void Stop() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
    listener_.Close();
  }
  void SendLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data_.empty()) data_.back()->WriteAll(line + "\r\n");
  }
  // Bytes sent on the data connection after the next GETDATA.
  void ScriptGetData(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    getData_.push_back(std::move(bytes));
  }
  // The request words (the first seven characters of each line), in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int Count(const std::string& word) {
    int n = 0;
    for (const auto& r : Requests()) n += r == word ? 1 : 0;
    return n;
  }
  std::atomic<int> Try{TryOK};

  // From now on a request of this word (CONNECT by default) is read and then
  // held, unanswered, until Release.
  void HoldConnect(const std::string& word = "CONNECT") {
    std::lock_guard<std::mutex> lock(holdLock_);
    hold_ = true;
    holdWord_ = word;
  }
  // Waits until a request is held.
  bool WaitHeld(int ms) {
    std::unique_lock<std::mutex> lock(holdLock_);
    return holdCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(holdLock_);
    hold_ = false;
    holdCv_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::unique_ptr<TcpStream> s;
      const IoStatus st = listener_.Accept(s, 50);
      if (st == IoStatus::Shutdown) return;
      if (st != IoStatus::Ok) continue;
      std::string line;
      if (s->ReadLine(line, 4096, 5000) != IoStatus::Ok) continue;
      const std::string word = line.substr(0, 7);
      if (word == "TRYBABY" && Try == TryClose) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(word);
        continue;  // the stream closes unanswered
      }
      {
        std::unique_lock<std::mutex> lock(holdLock_);
        if (hold_ && word == holdWord_) {
          held_ = true;
          holdCv_.notify_all();
          holdCv_.wait(lock, [this] { return !hold_; });
          held_ = false;
        }
      }
      std::string send;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(word);
        if (word == "GETDATA" && !getData_.empty()) {
          send = std::move(getData_.front());
          getData_.erase(getData_.begin());
        }
      }
      try {
        std::string answer = "OK";
        if (word == "CONNECT" || word == "ARCHIVE") {
          const std::string address = line.substr(8, line.find(' ', 8) - 8);
          const size_t colon = address.find(':');
          auto d = std::make_unique<TcpStream>();
          d->Connect(address.substr(0, colon), uint16_t(std::stoi(address.substr(colon + 1))), 2000);
          d->WriteAll(std::string(kDefaultTcpAuthLine) + "\r\n");
          std::lock_guard<std::mutex> lock(mutex_);
          data_.push_back(std::move(d));
        } else if (word == "DISCONN") {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!data_.empty()) data_.back()->Shutdown();
        } else if (word == "TRYBABY" && Try == TryUnknown) {
          answer = "Unknown client: " + line.substr(8);
        }
        s->WriteAll(answer + "\r\n");
        if (!send.empty()) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!data_.empty()) data_.back()->WriteAll(send);
        }
      } catch (const std::exception&) {
      }
    }
  }

  TcpListener listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> getData_;
  std::vector<std::unique_ptr<TcpStream>> data_;
  std::mutex holdLock_;
  std::condition_variable holdCv_;
  bool hold_ = false;
  bool held_ = false;
  std::string holdWord_;
};

}  // namespace qmx::test
