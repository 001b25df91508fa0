/*
 * Simulates USB counters in memory, so that transport code can run against scripted input, errors
 * and unplugs. A test gets a counter from the bus and fills its input queues or sets result codes;
 * the transport then lists the devices, opens a reference and works through a handle that forwards
 * to the same counter. One mutex per counter guards the script and the log of what the transport
 * did, and one condition variable wakes waiting reads, held opens and waiting tests. Callbacks run
 * after that mutex is released, so they may queue replies. Two builders at the end produce the raw
 * blocks and reports to queue.
 */
#include "transports/fake_usb.h"

#include <chrono>
#include <cstring>

#include "base/utils.h"
#include "protocol/data_block_header.h"

namespace qmx::test {

using namespace std::chrono;

// Goes through uint8_t so that values above 127 become the intended raw byte whatever the sign of
// char; zero bytes are kept, since the string carries its own length.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(uint8_t(b));
  return s;
}

TFakeCounter::TFakeCounter(uint16_t vid, uint16_t pid, std::string serial, std::string path, std::string product,
                           std::string manufacturer)
    : Serial(std::move(serial)), Product(std::move(product)), Manufacturer(std::move(manufacturer)) {
  Desc.VID = vid;
  Desc.PID = pid;
  // These three indexes are the ones String() maps back to the texts, so both places must change
  // together.
  Desc.iManufacturer = 1;
  Desc.iProduct = 2;
  Desc.iSerialNumber = 3;
  Desc.Path = std::move(path);
}

void TFakeCounter::PushBulkIn(const std::string& bytes) {
  std::lock_guard<std::mutex> l(lock_);
  // Result 0 marks a successful transfer, so an empty string here is a successful read of zero
  // bytes, not a time-out.
  bulkIn_.push_back({0, bytes});
  changed_.notify_all();
}

void TFakeCounter::PushBulkInResult(int code) {
  std::lock_guard<std::mutex> l(lock_);
  // The code is handed to exactly one read, in queue order with the data around it, and is then
  // gone.
  bulkIn_.push_back({code, {}});
  changed_.notify_all();
}

void TFakeCounter::PushBlock(const std::string& block) {
  std::lock_guard<std::mutex> l(lock_);
  // A 150-byte block becomes transfers of 64, 64 and 22 bytes. A 128-byte block becomes two, with
  // no empty transfer after them, and an empty block queues nothing.
  for (size_t p = 0; p < block.size(); p += 64) bulkIn_.push_back({0, block.substr(p, 64)});
  changed_.notify_all();
}

void TFakeCounter::PushInterruptIn(const std::string& bytes) {
  std::lock_guard<std::mutex> l(lock_);
  interruptIn_.push_back({0, bytes});
  changed_.notify_all();
}

void TFakeCounter::PushInterruptInResult(int code) {
  std::lock_guard<std::mutex> l(lock_);
  interruptIn_.push_back({code, {}});
  changed_.notify_all();
}

void TFakeCounter::PushHidReport(const std::string& report128) {
  // Both packets at once: an unplug never leaves half a report queued.
  std::lock_guard<std::mutex> l(lock_);
  interruptIn_.push_back({0, report128.substr(0, 64)});
  // The report must have at least 64 bytes, because substr throws std::out_of_range when it starts
  // past the end.
  interruptIn_.push_back({0, report128.substr(64, 64)});
  changed_.notify_all();
}

void TFakeCounter::Unplug() {
  std::lock_guard<std::mutex> l(lock_);
  // Open handles stay counted until they are closed; only their calls start to fail. The notify
  // below ends a read that is waiting for data at once.
  gone_ = true;
  // The packets in flight are lost with the device, as on a real bus; a
  // half-read report must not wait for the re-plug.
  bulkIn_.clear();
  interruptIn_.clear();
  changed_.notify_all();
}

void TFakeCounter::Replug() {
  std::lock_guard<std::mutex> l(lock_);
  // Only the flag changes, so scripted results, logs and handles opened before the unplug carry on
  // as they were.
  gone_ = false;
  changed_.notify_all();
}

