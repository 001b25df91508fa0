#pragma once
// The stream of a network counter for the fake counter to send.
#include <cstdint>
#include <string>

#include "base/utils.h"
#include "protocol/data_block_header.h"

namespace qmx::test {

// One time stamp report (seconds x 10 in 100 ms) in a block that continues the stream.
inline std::string StampBlock(uint32_t& pos, uint32_t tenths) {
  std::string report("\x70\x16", 2);
  AppendBE32(report, tenths);
  const std::string part = EncodeReportFrame(report);
  pos += uint32_t(part.size());
  TCDCHeaderBlock b;
  b.Magic = CdcHeaderMagic;
  b.BlockLength = uint32_t(part.size());
  b.ByteCount = uint32_t(part.size());
  b.ReadAddress = pos;
  return CdcHeaderToBytes(b) + part;
}

}  // namespace qmx::test
