#pragma once
// Local IPv4 addresses, host name resolution and ping.
// Child processes are started with an argument list, never through a shell.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qmx {

// Outcome of one child process run.
struct TChildResult {
  bool Started = false;    // the program could be executed
  bool TimedOut = false;   // killed after the deadline
  int ExitStatus = -1;     // exit code; -1 when killed by a signal or not started
  std::string Output;      // standard output (capped)
};

// Runs program (looked up in PATH when it has no "/") with args as argv[1..],
// stdin from /dev/null, stderr discarded, and collects stdout. The child is
// killed when it runs longer than timeoutMs.
TChildResult RunChildProcess(const std::string& program, const std::vector<std::string>& args,
                             int32_t timeoutMs);

// Replaceable system access, for tests. Empty members use the real system.
struct TNetSystemHooks {
  std::function<TChildResult(const std::string& program, const std::vector<std::string>& args,
                             int32_t timeoutMs)>
      RunChild;
  std::function<std::string()> HostName;  // empty text: no host name
  std::function<std::optional<std::vector<std::string>>(const std::string& host)> Resolve;
  // Fills the IPv4 addresses of all interfaces; false when they cannot be listed.
  std::function<bool(std::vector<std::string>& addresses)> InterfaceAddresses;
};
void SetNetSystemHooks(TNetSystemHooks hooks);  // {} restores the real system

// Local IPv4 addresses other than loopback; hostName gets this computer's name.
// Never throws: failures are reported through errorText.
std::vector<std::string> GetLocalIPAddresses(std::string& hostName, std::string& errorText);

// Appends the addresses of the local interfaces (other than 127.0.0.1) to list;
// true when one was added.
bool GetLocalIPsFromSystem(std::vector<std::string>& list, std::string& errorText);

// Same as GetLocalIPsFromSystem, but always from the output of "ip address"
// or, when "ip" cannot be run, "/sbin/ifconfig".
bool GetLocalIPsFromTools(std::vector<std::string>& list, std::string& errorText);

// Appends the address of every "inet " line of ip/ifconfig output (other than
// 127.0.0.1); true when one was added.
bool ParseInetLines(const std::string& output, std::vector<std::string>& list);

// All IPv4 addresses of host in resolver order; nullopt when it cannot be resolved.
std::optional<std::vector<std::string>> ResolveHostAddresses(const std::string& host,
                                                std::string& errorText);

// Whether the IPv4 address (host order) is one of this machine's, loopback
// included: a socket can be bound to it. False for 0.0.0.0 and
// 255.255.255.255.
bool IsLocalIPv4Address(uint32_t address);

// The first local address; false when there is none.
bool GetFirstLocalIP(std::string& hostName, std::string& address, std::string& errorText);

// A text that may be handed to ping: a valid IPv4 address or a host name of
// letters, digits, dots and hyphens (no label begins with a hyphen).
bool IsValidHostText(const std::string& host);

// Whole seconds of a ping wait: ms / 1000 rounded half to even, at least 1.
int32_t PingWaitSeconds(int32_t timeoutMs);

// Arguments of one ping of host; nullopt when host is not valid.
std::optional<std::vector<std::string>> BuildPingArgs(const std::string& host, int32_t timeoutMs);

// One ping; true when the host answered. replyText is ping's reply line
// (empty on failure).
bool PingHost(const std::string& host, int32_t timeoutMs, std::string& replyText);

}  // namespace qmx