std::vector<std::string> TFakeCounter::BulkOut() {
  std::lock_guard<std::mutex> l(lock_);
  // Returns a copy made under the lock, so a test can look through it while the transport thread
  // goes on writing.
  return bulkOut_;
}

std::vector<TFakeControl> TFakeCounter::Controls() {
  std::lock_guard<std::mutex> l(lock_);
  return controls_;
}

int TFakeCounter::Resets() {
  std::lock_guard<std::mutex> l(lock_);
  return resets_;
}

int TFakeCounter::Claims() {
  std::lock_guard<std::mutex> l(lock_);
  return claims_;
}

int TFakeCounter::OpenHandles() {
  std::lock_guard<std::mutex> l(lock_);
  return openHandles_;
}

size_t TFakeCounter::PendingBulkIn() {
  std::lock_guard<std::mutex> l(lock_);
  return bulkIn_.size();
}

size_t TFakeCounter::PendingInterruptIn() {
  std::lock_guard<std::mutex> l(lock_);
  return interruptIn_.size();
}

uint64_t TFakeCounter::BulkReads() {
  std::lock_guard<std::mutex> l(lock_);
  return bulkReads_;
}

bool TFakeCounter::WaitFor(const std::function<bool()>& pred, uint32_t ms) {
  // pred must read its state directly: a call to a locking method of this counter would lock the
  // same non-recursive mutex twice. It is tested again only on a wake-up and at the time-out, and
  // the result is its last value.
  std::unique_lock<std::mutex> l(lock_);
  return changed_.wait_for(l, milliseconds(ms), pred);
}

bool TFakeCounter::WaitForWrites(size_t n, uint32_t ms) {
  return WaitFor([&] { return bulkOut_.size() >= n; }, ms);
}

void TFakeCounter::SetMaxWaitMs(uint32_t ms) {
  std::lock_guard<std::mutex> l(lock_);
  // With the initial 0 an empty read returns its time-out at once, which keeps tests fast.
  maxWaitMs_ = ms;
}

void TFakeCounter::SetWriteLimit(int n) {
  std::lock_guard<std::mutex> l(lock_);
  // A limit of 0 accepts no bytes, yet the write is still logged as an empty string.
  writeLimit_ = n;
}

void TFakeCounter::SetResponder(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> l(lock_);
  responder_ = std::move(f);
}

void TFakeCounter::SetStringResult(int code) {
  std::lock_guard<std::mutex> l(lock_);
  stringResult_ = code;
}

void TFakeCounter::SetOpenResult(int code) {
  std::lock_guard<std::mutex> l(lock_);
  openResult_ = code;
}

void TFakeCounter::SetResetResult(int code) {
  std::lock_guard<std::mutex> l(lock_);
  resetResult_ = code;
}

void TFakeCounter::SetClaimResult(int code) {
  std::lock_guard<std::mutex> l(lock_);
  claimResult_ = code;
}

bool TFakeCounter::Gone() {
  std::lock_guard<std::mutex> l(lock_);
  return gone_;
}

void TFakeCounter::HoldOpens() {
  std::lock_guard<std::mutex> l(lock_);
  holdOpens_ = true;
}

void TFakeCounter::ReleaseOpens() {
  std::lock_guard<std::mutex> l(lock_);
  holdOpens_ = false;
  changed_.notify_all();
}

bool TFakeCounter::WaitOpenHeld(uint32_t ms) {
  std::unique_lock<std::mutex> l(lock_);
  return changed_.wait_for(l, std::chrono::milliseconds(ms), [&] { return heldOpens_ > 0; });
}

// Checks the state only after a hold has ended, so an unplug or a result code set during the hold
// decides the outcome. The hold itself has no time limit: it ends only with ReleaseOpens, not with
// Unplug. Failed opens are not counted as handles.
int TFakeCounter::Open() {
  std::unique_lock<std::mutex> l(lock_);
  if (holdOpens_) {
    ++heldOpens_;
    // Wakes WaitOpenHeld, which watches the count just raised.
    changed_.notify_all();
    changed_.wait(l, [&] { return !holdOpens_; });
    --heldOpens_;
  }
  if (gone_) return kUsbErrorNoDevice;
  if (openResult_ < 0) return openResult_;
  ++openHandles_;
  return 0;
}

