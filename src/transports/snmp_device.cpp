/*
 * Polls a sensor unit over SNMP v2c and turns its integer answers into channel readings in the
 * program's temperature unit. A poll enters at GenerateData, which first learns the device's own
 * unit through GetTempUnits, then asks for the six values in one request, scales and converts them
 * and passes them to WriteReport. Both requests go through Exchange, which opens the client on
 * first use and keeps it for later polls. Failures are left as the last error, and GetReport hands
 * that out before any values. The polling thread must have ended before the client is destroyed,
 * and the address and the last raw values are shared under replyLock_.
 */
#include "transports/snmp_device.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/select.h>

#include <cmath>
#include <stdexcept>

#include "base/utils.h"

namespace qmx {

// The order is that of the report channels. 3.11 stands before 3.10 so that the two temperatures
// land on indexes 2 and 4, the ones GenerateData converts; reordering this list means changing the
// channel kinds and those indexes too.
const std::array<const char*, 6> kTCW122ValueOids = {
    "1.3.6.1.4.1.38783.3.7.0",  "1.3.6.1.4.1.38783.3.8.0",  "1.3.6.1.4.1.38783.3.9.0",
    "1.3.6.1.4.1.38783.3.11.0", "1.3.6.1.4.1.38783.3.10.0", "1.3.6.1.4.1.38783.3.12.0"};

namespace {

// The library reads no configuration, loads no MIB and writes no file: it is
// never initialised with init_snmp, and its stores say so before the first
// session is opened.
void PrepareNetSnmp() {
  static std::once_flag once;
  std::call_once(once, [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    snmp_disable_log();
    netsnmp_session dummy;
    snmp_sess_init(&dummy);  // the library's one-time set-up, under the once flag
  });
}

// Numeric dotted OID to the library's form; false for anything else.
bool ParseOid(const std::string& text, std::vector<oid>& out) {
  // On failure out keeps the parts read so far, so it is usable only after true. "1.3.6" gives {1,
  // 3, 6}; "1" alone is refused, because the encoding packs the first two numbers together and
  // needs both.
  out.clear();
  for (const std::string& part : SplitString(text, ".")) {
    unsigned long v = 0;
    if (!ParseWhole(part, v) || out.size() >= MAX_OID_LEN) return false;
    out.push_back(static_cast<oid>(v));
  }
  return out.size() >= 2;
}

std::string OidText(const oid* name, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    if (i) s += '.';
    s += std::to_string(name[i]);
  }
  return s;
}

// Names for values that Callback cannot turn into a reading. The first three are the per-object
// exceptions of SNMP v2c, which arrive in a reply whose error status is still 0.
const char* TypeName(u_char type) {
  switch (type) {
    case SNMP_NOSUCHOBJECT: return "noSuchObject";
    case SNMP_NOSUCHINSTANCE: return "noSuchInstance";
    case SNMP_ENDOFMIBVIEW: return "endOfMibView";
    case ASN_NULL: return "NULL";
    case ASN_OBJECT_ID: return "OBJECT IDENTIFIER";
    case ASN_IPADDRESS: return "IpAddress";
    case ASN_OPAQUE: return "Opaque";
    default: return "unknown type";
  }
}

}  // namespace

// One net-snmp single session, used by the polling thread only. Replies are
// taken by our own wait, which a close wakes; a reply counts only when its
// request id and its object ids are those of the pending request.
class TSNMPClient {
 public:
  ~TSNMPClient() {
    if (session_) snmp_sess_close(session_);
  }

  // Must succeed once before Get is called. On failure session_ stays null and errorText names the
  // host.
  bool Open(const std::string& host, uint16_t port, const std::string& community, int32_t timeoutMs,
            std::string& errorText) {
    PrepareNetSnmp();
    netsnmp_session s;
    snmp_sess_init(&s);
    const std::string peer = "udp:" + host + ":" + std::to_string(port);
    s.peername = const_cast<char*>(peer.c_str());
    s.version = SNMP_VERSION_2c;  // message version field 1
    s.community = reinterpret_cast<u_char*>(const_cast<char*>(community.data()));
    s.community_len = community.size();
    // The library counts in microseconds: 2000 ms becomes 2000000. With no retries each Get sends
    // one datagram, and giving up is decided by the wait loop in Get.
    s.timeout = static_cast<long>(timeoutMs) * 1000;
    s.retries = 0;
    session_ = snmp_sess_open(&s);  // copies what it keeps
    if (!session_) {
      errorText = "cannot open an SNMP session to " + host;
      return false;
    }
    timeoutMs_ = timeoutMs;
    return true;
  }

