/*
 * Turns a password and a random number into the 8-byte login token, using two settings read from
 * an ini-style file. ReadLoginDeployment loads the text and ParseLoginDeployment checks it; the
 * resulting byte order indexes directly into the source bytes in BuildLoginToken. No state is kept
 * between calls. Bad settings come back as nullopt with a text in error, while SystemRandomBelow
 * reports failure by throwing.
 */
#include "base/login_token.h"

#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A carriage return is cut at the end as well, so files with CRLF line ends parse the same
// although they are read in binary mode.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, so the result does not depend on the locale.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> ParsePasswordHex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    // With at most 8 digits no bit is shifted out of the 32; "1aF" goes through 0x1 and 0x1A to
    // 0x1AF.
    v = (v << 4) | uint32_t(d);
  }
  return v;
}

std::optional<TLoginDeployment> ParseLoginDeployment(std::string_view text, std::string& error) {
  std::optional<uint32_t> fixed;
  std::optional<std::array<uint8_t, 8>> order;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = TrimView(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimView(line.substr(0, eq));
    const std::string_view value = TrimView(line.substr(eq + 1));
    if (SameKey(key, "Login_FixedValue")) {
      // A later line with the same key replaces the earlier value, but a malformed one ends the
      // parse at once.
      fixed = ParsePasswordHex(value);
      if (!fixed) {
        error = "Login_FixedValue must be 1 to 8 hexadecimal digits";
        return std::nullopt;
      }
    } else if (SameKey(key, "Login_ByteOrder")) {
      std::array<uint8_t, 8> o{};
      bool seen[8] = {};
      bool ok = value.size() == 8;
      for (size_t i = 0; ok && i < 8; ++i) {
        const int d = value[i] - '0';
        // The range test has to come first because d indexes seen. Eight different digits below 8
        // are necessarily a permutation; "01234566" fails at the second 6.
        ok = d >= 0 && d < 8 && !seen[d];
        if (ok) {
          seen[d] = true;
          o[i] = uint8_t(d);
        }
      }
      if (!ok) {
        error = "Login_ByteOrder must be the 8 digits 0 to 7, each once";
        return std::nullopt;
      }
      order = o;
    }
  }
  if (!fixed || !order) {
    error = std::string(!fixed ? "Login_FixedValue" : "Login_ByteOrder") + " is not set";
    return std::nullopt;
  }
  return TLoginDeployment{*fixed, *order};
}

std::optional<TLoginDeployment> ReadLoginDeployment(const std::string& folder, std::string& error) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += kLoginDeploymentFileName;
  CheckFileCall("a login file read");
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = path + " is missing";
    return std::nullopt;
  }
  std::ostringstream buf;
  buf << f.rdbuf();
  auto d = ParseLoginDeployment(buf.str(), error);
  // Puts the path in front of the parser's text, which knows nothing of the file.
  if (!d) error = path + ": " + error;
  return d;
}

uint32_t SystemRandomBelow(uint32_t bound) {
  if (bound == 0) throw std::invalid_argument("SystemRandomBelow: bound 0");
  // Rejection sampling keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t v = 0;
    ssize_t got = 0;
    do {
      got = ::getrandom(&v, sizeof v, 0);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof v)) throw std::runtime_error("system random source failed: " + ErrnoText(errno));
    // limit is a multiple of bound. For bound 10 it is 4294967290, and the six values from there
    // up are drawn again, as they would favour the remainders 0 to 5.
    if (v < limit) return v % bound;
  }
}

std::string BuildLoginToken(uint32_t password, uint32_t random, const TLoginDeployment& deployment) {
  const uint32_t mixed = password ^ deployment.FixedValue;
  uint8_t source[8];
  for (int i = 0; i < 4; ++i) {
    source[i] = uint8_t(mixed >> (8 * i));
    source[4 + i] = uint8_t(random >> (8 * i));
  }
  std::string token(8, '\0');
  // Order "40516273" would alternate the two halves, starting with the lowest random byte and then
  // the lowest password byte.
  for (size_t i = 0; i < 8; ++i) token[i] = char(source[deployment.Order[i]]);
  return token;
}

// The token can contain zero bytes, so it has to travel as a std::string with its size, never as a
// C string.
std::string LoginCommand(const std::string& token) { return std::string("\x85\x12", 2) + token; }

}  // namespace qmx
