/*
 * Backs the decoder tests: answers come from plain fields the test sets, and calls that would
 * change the source are appended as text to Calls in the order they arrive. Arguments are part of
 * that text, flags as 0 or 1, so a test can compare a whole sequence.
 */
#include "protocol/fake_decoder_source.h"

#include <algorithm>
#include <stdexcept>

namespace qmx {

void TFakeDecoderSource::SetReceivedSec(int32_t count) {
  // The count is stored as well as recorded, so a later GetReceivedSec sees it.
  ReceivedSec = count;
  Calls.push_back("SetReceivedSec(" + std::to_string(count) + ")");
}

std::string TFakeDecoderSource::Check7902Report(const std::string& payload) {
  Check7902Payloads.push_back(payload);
  return Check7902Answer;
}

void TFakeDecoderSource::ResetChecks() {
  Calls.emplace_back("ResetChecks");
  // The counters live in the State that the decoder works on, so the fake has to clear them here
  // for the reset to take effect.
  State.ResetCheckCounters();
}

std::string TFakeDecoderSource::CheckDataPerSecondCounter() {
  Calls.emplace_back("CheckDataPerSecondCounter");
  return PerSecondText;
}

void TFakeDecoderSource::SetIsHMVonly(bool on) {
  // HMVonly keeps the value the test gave it; just the call is recorded.
  Calls.push_back(std::string("SetIsHMVonly(") + (on ? "1" : "0") + ")");
}

void TFakeDecoderSource::SetReferenceClockError(bool on) {
  Calls.push_back(std::string("SetReferenceClockError(") + (on ? "1" : "0") + ")");
}

// Whole texts are compared: "SetReceivedSec" does not count a recorded "SetReceivedSec(42)".
int TFakeDecoderSource::CallCount(std::string_view call) const {
  return int(std::count(Calls.begin(), Calls.end(), call));
}

namespace {
bool Contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}
}  // namespace

bool TFakeDecoderSource::Logged(std::string_view part) const { return Contains(Log, part); }
bool TFakeDecoderSource::LoggedError(std::string_view part) const { return Contains(Errors, part); }

std::string HexBytes(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  int value = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else throw std::invalid_argument("HexBytes: bad digit");
    // For "2C" value goes from 2 to 2 * 16 + 12 = 44. Blanks do not end a byte, so "7 0" gives
    // 0x70.
    value = value * 16 + d;
    if (++nibbles == 2) {
      out += char(value);
      nibbles = 0;
      value = 0;
    }
  }
  if (nibbles != 0) throw std::invalid_argument("HexBytes: odd digit count");
  return out;
}

}  // namespace qmx
