#pragma once
// Fake counters on a pseudo-terminal for the serial transport tests. The
// device under test opens <root>/ttyS0, a symbolic link to the terminal's
// slave side; the fake speaks on the master side. Re-pointing the link to a
// new terminal re-plugs the counter, removing it unplugs it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/report_frame.h"
#include "base/utils.h"
#include "temp_dir.h"

namespace qmx::test {

// One pseudo-terminal pair in raw mode. The fake holds a slave descriptor of
// its own so that the master never sees a hang-up between two opens.
class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("pseudo-terminal not available");
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    slavePath_ = name;
    heldSlave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(heldSlave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(heldSlave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { Close(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return slavePath_; }

  void Write(const std::string& bytes) {
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done < bytes.size() && master_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }

  // What the device wrote, waiting up to timeoutMs for the first byte.
  std::string Read(int timeoutMs) {
    std::string out;
    if (master_ < 0) return out;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return out;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

  void Close() {
    if (master_ >= 0) ::close(master_);
    if (heldSlave_ >= 0) ::close(heldSlave_);
    master_ = heldSlave_ = -1;
  }

 private:
  int master_ = -1;
  int heldSlave_ = -1;
  std::string slavePath_;
};

// A temporary device root with the link ttyS0 (and serial/by-path/).
class PortRoot {
 public:
  const std::string& Root() const { return dir_.Path(); }
  std::string Port() const { return Root() + "ttyS0"; }
  // Points ttyS0 at target (replacing the link); empty removes it.
  void Point(const std::string& target) {
    std::error_code ec;
    std::filesystem::remove(Port(), ec);
    if (!target.empty()) std::filesystem::create_symlink(target, Port());
  }

 private:
  TTempDir dir_;
};

// ---- frames ---------------------------------------------------------------------------

// A serial Coldfire frame: length, report, check sum, escaped, then the end byte.
inline std::string ColdfireFrame(const std::string& report, bool badSum = false, uint8_t end = 0xBF) {
  std::string raw;
  raw.push_back(char(uint8_t(report.size() + 2)));
  raw += report;
  uint8_t sum = 0;
  for (char c : raw) sum = uint8_t(sum + uint8_t(c));
  raw.push_back(char(uint8_t(0x100 - sum + (badSum ? 1 : 0))));
  std::string out;
  for (char c : raw) {
    const uint8_t b = uint8_t(c);
    if (b >= 0xBC && b <= 0xBF) {
      out.push_back(char(0xBC));
      out.push_back(char(uint8_t(b + 4)));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(char(end));
  return out;
}

struct EspFrameSpec {
  uint8_t Type = 0x06;  // measurement, 100 ms
  uint16_t Code = 0;
  uint32_t CounterOrFlags = 0;
  uint32_t BufferPtr = 0;
  uint8_t UserId = 1;  // 1..16
  std::string Payload;  // multiple of 8 bytes, at most 192
  bool BadSum = false;
  int ValueCountOverride = -1;
};

inline std::string EspFrame(const EspFrameSpec& s) {
  std::string f(EspFrameMagic);
  f.push_back(char(s.Type));
  f.push_back(char(s.ValueCountOverride >= 0 ? s.ValueCountOverride : int(s.Payload.size() / 8)));
  AppendLE16(f, s.Code);
  AppendLE32(f, s.CounterOrFlags);
  AppendLE32(f, (s.BufferPtr & 0xFFFFF) | (uint32_t((s.UserId - 1) & 0x0F) << 20));
  f += s.Payload;
  uint8_t sum = 0;
  for (char c : f) sum = uint8_t(sum + uint8_t(c));
  f[15] = char(uint8_t(0x100 - sum + (s.BadSum ? 1 : 0)));
  return f;
}

inline std::string Doubles(const std::vector<double>& values) {
  std::string s;
  for (double v : values) AppendDoubleLE(s, v);
  return s;
}

// Counted text padded to whole values.
inline std::string CountedText(const std::string& text) {
  std::string s(1, char(text.size()));
  s += text;
  while (s.size() % 8) s.push_back('\0');
  return s;
}

inline uint32_t NextPtr(const std::string& frame) {
  return (GetLE32(frame.data() + 12) & 0xFFFFF) + (uint8_t(frame[5]) + 2) * 2;
}

// ---- the fake ESP counter ---------------------------------------------------------------------

// Streams 100 ms measurement frames (with a counter frame every tenth) at
// a fast pace from its report memory; answers stop and resend commands.
class FakeEspCounter {
 public:
  explicit FakeEspCounter(PortRoot& root, int periodMs = 5, uint32_t startPtr = 0x100)
      : root_(root), periodMs_(periodMs), nextPtr_(startPtr) {
    pty_ = std::make_unique<PtyPair>();
    root_.Point(pty_->SlavePath());
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeEspCounter() {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

  // Bytes sent before the first frame.
  void SetStrayBytes(const std::string& bytes) {
    std::lock_guard<std::mutex> l(lock_);
    stray_ = bytes;
  }
  void Start() { Set([&] { running_ = true; }); }
  // Measures from now on and sends once the device's open command came, as
  // a counter that is on when the program connects.
  void StartOnOpenCommand() {
    Set([&] {
      running_ = true;
      stopped_ = true;
    });
  }
  void Pause() { Set([&] { running_ = false; }); }
  // The next frame generated goes out with a wrong check sum (once).
  void CorruptNext() { Set([&] { corruptNext_ = true; }); }
  // Keeps measuring but sends nothing and removes the port.
  void Unplug() {
    Set([&] {
      unplugged_ = true;
      root_.Point("");
      pty_->Close();
    });
  }
  // A new terminal behind the same link; streaming goes on from where the
  // counter is now.
  void Replug() {
    Set([&] {
      pty_ = std::make_unique<PtyPair>();
      root_.Point(pty_->SlavePath());
      unplugged_ = false;
    });
  }
  // Removes the link but keeps the terminal (the port vanished from the list).
  void HideLink() { root_.Point(""); }

  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> l(lock_);
    return commands_;
  }
  bool WaitCommand(const std::function<bool(const std::string&)>& match, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> l(lock_);
    return cond_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& c : commands_)
        if (match(c)) return true;
      return false;
    });
  }
  uint32_t FramesMade() {
    std::lock_guard<std::mutex> l(lock_);
    return uint32_t(memory_.size());
  }
  bool Stopped() {
    std::lock_guard<std::mutex> l(lock_);
    return stopped_;
  }

 private:
  template <class F>
  void Set(F&& f) {
    {
      std::lock_guard<std::mutex> l(lock_);
      f();
    }
    cond_.notify_all();
  }

  std::string MakeFrame() {
    const uint32_t n = uint32_t(memory_.size());
    EspFrameSpec s;
    s.BufferPtr = nextPtr_;
    if (n % 11 == 0) {
      s.Type = kFrameCounter;
      s.Code = uint16_t((count100ms_ * 100) % 20000);
      s.CounterOrFlags = count100ms_;
    } else {
      ++count100ms_;
      s.Type = 0x06;
      s.Code = uint16_t((count100ms_ * 100) % 20000);
      s.CounterOrFlags = count100ms_;
      s.Payload = Doubles({1.0e-9 * n, 2.0e-9 * n, 3.0e-9, 4.0e-9});
    }
    std::string f = EspFrame(s);
    memory_[nextPtr_] = f;
    order_.push_back(nextPtr_);
    nextPtr_ = NextPtr(f);
    return f;
  }

  void HandleInput(std::string& in) {
    while (!in.empty()) {
      const size_t len = uint8_t(in[0]);
      if (in.size() < 1 + len) return;
      const std::string cmd = in.substr(1, len);
      in.erase(0, 1 + len);
      commands_.push_back(cmd);
      if (cmd == std::string("\x85\x60", 2)) {
        stopped_ = true;
      } else if (cmd == "\xBE") {
        stopped_ = false;  // the open command starts the stream again
      } else if (cmd.size() == 6 && cmd[0] == 0x04 && cmd[1] == 's') {
        const uint32_t addr = GetBE32(cmd.data() + 2);
        for (size_t i = 0; i < order_.size(); ++i)
          if (order_[i] == addr) cursor_ = i;
        stopped_ = false;
      }
    }
    cond_.notify_all();
  }

  void Run() {
    std::string in;
    std::unique_lock<std::mutex> l(lock_);
    while (!stop_) {
      // Read(0) does not wait, so the lock stays held: Unplug closes the
      // terminal under the same lock.
      if (!unplugged_) {
        in += pty_->Read(0);
        HandleInput(in);
      }
      if (running_ && !stopped_) {
        if (!stray_.empty() && !unplugged_) {
          pty_->Write(stray_);
          stray_.clear();
        }
        // The counter measures on; what it cannot send waits in its memory.
        if (cursor_ >= order_.size()) MakeFrame();
        if (!unplugged_) {
          std::string f = memory_[order_[cursor_]];
          if (corruptNext_) {
            f.back() = char(f.back() ^ 0x40);
            corruptNext_ = false;
          }
          ++cursor_;
          pty_->Write(f);
        } else {
          ++cursor_;
        }
      }
      cond_.wait_for(l, std::chrono::milliseconds(periodMs_), [&] { return stop_; });
    }
  }

  PortRoot& root_;
  const int periodMs_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::unique_ptr<PtyPair> pty_;
  bool stop_ = false;
  bool running_ = false;
  bool stopped_ = false;
  bool unplugged_ = false;
  bool corruptNext_ = false;
  std::string stray_;
  uint32_t nextPtr_;
  uint32_t count100ms_ = 0;
  std::map<uint32_t, std::string> memory_;
  std::vector<uint32_t> order_;
  size_t cursor_ = 0;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// ---- the fake Coldfire counter -------------------------------------------------------------

// Sends its reports one frame at a time after the open command and waits for
// each acknowledgement; echoes command bytes. Optionally the first try of a
// frame carries a wrong check sum and the first echo of a command is wrong.
class FakeColdfireCounter {
 public:
  FakeColdfireCounter(PortRoot& root, std::vector<std::string> reports, bool corruptFirstSum, bool corruptFirstEcho)
      : reports_(std::move(reports)), corruptSum_(corruptFirstSum), corruptEcho_(corruptFirstEcho) {
    root.Point(pty_.SlavePath());
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeColdfireCounter() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> l(lock_);
    return commands_;
  }
  std::string Acks() {
    std::lock_guard<std::mutex> l(lock_);
    return acks_;
  }
  int Sent() const { return sent_.load(); }

 private:
  // Next byte from the host, or -1 after the time-out.
  int Next(std::string& in, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (in.empty() && !stop_ && std::chrono::steady_clock::now() < deadline) in += pty_.Read(10);
    if (in.empty()) return -1;
    const int b = uint8_t(in[0]);
    in.erase(0, 1);
    return b;
  }

  void Run() {
    std::string in;
    // Waits for the open command $01 $BE.
    while (!stop_ && in.find(std::string("\x01\xBE", 2)) == std::string::npos) in += pty_.Read(10);
    in.clear();
    size_t i = 0;
    bool firstTry = true;
    while (!stop_ && i < reports_.size()) {
      pty_.Write(ColdfireFrame(reports_[i], corruptSum_ && firstTry));
      const int b = Next(in, 2000);
      if (b < 0) continue;
      if (b == 0xBF) {
        {
          std::lock_guard<std::mutex> l(lock_);
          acks_.push_back(char(b));
        }
        ++sent_;
        ++i;
        firstTry = true;
        continue;
      }
      if (b == 0xBE || b == 0xBC) {
        std::lock_guard<std::mutex> l(lock_);
        acks_.push_back(char(b));
        firstTry = false;
        continue;  // rejected or polled: the same frame again
      }
      // A command: echo every byte until the acknowledgement comes.
      std::string cmd(1, char(b));
      bool wrongEcho = corruptEcho_;
      corruptEcho_ = false;
      pty_.Write(std::string(1, char(wrongEcho ? b ^ 0x01 : b)));
      for (;;) {
        const int c = Next(in, 2000);
        if (c < 0 || stop_) break;
        if (c == 0xBF) {
          std::lock_guard<std::mutex> l(lock_);
          commands_.push_back(cmd);
          acks_.push_back(char(c));
          break;
        }
        cmd.push_back(char(c));
        pty_.Write(std::string(1, char(c)));
      }
      ++sent_;
      ++i;
      firstTry = true;
    }
  }

  PtyPair pty_;
  std::vector<std::string> reports_;
  bool corruptSum_;
  bool corruptEcho_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::string acks_;
  std::thread thread_;
};

}  // namespace qmx::test