  // Sends one GetRequest and waits for its reply. False with reply.Received
  // false on a time-out or after a wake; throws std::runtime_error when the
  // request cannot be sent.
  bool Get(int32_t requestId, const std::vector<std::string>& oids, int wakeFd, TSNMPReply& reply) {
    // Clears whatever the caller's reply held, so that Received is false unless this very request
    // is answered.
    reply = TSNMPReply{};
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    pdu->reqid = requestId;
    pending_.clear();
    for (const std::string& text : oids) {
      std::vector<oid> name;
      if (!ParseOid(text, name)) {
        // Until it has been sent, the request belongs to this method and has to be freed on every
        // way out.
        snmp_free_pdu(pdu);
        throw std::runtime_error("bad object id " + text);
      }
      snmp_add_null_var(pdu, name.data(), name.size());
      // Kept in the order asked, because Callback compares the reply with this list position by
      // position.
      pending_.push_back(std::move(name));
    }
    expectedId_ = requestId;
    reply_ = &reply;
    done_ = false;
    // On success the library takes over the request and frees it; a result of 0 leaves it here to
    // be freed. Callback does not run now but later, from within snmp_sess_read.
    if (snmp_sess_async_send(session_, pdu, &TSNMPClient::Callback, this) == 0) {
      snmp_free_pdu(pdu);
      int libErr = 0, sysErr = 0;
      char* text = nullptr;
      snmp_sess_error(session_, &sysErr, &libErr, &text);
      std::string message = text ? text : "send failed";
      // snmp_sess_error allocates the text, so it is copied into message and then released.
      free(text);
      reply_ = nullptr;
      throw std::runtime_error(message);
    }
    netsnmp_transport* transport = snmp_sess_transport(session_);
    const int sock = transport ? transport->sock : -1;
    const TTicks start = GetTickCountMs();
    // The start time is fixed, so a foreign datagram or an interrupted wait does not extend the
    // limit: with 1000 ms allowed and 300 ms gone, the next poll waits at most 700 ms.
    while (!done_) {
      const TTicks elapsed = TicksSince(start);
      if (elapsed >= static_cast<TTicks>(timeoutMs_)) break;
      pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(timeoutMs_ - elapsed));
      if (n < 0 && errno != EINTR) break;
      // Tested before the socket, so a close wins over a reply that arrives at the same moment;
      // that reply stays unread and Received stays false.
      if (n > 0 && (fds[1].revents & POLLIN) && wakeFd >= 0) break;
      if (n > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(sock, &set);
        // Decodes the datagram and calls Callback on this same thread, which sets done_ if the
        // reply is accepted. Otherwise the loop goes on waiting.
        snmp_sess_read(session_, &set);
      }
    }
    snmp_sess_timeout(session_);  // expires what the library still waits for
    // The target belongs to the caller and may be gone after the return; with a null pointer
    // Callback discards anything that comes later.
    reply_ = nullptr;
    expectedId_ = 0;
    // True means an answer with error status 0, not usable values: a wrong object or a value of
    // another type also gives true, so callers must check ValueError as well.
    return reply.Received && reply.ErrorStatus == 0;
  }

 private:
  static int Callback(int operation, netsnmp_session*, int reqid, netsnmp_pdu* pdu, void* magic) {
    auto* self = static_cast<TSNMPClient*>(magic);
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu || !self->reply_ || self->done_ ||
        reqid != self->expectedId_ || pdu->reqid != self->expectedId_)
      return 1;  // a late or foreign reply: discarded
    TSNMPReply& r = *self->reply_;
    // Set before the bindings are checked, so that a mismatch is reported as a failed request and
    // not as a time-out.
    r.Received = true;
    r.ErrorStatus = pdu->errstat;
    r.RequestId = pdu->reqid;
    self->done_ = true;
    // Every binding must name the requested object at its place; the library
    // has ended the request with this reply, so a mismatch fails the poll.
    size_t k = 0;
    // All names are checked before the first value is stored, so a mismatch leaves Values empty. A
    // reply with fewer objects than asked passes here and just gives fewer values.
    for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable, ++k) {
      if (k >= self->pending_.size()) {
        r.ValueError = "reply with more objects than asked";
        return 1;
      }
      const std::vector<oid>& want = self->pending_[k];
      if (snmp_oid_compare(v->name, v->name_length, want.data(), want.size()) != 0) {
        r.ValueError = "reply names another object: " + OidText(v->name, v->name_length);
        return 1;
      }
    }
    for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
      switch (v->type) {
        case ASN_INTEGER: r.Values.push_back(std::to_string(*v->val.integer)); break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
          // These types are unsigned 32-bit numbers: with all bits set the text is 4294967295, not
          // -1.
          r.Values.push_back(std::to_string(static_cast<uint32_t>(*v->val.integer)));
          break;
        case ASN_COUNTER64:
          // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
          r.Values.push_back(std::to_string((uint64_t{v->val.counter64->high} << 32) | v->val.counter64->low));
          break;
        case ASN_OCTET_STR:
          r.Values.emplace_back(reinterpret_cast<const char*>(v->val.string), v->val_len);
          break;
        default:
          // The empty text holds the place, so later values keep the index of their object. Only
          // the first such problem is kept in ValueError.
          r.Values.emplace_back();
          if (r.ValueError.empty())
            r.ValueError = std::string(TypeName(v->type)) + " " + OidText(v->name, v->name_length);
          break;
      }
    }
    return 1;
  }

  void* session_ = nullptr;
  int32_t timeoutMs_ = kSNMPDefaultTimeoutMs;
  std::vector<std::vector<oid>> pending_;
  int32_t expectedId_ = 0;
  TSNMPReply* reply_ = nullptr;
  // Needs no lock, since Callback runs inside calls made by Get on the same thread.
  bool done_ = false;
};

