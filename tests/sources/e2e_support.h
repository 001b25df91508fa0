#pragma once
// Helpers of the end-to-end source tests: a thread that feeds a fake counter
// at a steady pace, the network device's hooks toward a fake network counter,
// and the data of an archive record made of time stamp reports.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/utils.h"
#include "transports/fake_net_counter.h"
#include "transports/network_device.h"

namespace qmx::test {

// Calls push(seconds) every 20 ms, seconds counting up from 10.
class TFeeder {
 public:
  ~TFeeder() { Stop(); }
  void Start(std::function<void(uint32_t)> push) {
    feeding_ = true;
    thread_ = std::thread([this, push] {
      uint32_t seconds = 10;
      while (feeding_) {
        push(seconds++);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void Stop() {
    feeding_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> feeding_{false};
  std::thread thread_;
};

// Network devices reach the fake counter's command port; the ping always
// answers; answer waits long enough for a loaded test machine.
inline void UseFakeNetCounter(const fake::FakeNetCounter& counter) {
  TNetworkDeviceHooks h;
  h.CommandPort = counter.CommandPort();
  h.Ping = [](const std::string&, int32_t, std::string&) { return true; };
  h.AnswerTimeoutMs = 1000;
  h.ConnectAnswerMs = 1000;
  SetNetworkDeviceHooks(h);
}

// Stored lines of 7016 time stamp reports from..from+count-1, each with its length byte.
inline std::string StampLines(uint32_t from, uint32_t count) {
  std::string data;
  for (uint32_t n = from; n < from + count; ++n) {
    std::string report = "\x70\x16";
    AppendBE32(report, n);
    data += char(report.size()) + report;
  }
  return data;
}

}  // namespace qmx::test
