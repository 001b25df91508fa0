/*
 * Holds the process-wide sampler pointer in an atomic, without owning it, and formats milliseconds
 * as seconds with tenths cut off, not rounded.
 */
#include "sessions/sampler_intf.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>

namespace qmx {

namespace {
std::atomic<TMultiSamplerIntf*> g_sampler{nullptr};
}  // namespace

void SetMultiSampler(TMultiSamplerIntf* sampler) { g_sampler.store(sampler); }

TMultiSamplerIntf* GetMultiSampler() { return g_sampler.load(); }

std::string MsToSecondsText(int64_t ms, char separator) {
  // Truncating division keeps the sign on the whole part only.
  const int64_t whole = ms / 1000;
  int64_t tenths = (ms % 1000) / 100;
  if (tenths < 0) tenths = -tenths;
  // Any int64_t fits in 20 characters, so to_chars cannot fail here.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, whole);
  // For -250 whole is 0 and carries no sign, hence the literal: "-0.2".
  std::string s = (ms < 0 && whole == 0) ? std::string("-0") : std::string(buf, res.ptr);
  s.push_back(separator);
  s.push_back(static_cast<char>('0' + tenths));
  return s;
}

}  // namespace qmx