void TFakeCounter::SetOnClose(std::function<void()> f) {
  std::lock_guard<std::mutex> l(lock_);
  onClose_ = std::move(f);
}

void TFakeCounter::Close() {
  std::function<void()> onClose;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Copied under the lock and called without it, so the callback may use the counter's own
    // methods. At that moment the closing handle still counts in OpenHandles.
    onClose = onClose_;
  }
  if (onClose) onClose();
  std::lock_guard<std::mutex> l(lock_);
  --openHandles_;
}

// Shared by bulk and interrupt reads. The caller passes its held lock, which the wait releases so
// that a push or an unplug can get in, and which is held again on return. A device that is gone
// wins over a time-out.
int TFakeCounter::TakeIn(std::deque<TIn>& queue, uint8_t* data, int length, int& transferred, uint32_t timeoutMs,
                         std::unique_lock<std::mutex>& lock) {
  transferred = 0;
  // The shorter limit wins: a time-out of 1000 with a maximum of 5 waits 5 ms. A time-out of 0
  // does not wait at all.
  const uint32_t wait = std::min(timeoutMs, maxWaitMs_);
  if (queue.empty() && wait > 0) changed_.wait_for(lock, milliseconds(wait), [&] { return !queue.empty() || gone_; });
  if (gone_) return kUsbErrorNoDevice;
  if (queue.empty()) return kUsbErrorTimeout;
  TIn in = std::move(queue.front());
  queue.pop_front();
  // A scripted code uses up its queue entry and leaves transferred at 0 and the buffer untouched.
  if (in.Result != 0) return in.Result;
  const int n = std::min<int>(length, int(in.Data.size()));
  std::memcpy(data, in.Data.data(), size_t(n));
  transferred = n;
  changed_.notify_all();
  // One read takes one whole packet: with length 16, a 64-byte packet delivers its first 16 bytes,
  // reports the overflow and loses the other 48.
  return int(in.Data.size()) > length ? kUsbErrorOverflow : 0;
}

int TFakeCounter::Bulk(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) {
  std::function<void(const std::string&)> responder;
  std::string written;
  int result = 0;
  {
    std::unique_lock<std::mutex> l(lock_);
    // The top bit of a USB endpoint address gives the direction; set means IN, from device to
    // host.
    if (ep & 0x80) {
      ++bulkReads_;
      const int r = TakeIn(bulkIn_, data, length, transferred, timeoutMs, l);
      // TakeIn notifies only when it delivered data, so this also wakes waiters after a time-out
      // or a scripted code.
      changed_.notify_all();
      return r;
    }
    transferred = 0;
    if (gone_) return kUsbErrorNoDevice;
    int n = length;
    // With a limit of 10, a 64-byte write logs 10 bytes, sets transferred to 10 and returns a
    // time-out, so the caller can see a partial write.
    if (writeLimit_ >= 0 && n > writeLimit_) {
      n = writeLimit_;
      result = kUsbErrorTimeout;
    }
    transferred = n;
    written.assign(reinterpret_cast<const char*>(data), size_t(n));
    bulkOut_.push_back(written);
    responder = responder_;
    changed_.notify_all();
  }
  // Gets only the accepted bytes, also after a partial write. Replies it pushes are queued before
  // this write returns.
  if (responder) responder(written);
  return result;
}

int TFakeCounter::Interrupt(uint8_t, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> l(lock_);
  return TakeIn(interruptIn_, data, length, transferred, timeoutMs, l);
}