// ---- Device ---------------------------------------------------------------

TSNMP_Device::TSNMP_Device(uint16_t port, int32_t replyTimeoutMs, std::string community)
    : TQMX_BaseSensorDevice("TSNMP_Device", sdkSNMP),
      port_(port),
      timeoutMs_(replyTimeoutMs > 0 ? replyTimeoutMs : kSNMPDefaultTimeoutMs),
      community_(std::move(community)) {
  SetTemperatureSignal(2, -1);
  SetSignalInfo(2, TSensorSignalInfo{"Humidity", "%", 50.0, 2, -1});
  SetSignalInfo(3, TSensorSignalInfo{"Voltage", "V", 30.0, 2, -1});
  // One kind per channel in the order of kTCW122ValueOids: two voltages, then temperature and
  // humidity twice.
  SetChannelKinds({3, 3, 1, 2, 1, 2});
  LogLine(LogId(), DebugName() + ".Created");
}

TSNMP_Device::~TSNMP_Device() {
  LogLine(LogId(), DebugName() + ".Destroy");
  // Has to happen here, while this class is still whole, because the polling thread runs its
  // GenerateData until it is joined.
  CloseConnection();
}

void TSNMP_Device::UpdateTemperatureUnit() { ApplyTemperatureUnit(); }

// Returns a copy made under the lock, as the polling thread reads the address that OpenConnection
// sets.
std::string TSNMP_Device::Address() const {
  std::lock_guard<std::mutex> g(replyLock_);
  return address_;
}

std::string TSNMP_Device::OpenConnection(const std::string& address) {
  if (!IsValidIPv4(address)) {
    const std::string text = "Invalid IP address: " + address;
    LogError(LogId(), DebugName() + ".OpenConnection " + text);
    return text;
  }
  // Comes before any change of state, so a second call cannot alter the address or the unit of a
  // running connection.
  if (IsOpen()) return BaseOpenConnection(address);  // "Already open"
  {
    std::lock_guard<std::mutex> g(replyLock_);
    address_ = address;
  }
  LogLine(LogId(), DebugName() + ".OpenConnection " + address);
  // A negative unit means not yet known and makes the first GenerateData ask the device for it.
  fTempUnit_ = -1;
  SetLastError(ZT_No_Err, {});
  // GetReport can close the connection and leave a client behind that still points to the former
  // address; dropping it makes Exchange open one for the new address.
  client_.reset();
  return BaseOpenConnection(address);
}

