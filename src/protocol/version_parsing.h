#pragma once
// The counter's identity from its version report (code 7001): feature word,
// firmware, FPGA version, serial and user number. The parsing operations are
// members of the report reader (TZT_ReportDevice::ExtractUserID,
// ExtractFirmware, ExtractFirmwareVersionDateTextReport, ESPExtractFirmware)
// and are defined in version_parsing.cpp; this header adds the feature bits
// and the helpers around them.
#include <cstdint>
#include <string_view>

namespace qmx {

// 16-bit feature word of a counter.
using TZT_HardFeature = uint16_t;

inline constexpr TZT_HardFeature HF_MainModel = 0x0001;  // QMB:, QMR:, RawQMB:, ESP "QMB2"
inline constexpr TZT_HardFeature HF_HMV = 0x0002;        // HMV: or option 'U'
inline constexpr TZT_HardFeature HF_OptionS = 0x0004;    // option 'S'
inline constexpr TZT_HardFeature HF_QM60 = 0x0008;       // QM60:
inline constexpr TZT_HardFeature HF_QMR = 0x2000;        // QMR: (with HF_MainModel)
inline constexpr TZT_HardFeature HF_OptionF = 0x4000;    // option 'F'
inline constexpr TZT_HardFeature HF_Unknown = 0x8000;    // unknown model or unparsable text

// Feature bits of a Coldfire model token ("QMB:" ... including the ':').
TZT_HardFeature ModelTokenFeature(std::string_view token);
// HMV bit set and main-model bit clear.
bool IsHMVonlyFeature(TZT_HardFeature feature);

}  // namespace qmx