int TFakeCounter::Control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
  std::function<void(const std::string&)> responder;
  // Each request is treated as outgoing: data must hold length readable bytes and is never filled
  // in.
  std::string body(reinterpret_cast<const char*>(data), length);
  {
    std::lock_guard<std::mutex> l(lock_);
    if (gone_) return kUsbErrorNoDevice;
    controls_.push_back({type, req, value, index, body});
    responder = responder_;
    changed_.notify_all();
  }
  if (responder) responder(body);
  return length;
}

int TFakeCounter::String(uint8_t index, std::string& text) {
  std::lock_guard<std::mutex> l(lock_);
  if (gone_) return kUsbErrorNoDevice;
  if (stringResult_ < 0) return stringResult_;
  // An unknown index yields an empty text and the result 0, not an error. On the error returns
  // above, text keeps its old value.
  text = index == 1 ? Manufacturer : index == 2 ? Product : index == 3 ? Serial : std::string();
  return int(text.size());
}

int TFakeCounter::Reset() {
  std::lock_guard<std::mutex> l(lock_);
  if (gone_) return kUsbErrorNoDevice;
  // Counted before the scripted result is returned, so failed resets count too, whereas Claim
  // counts only successes.
  ++resets_;
  return resetResult_;
}

int TFakeCounter::Claim(int) {
  std::lock_guard<std::mutex> l(lock_);
  if (gone_) return kUsbErrorNoDevice;
  if (claimResult_ < 0) return claimResult_;
  ++claims_;
  return 0;
}

namespace {

class TFakeHandle final : public TUsbHandle {
 public:
  explicit TFakeHandle(std::shared_ptr<TFakeCounter> c) : c_(std::move(c)) {}
  // Balances the count taken by Open, which is why a handle is created only after Open succeeded.
  ~TFakeHandle() override { c_->Close(); }
  int GetConfiguration(int& config) override {
    config = 1;
    return c_->Gone() ? kUsbErrorNoDevice : 0;
  }
  int SetConfiguration(int) override { return 0; }
  int ClaimInterface(int number) override { return c_->Claim(number); }
  // Leaves the claim count alone: Claims() is a running total, not the number of interfaces held
  // now.
  int ReleaseInterface(int) override { return c_->Gone() ? kUsbErrorNoDevice : 0; }
  int KernelDriverActive(int) override { return 0; }
  int DetachKernelDriver(int) override { return 0; }
  int Reset() override { return c_->Reset(); }
  int BulkTransfer(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) override {
    return c_->Bulk(ep, data, length, transferred, timeoutMs);
  }
  int InterruptTransfer(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) override {
    return c_->Interrupt(ep, data, length, transferred, timeoutMs);
  }
  int ControlTransfer(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
                      uint32_t) override {
    return c_->Control(type, req, value, index, data, length);
  }
  int GetStringAscii(uint8_t index, std::string& text) override { return c_->String(index, text); }

 private:
  std::shared_ptr<TFakeCounter> c_;
};

class TFakeRef final : public TUsbDeviceRef {
 public:
  explicit TFakeRef(std::shared_ptr<TFakeCounter> c) : c_(std::move(c)) {}
  TUsbDeviceDesc Descriptor() const override { return c_->Desc; }
  int Open(std::unique_ptr<TUsbHandle>& handle) override {
    const int r = c_->Open();
    // On failure the caller's handle stays as it was.
    if (r < 0) return r;
    handle = std::make_unique<TFakeHandle>(c_);
    return 0;
  }

 private:
  std::shared_ptr<TFakeCounter> c_;
};

}  // namespace

std::shared_ptr<TFakeCounter> TFakeUsbBus::Add(uint16_t vid, uint16_t pid, const std::string& serial,
                                               const std::string& path, const std::string& product) {
  auto c = std::make_shared<TFakeCounter>(vid, pid, serial, path, product);
  std::lock_guard<std::mutex> l(lock_);
  // The bus and the test share the counter, so what the test scripts later reaches the device that
  // the transport sees.
  counters_.push_back(c);
  return c;
}

