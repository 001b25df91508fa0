/*
 * Finds this machine's IPv4 addresses, resolves host names and pings hosts. The search for local
 * addresses goes from the cheapest source to the last resort: the resolver's answer for the own
 * host name, then the interface list, then the output of ip or ifconfig. Host name, resolver,
 * interface list and child processes each go through an installed hook first and otherwise through
 * the system. The hooks are the only shared state and are copied under a mutex before use.
 * IsLocalIPv4Address stands apart and asks the kernel directly.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/logger.h"
#include "base/utils.h"

extern char** environ;

namespace qmx {

namespace {

// Cap on the stored output, 1 << 20 = 1048576 bytes. What comes after it is still read but
// dropped, so the child does not block on a full pipe.
constexpr size_t kMaxChildOutput = 1 << 20;
constexpr int32_t kToolTimeoutMs = 10000;
// Extra time a ping may take beyond its own wait (name resolution).
constexpr int32_t kPingGraceMs = 15000;

std::mutex g_hooksMutex;
TNetSystemHooks g_hooks;

// Returns a copy, so a hook runs without the lock held. A hook may therefore call
// SetNetSystemHooks without a deadlock, and replacing the hooks does not destroy a function that
// is still running.
TNetSystemHooks Hooks() {
  std::lock_guard lock(g_hooksMutex);
  return g_hooks;
}

std::string ExceptionText(const std::exception& e) {
  return fmt::format("({}): {}", ExceptionClassName(e), ReplaceLineBreaks(e.what(), ' '));
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string HostNameSystem() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so a name that is cut off still
  // ends in a zero.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

std::optional<std::vector<std::string>> ResolveSystem(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from returning the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::vector<std::string> list;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) list.emplace_back(text);
  }
  freeaddrinfo(res);
  return list;
}

bool InterfaceAddressesSystem(std::vector<std::string>& addresses) {
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return false;
  for (ifaddrs* p = ifa; p != nullptr; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr)
      addresses.emplace_back(text);
  }
  freeifaddrs(ifa);
  return true;
}

TChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                      int32_t timeoutMs) {
  const TNetSystemHooks h = Hooks();
  if (h.RunChild) return h.RunChild(program, args, timeoutMs);
  return RunChildProcess(program, args, timeoutMs);
}

}  // namespace

void SetNetSystemHooks(TNetSystemHooks hooks) {
  std::lock_guard lock(g_hooksMutex);
  g_hooks = std::move(hooks);
}

TChildResult RunChildProcess(const std::string& program, const std::vector<std::string>& args,
                             int32_t timeoutMs) {
  TChildResult result;
  int fds[2];
  // With close-on-exec, a child started by another thread at the same moment does not inherit the
  // write end, which would hold back the end of output. The copy made by adddup2 for the child's
  // stdout does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argStore, so argStore must not change from here until the
  // spawn has returned.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Sockets and files of other threads that lack close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                     : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copy of the write end has to go, or read would never return 0 after the child has closed
  // its output.
  close(fds[1]);
  // Started stays false here, which is what makes GetLocalIPsFromTools go on to its second
  // program.
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  result.Started = true;

  // The steady clock keeps the deadline unaffected by changes of the system time. A negative
  // timeout counts as 0, and the child is then killed right after its start.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(timeoutMs, 0));
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.TimedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // Waits in slices of at most 1000 ms, which also keeps the value within int. A slice without
    // data only leads back to the deadline check above.
    const int pr = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;  // child closed its output
    // Space left below the cap: with 1048000 bytes stored and 4096 read, room is 576 and the other
    // 3520 are dropped. Once the cap is reached, room is 0 and the loop only drains the pipe.
    const size_t room = kMaxChildOutput - std::min(kMaxChildOutput, result.Output.size());
    result.Output.append(buf, std::min(static_cast<size_t>(n), room));
  }
  // Closed before the wait below: a child that still writes then gets SIGPIPE, with the default
  // action set through attr, instead of blocking on a pipe nobody reads.
  close(fds[0]);

  int status = 0;
  pid_t w = 0;
  // A child may close its output and go on running: wait for its end only
  // until the deadline.
  while (!result.TimedOut) {
    // An error other than EINTR means there is no child to wait for. The loop ends and ExitStatus
    // keeps its -1.
    w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.TimedOut = true;
      break;
    }
    // With no descriptors, poll is just a sleep of 5 ms between two checks.
    poll(nullptr, 0, 5);
  }
  if (result.TimedOut) {
    // The blocking wait after the kill reaps the child, so no zombie is left behind.
    kill(pid, SIGKILL);
    do {
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
  }
  if (w == pid && WIFEXITED(status) && !result.TimedOut) result.ExitStatus = WEXITSTATUS(status);
  return result;
}

bool ParseInetLines(const std::string& output, std::vector<std::string>& list) {
  bool added = false;
  size_t pos = 0;
  // Using <= gives a last line without a line break its turn. After it pos is size + 1 and the
  // loop ends.
  while (pos <= output.size()) {
    size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) eol = output.size();
    const std::string line = Trim(output.substr(pos, eol - pos));
    pos = eol + 1;
    // The blank after "inet" keeps "inet6" lines out.
    if (line.rfind("inet ", 0) != 0) continue;
    std::string rest = line.substr(5);
    const size_t digit = rest.find_first_of("0123456789");
    if (digit == std::string::npos) continue;
    rest.erase(0, digit);
    const size_t end = rest.find_first_of(" /");
    const std::string addr = rest.substr(0, end);
    if (addr == "127.0.0.1") continue;
    list.push_back(addr);
    added = true;
  }
  return added;
}

// Only a program that cannot be started leads to the next one. If ip runs but shows no usable
// address, the result is false and ifconfig is not tried. An error about ip is cleared again once
// ifconfig has started.
bool GetLocalIPsFromTools(std::vector<std::string>& list, std::string& errorText) {
  TChildResult r = RunChild("ip", {"address"}, kToolTimeoutMs);
  if (!r.Started) {
    errorText = "Error: executable ip not found";
    r = RunChild("/sbin/ifconfig", {}, kToolTimeoutMs);
    if (r.Started)
      errorText.clear();
    else
      errorText = "Error: executable ifconfig not found";
  }
  if (!r.Started) return false;
  return ParseInetLines(r.Output, list);
}

bool GetLocalIPsFromSystem(std::vector<std::string>& list, std::string& errorText) {
  const TNetSystemHooks h = Hooks();
  std::vector<std::string> found;
  const bool listed = h.InterfaceAddresses ? h.InterfaceAddresses(found)
                                           : InterfaceAddressesSystem(found);
  if (!listed) return GetLocalIPsFromTools(list, errorText);
  bool added = false;
  for (auto& a : found) {
    if (a == "127.0.0.1") continue;
    list.push_back(std::move(a));
    added = true;
  }
  return added;
}

std::vector<std::string> GetLocalIPAddresses(std::string& hostName, std::string& errorText) {
  hostName.clear();
  errorText.clear();
  std::vector<std::string> list;
  try {
    const TNetSystemHooks h = Hooks();
    hostName = h.HostName ? h.HostName() : HostNameSystem();
    // Without a name the loopback address is looked up instead. The filter below removes it from
    // the answer, so the interface list decides.
    if (hostName.empty()) hostName = "127.0.0.1";
    auto resolved = h.Resolve ? h.Resolve(hostName) : ResolveSystem(hostName);
    if (resolved) list = std::move(*resolved);
    // Runs from the end to the front, so that erasing an entry does not shift those still to be
    // visited. The whole 127 range is dropped, because a hosts file often maps the own name to
    // such an address.
    for (size_t i = list.size(); i-- > 0;) {
      const std::string& a = list[i];
      if (a == "0.0.0.0" || a == "127.0.0.1" || a.rfind("127.", 0) == 0)
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (list.empty()) GetLocalIPsFromSystem(list, errorText);
  } catch (const std::exception& e) {
    errorText = ExceptionText(e);
  }
  return list;
}

std::optional<std::vector<std::string>> ResolveHostAddresses(const std::string& host,
                                                             std::string& errorText) {
  errorText.clear();
  try {
    const TNetSystemHooks h = Hooks();
    return h.Resolve ? h.Resolve(host) : ResolveSystem(host);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool GetFirstLocalIP(std::string& hostName, std::string& address, std::string& errorText) {
  address.clear();
  const std::vector<std::string> list = GetLocalIPAddresses(hostName, errorText);
  if (list.empty()) return false;
  address = list.front();
  return true;
}

bool IsValidHostText(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  // A text of only digits and dots has to pass as an IPv4 address and is never accepted as a name.
  const bool numeric = std::all_of(host.begin(), host.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (numeric) return IsValidIPv4(host);
  size_t pos = 0;
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    if (dot == std::string::npos) dot = host.size();
    const std::string_view label = std::string_view(host).substr(pos, dot - pos);
    // The test for an empty label rejects "a..b" and also a dot at either end. The test for a
    // leading hyphen keeps ping from seeing an option where the host belongs.
    if (label.empty() || label.size() > 63 || label.front() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
      if (!ok) return false;
    }
    pos = dot + 1;
  }
  return true;
}

// Examples: 2500 gives 2 because 2 is even, 3500 gives 4 because 3 is odd, 2501 gives 3, and 400
// would give 0 and is raised to 1.
int32_t PingWaitSeconds(int32_t timeoutMs) {
  if (timeoutMs <= 0) return 1;
  int32_t s = timeoutMs / 1000;
  const int32_t r = timeoutMs % 1000;
  if (r > 500 || (r == 500 && s % 2 != 0)) ++s;
  return s == 0 ? 1 : s;
}

std::optional<std::vector<std::string>> BuildPingArgs(const std::string& host,
                                                      int32_t timeoutMs) {
  const std::string h = Trim(host);
  if (!IsValidHostText(h)) return std::nullopt;
  // Sends one request and waits the given whole seconds for its reply. "--" ends the options, so
  // the host can only be read as an operand.
  return std::vector<std::string>{"-c", "1", "-W", std::to_string(PingWaitSeconds(timeoutMs)), "--", h};
}

bool PingHost(const std::string& host, int32_t timeoutMs, std::string& replyText) {
  replyText.clear();
  const auto args = BuildPingArgs(host, timeoutMs);
  if (!args) return false;
  // The process limit must exceed ping's own wait, or a slow name lookup would get it killed. A
  // timeout of 2000 ms gives 2 * 1000 + 15000 = 17000 ms.
  const int32_t limit = PingWaitSeconds(timeoutMs) * 1000 + kPingGraceMs;
  TChildResult r;
  try {
    r = RunChild("ping", *args, limit);
  } catch (const std::exception&) {
    return false;
  }
  if (!r.Started || r.ExitStatus != 0) return false;
  // The first output line is ping's heading, the second the reply. A missing or empty second line
  // counts as a failure, even with exit status 0.
  const size_t first = r.Output.find('\n');
  if (first == std::string::npos) return false;
  const size_t second = r.Output.find('\n', first + 1);
  std::string line = r.Output.substr(first + 1, second == std::string::npos
                                                     ? std::string::npos
                                                     : second - first - 1);
  if (line.empty()) return false;
  replyText = std::move(line);
  return true;
}

}  // namespace qmx

namespace qmx {

// Tries to bind a datagram socket to the address, which the kernel refuses for an address that is
// not local. Port 0 lets it choose a free port, so ports in use do not disturb the test, and no
// packet is sent.
bool IsLocalIPv4Address(uint32_t address) {
  if (address == 0 || address == 0xFFFFFFFF) return false;  // "any" and broadcast name no one
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(address);
  const bool local = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return local;
}

}  // namespace qmx