void TSNMP_Device::CloseConnection() {
  BaseCloseConnection();  // the polling thread is joined: the client is free
  client_.reset();
}

// The caller raises requestId_ first, so that each request has an id of its own. If the session
// cannot be opened it throws with client_ still empty, and the next poll tries again. The lock is
// taken only after the network wait.
bool TSNMP_Device::Exchange(const std::vector<std::string>& oids, TSNMPReply& reply) {
  if (!client_) {
    auto client = std::make_unique<TSNMPClient>();
    std::string error;
    if (!client->Open(Address(), port_, community_, timeoutMs_, error)) throw std::runtime_error(error);
    client_ = std::move(client);
  }
  const bool ok = client_->Get(requestId_, oids, PollWakeFd(), reply);
  std::lock_guard<std::mutex> g(replyLock_);
  lastValues_ = reply.Values;
  return ok;
}

void TSNMP_Device::GetTempUnits() {
  ++requestId_;
  const std::string host = Address();
  try {
    TSNMPReply reply;
    const bool ok = Exchange({kTCW122UnitOid}, reply);
    // A close during the wait is no failure of the device: nothing is logged and the unit stays as
    // it was.
    if (PollTerminated()) return;
    int32_t unit = 0;
    if (ok && reply.ValueError.empty() && !reply.Values.empty() && ParseWhole(TrimText(reply.Values[0]), unit)) {
      fTempUnit_ = unit;
      return;
    }
    // GenerateData asks only while the unit is negative, so lowering it keeps it unknown: after
    // opening, -1 becomes -2 and, after a second failure, -3.
    fTempUnit_ = fTempUnit_ - 1;
    if (reply.Received && reply.ErrorStatus != 0)
      LogError(LogId(), DebugName() + ".GetTempUnits(" + host + ") failed: " + std::to_string(reply.ErrorStatus));
    else if (reply.Received)
      LogError(LogId(), DebugName() + ".GetTempUnits(" + host + ") failed: unit value " +
                            (reply.ValueError.empty() ? (reply.Values.empty() ? "missing" : reply.Values[0])
                                                      : reply.ValueError));
    else
      LogError(LogId(), DebugName() + ".GetTempUnits(" + host + ") timeout, Q.ID=" + std::to_string(requestId_) +
                            ", R.ID=" + std::to_string(reply.RequestId));
  } catch (const std::exception& e) {
    fTempUnit_ = fTempUnit_ - 1;
    LogException(LogId(), DebugName() + ".GetTempUnits(" + host + ") failed", e);
    SetLastErrorText(std::string("SNMP request failed ") + e.what());
  }
}