void TFakeUsbBus::Remove(const std::shared_ptr<TFakeCounter>& c) {
  std::lock_guard<std::mutex> l(lock_);
  // Only takes the counter off the list. References and handles made earlier share ownership of it
  // and keep working; Unplug is what makes them fail.
  std::erase(counters_, c);
}

TUsbDeviceRefs TFakeUsbBus::Devices(uint16_t vid, uint16_t pid) {
  if (FailListing) throw ELibUsb("LibUsb: libusb_get_device_list failed: LIBUSB_ERROR_NO_MEM", kUsbErrorNoMem);
  // The bus lock is held while Gone() takes each counter's lock. Counter methods do not take the
  // bus lock, and that order must stay so to avoid a deadlock.
  std::lock_guard<std::mutex> l(lock_);
  TUsbDeviceRefs refs;
  for (const auto& c : counters_)
    if (c->Desc.VID == vid && c->Desc.PID == pid && !c->Gone()) refs.push_back(std::make_shared<TFakeRef>(c));
  return refs;
}

TFakeUsbScope::TFakeUsbScope()
    : Bus(std::make_shared<TFakeUsbBus>()),
      pauseLock_(std::make_shared<std::mutex>()),
      pauses_(std::make_shared<std::vector<uint32_t>>()) {
  SetUsbBus(Bus);
  // The lambda owns shared copies of the lock and the list, so a pause reported late, while the
  // scope is being destroyed, still writes to live memory. It records the pause and returns
  // without sleeping.
  SetUsbSleepHook([lock = pauseLock_, pauses = pauses_](uint32_t ms) {
    std::lock_guard<std::mutex> l(*lock);
    pauses->push_back(ms);
  });
}

TFakeUsbScope::~TFakeUsbScope() {
  SetUsbSleepHook(nullptr);
  SetUsbBus(nullptr);
}

std::vector<uint32_t> TFakeUsbScope::Pauses() {
  std::lock_guard<std::mutex> l(*pauseLock_);
  return *pauses_;
}

std::string CdcBlock(const TBlockDesc& s) {
  uint32_t len = s.BlockLength;
  if (len == 0) {
    // The offset counts as well: 40 bytes at offset 0 give 64, and 60 bytes at offset 8 give 128.
    len = 32;
    while (len < s.Payload.size() + s.Offset) len *= 2;
  }
  TCDCHeaderBlock h;
  h.Magic = s.Magic;
  h.BlockLength = len;
  h.ByteCount = uint32_t(s.Payload.size());
  h.OffsetWord = s.Offset;
  h.Flags = s.Flags;
  if (s.User == 0) {
    h.WriteAddress = 0;
    h.ReadAddress = 0;
  } else {
    h.ReadAddress = s.ReadAddress;
    // The user number less one sits above a 17-bit address: user 3 with read address 0x100 and
    // amount 0x40 gives 0x40140. The mask wraps the sum, so 0x1FFF0 plus 0x20 becomes 0x10 and
    // does not spill into the user bits.
    h.WriteAddress = ((s.User - 1) << 17) | ((s.ReadAddress + s.Amount) & 0x1FFFF);
  }
  std::string block = CdcHeaderToBytes(h);
  std::string data(len, '\0');
  // If a given block length is too small, the data stays all zero while ByteCount still states the
  // full payload size, which makes an inconsistent block for error tests.
  if (len >= s.Offset + s.Payload.size()) data.replace(s.Offset, s.Payload.size(), s.Payload);
  return block + data;
}

std::string HidReport(const std::string& payload, uint32_t writePtr, uint32_t readPtr) {
  // The length byte counts the payload plus the two 4-byte pointers, so 10 payload bytes give 18.
  // It uses the payload size before the cut to 118.
  std::string r(1, char(uint8_t(payload.size() + 8)));
  r += payload.substr(0, 118);
  // Padding to 119 puts the pointers at a fixed place: 119 + 4 + 4 + 1 makes 128 bytes.
  r.resize(119, '\0');
  r += LongToBytesBE(writePtr);
  r += LongToBytesBE(readPtr);
  r += '\0';
  return r;
}

}  // namespace qmx::test
