#pragma once
// The login token of a network counter: 8 bytes built from the counter's
// 32-bit password mixed with a fixed value and a fresh random number. The
// fixed value and the byte order are settings of the installation (a
// deployment file beside the executable); there are no built-in values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmx {

// key=value lines "Login_FixedValue" (1 to 8 hexadecimal digits) and
// "Login_ByteOrder" (8 digits, a permutation of 0..7: token byte i is
// source byte Order[i]; source bytes 0..3 are the mixed password, 4..7 the
// random number, each lowest byte first). Blank lines and lines starting
// with "#" or ";" are ignored.
inline constexpr std::string_view kLoginDeploymentFileName = "qmx_login.ini";

struct TLoginDeployment {
  uint32_t FixedValue = 0;
  std::array<uint8_t, 8> Order{};
};

// nullopt with error set when a key is missing or malformed.
std::optional<TLoginDeployment> ParseLoginDeployment(std::string_view text, std::string& error);
// Reads folder + kLoginDeploymentFileName.
std::optional<TLoginDeployment> ReadLoginDeployment(const std::string& folder, std::string& error);

// A random number 0 <= r < bound from the system's cryptographic source;
// throws std::runtime_error when the source fails.
uint32_t SystemRandomBelow(uint32_t bound);

inline constexpr uint32_t kLoginRandomBound = 0x7FFFFFFF;

// The 8-byte token for password and random number r.
std::string BuildLoginToken(uint32_t password, uint32_t random, const TLoginDeployment& deployment);

// The login command: $85 $12 followed by the token.
std::string LoginCommand(const std::string& token);

// The password typed as 1 to 8 hexadecimal digits; nullopt for anything else.
std::optional<uint32_t> ParsePasswordHex(std::string_view text);

}  // namespace qmx