void TSNMP_Device::GenerateData() {
  // Once the device counts as not connected, further polls send nothing; OpenConnection resets
  // this state.
  if (LastErrorCode() == ZT_DeviceNotConnected) {
    LogError(LogId(), DebugName() + ".GenerateData failed: " + LastErrorText());
    return;
  }
  const std::string host = Address();
  if (fTempUnit_ < 0) {
    LogLine(LogId(), DebugName() + ".GenerateData: GetTempUnits");
    GetTempUnits();
    if (PollTerminated()) return;
    // One lost datagram should not condemn the device, so the unit is asked for a second time
    // before the device is declared not connected.
    if (fTempUnit_ < 0) {
      LogError(LogId(), DebugName() + ".GenerateData again GetTempUnits");
      GetTempUnits();
      if (PollTerminated()) return;
    }
    if (fTempUnit_ < 0) {
      SetLastError(ZT_DeviceNotConnected, "No device at " + host);
      LogError(LogId(), DebugName() + ".GenerateData(" + host + ") device not connected");
      return;
    }
    LogLine(LogId(), DebugName() + ".GenerateData FTempUnit=" + std::to_string(fTempUnit_.load()));
  }
  ++requestId_;
  if (LowLevelLog()) LogLine(LogId(), DebugName() + ".GenerateData SendQuery to " + host);
  const int32_t count = ChannelCount();  // one snapshot per poll
  try {
    TSNMPReply reply;
    const std::vector<std::string> oids(kTCW122ValueOids.begin(), kTCW122ValueOids.end());
    const bool ok = Exchange(oids, reply);
    // Without a reply, a close would look like a time-out and leave a false error; a reply that
    // did arrive is still processed.
    if (PollTerminated() && !reply.Received) return;
    if (ok && reply.ValueError.empty()) {
      if (LowLevelLog()) LogLine(LogId(), DebugName() + ".Reply.Count=" + std::to_string(reply.Values.size()));
      // Six values with four channels give a report of four; a short reply gives a short report,
      // and a negative count gives an empty one.
      const size_t n = std::min(reply.Values.size(), static_cast<size_t>(std::max(count, 0)));
      std::vector<double> values(n);
      for (size_t k = 0; k < n; ++k) {
        int64_t raw = 0;
        if (!ParseWhole(TrimText(reply.Values[k]), raw))
          throw EConvertError("reply value " + std::to_string(k + 1) + " is no integer: \"" + reply.Values[k] + "\"");
        // The device sends tenths, so "215" becomes 21.5. A single text that is no integer throws
        // above and drops the whole report, not just its channel.
        values[k] = static_cast<double>(raw) / 10.0;
      }
      const int32_t wanted = ProgramTempUnit();
      if (fTempUnit_ != wanted) {
        // Only the two temperature channels are converted, and only when the units differ: 21.5
        // becomes 70.7 when the program wants a unit other than 0, and 70.7 becomes 21.5 the other
        // way round. Channels beyond n are skipped.
        for (size_t k : {size_t{2}, size_t{4}}) {
          if (k >= n) continue;
          values[k] = wanted != 0 ? values[k] * 1.8 + 32.0 : (values[k] - 32.0) * 5.0 / 9.0;
        }
      }
      WriteReport(values);
    } else if (reply.Received && reply.ErrorStatus != 0) {
      SetLastError(ZT_Err_RequestFailed, "SNMP request failed " + std::to_string(reply.ErrorStatus) + " (" +
                                             snmp_errstring(static_cast<int>(reply.ErrorStatus)) + ")");
      LogError(LogId(), DebugName() + ".GenerateData(" + host + ") failed: " + LastErrorText());
    } else if (reply.Received) {
      // "no such object/instance" and other values that are no reading
      SetLastError(ZT_Err_RequestFailed, "SNMP request failed " + reply.ValueError);
      LogError(LogId(), DebugName() + ".GenerateData(" + host + ") failed: " + LastErrorText());
    } else {
      // Reached only when no matching reply came in time and no close was under way.
      SetLastErrorCode(ZT_Err_RequestTimeout);
      LogError(LogId(), DebugName() + ".GenerateData(" + host + ") timeout, Q.ID=" + std::to_string(requestId_) +
                            ", R.ID=" + std::to_string(reply.RequestId));
    }
  } catch (const std::exception& e) {
    LogException(LogId(), DebugName() + ".GenerateData(" + host + ") failed", e);
    SetLastError(ZT_Err_RequestFailed, std::string("SNMP request failed ") + e.what());
  }
}

ZT_Result TSNMP_Device::GetReport(std::vector<double>& values) {
  values.clear();
  // Read once, so that the code tested, cleared and returned is the same even if the polling
  // thread sets another meanwhile.
  const uint8_t code = LastErrorCode();
  if (code == ZT_DeviceNotConnected) {
    LogError(LogId(), DebugName() + ".GetReport failed " + LastErrorText());
    BaseCloseConnection();  // the client stays until the next close or the destructor
    return ZT_DeviceNotConnected;
  }
  if (code != ZT_No_Err) {
    LogError(LogId(), DebugName() + ".GetReport failed " + LastErrorText());
    // Errors other than a lost device are handed out once; the connection stays open and polling
    // can go on.
    ClearLastErrorCode(code);
    return static_cast<ZT_Result>(code);
  }
  const ZT_Result r = TQMX_BaseSensorDevice::GetReport(values);
  if (ReportLog() && !values.empty()) {
    std::string line = DebugName() + std::string(15, ' ') + fmt::format("{:04X}", HeaderWord()) + ": ";
    std::lock_guard<std::mutex> g(replyLock_);
    // Logs the raw texts of the latest exchange, before scaling and unit conversion, so they
    // differ from the values returned: "215" stands here for 21.5.
    for (const std::string& v : lastValues_) line += v + " ";
    LogLine(LogId(), line);
  }
  return r;
}

}  // namespace qmx
