/*
 * Translates numeric result codes into their names for display and into the coarser status of the
 * source API. Both functions accept any int32_t, so a code from outside the enum gets a fallback
 * answer instead of an invalid access.
 */
#include "base/result_codes.h"

#include <array>
#include <string_view>

namespace qmx {

namespace {

// Indexed by the code itself, so the order must follow ZT_Result exactly. A forgotten entry still
// compiles: later names move up and the last code gets an empty name.
constexpr std::array<std::string_view, ZT_Result_Max + 1> kResultNames = {
    "ZT_No_Err",
    "ZT_No_Err",  // ZT_No_Err_Text prints as plain success
    "ZT_No_Err_Recovered",
    "ZT_System_Err",
    "ZT_Err_BadFormat",
    "ZT_Err_BadFormatIgnore",
    "ZT_Err_ReceiveBufferCleared",
    "ZT_Err_ReceiveBufferOverflow",
    "ZT_Err_DataTransferInterrupted",
    "ZT_DLL_internalError",
    "ZT_CmdIgnored",
    "ZT_WriteError",
    "ZT_DeviceNotConnected",
    "ZT_DeviceNotFound",
    "ZT_TooManyUser",
    "ZT_HardwareFault",
    "ZT_CAN_Err",
    "ZT_Err_EndOfFile",
    "ZT_FTDI_ConfigError",
    "ZT_FTDI_LoadError",
    "ZT_FTDI_ReadError",
    "ZT_FTDI_VCPError",
    "ZT_Err_ServerDown",
    "ZT_RpcCallFailed",
    "ZT_RpcCallDenied",
    "ZT_RpcResponseBadFormat",
    "ZT_ServerNotConnected",
    "ZT_NetworkNotConnected",
    "ZT_SocketError",
    "ZT_Err_CreateServerFailed",
    "ZT_Err_StartServerFailed",
    "ZT_Err_StopServerFailed",
    "ZT_Err_ConnectFailed",
    "ZT_Err_RequestTimeout",
    "ZT_Err_RequestDenied",
    "ZT_Err_RequestFailed",
    "ZT_Err_ReceiveServerFailed",
    "ZT_Err_RepeatRequest",
    "ZT_Err_PingFailed",
    "ZT_Err_Reconnected",
    "ZT_Err_Disconnected",
    "ZT_Err_NoWatch",
    "ZT_Err_WatchErrorMsg",
};

}  // namespace

std::string ResultCodeName(int32_t code) {
  // The range test must come before the cast, which would make a negative code a huge index.
  if (code < 0 || code > ZT_Result_Max) return "kein ZT_Result";
  return std::string(kResultNames[static_cast<size_t>(code)]);
}

TReportStatus ResultToReportStatus(int32_t code) {
  switch (code) {
    // ZT_No_Err_Text is not listed and so gives rsErrorText, although its name prints as success.
    // Three different codes end as rsClosed.
    case ZT_No_Err: return rsReport;
    case ZT_No_Err_Recovered: return rsRecovered;
    case ZT_Err_ReceiveBufferOverflow: return rsOverflow;
    case ZT_CmdIgnored: return rsCommandIgnored;
    case ZT_WriteError: return rsWriteError;
    case ZT_DeviceNotConnected: return rsClosed;
    case ZT_HardwareFault: return rsHardwareFault;
    case ZT_Err_EndOfFile: return rsClosed;
    case ZT_Err_ServerDown: return rsServerDown;
    case ZT_Err_Reconnected: return rsReconnected;
    case ZT_Err_Disconnected: return rsClosed;
    default: return rsErrorText;
  }
}

}  // namespace qmx
