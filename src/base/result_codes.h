#pragma once
// Result codes of the device and source layers, and the status that the
// source API hands to its callers.
#include <cstdint>
#include <string>

namespace qmx {

enum ZT_Result : uint8_t {
  ZT_No_Err = 0,
  ZT_No_Err_Text = 1,
  ZT_No_Err_Recovered = 2,
  ZT_System_Err = 3,
  ZT_Err_BadFormat = 4,
  ZT_Err_BadFormatIgnore = 5,
  ZT_Err_ReceiveBufferCleared = 6,
  ZT_Err_ReceiveBufferOverflow = 7,
  ZT_Err_DataTransferInterrupted = 8,
  ZT_DLL_internalError = 9,
  ZT_CmdIgnored = 10,
  ZT_WriteError = 11,
  ZT_DeviceNotConnected = 12,
  ZT_DeviceNotFound = 13,
  ZT_TooManyUser = 14,
  ZT_HardwareFault = 15,
  ZT_CAN_Err = 16,
  ZT_Err_EndOfFile = 17,
  ZT_FTDI_ConfigError = 18,
  ZT_FTDI_LoadError = 19,
  ZT_FTDI_ReadError = 20,
  ZT_FTDI_VCPError = 21,
  ZT_Err_ServerDown = 22,
  ZT_RpcCallFailed = 23,
  ZT_RpcCallDenied = 24,
  ZT_RpcResponseBadFormat = 25,
  ZT_ServerNotConnected = 26,
  ZT_NetworkNotConnected = 27,
  ZT_SocketError = 28,
  ZT_Err_CreateServerFailed = 29,
  ZT_Err_StartServerFailed = 30,
  ZT_Err_StopServerFailed = 31,
  ZT_Err_ConnectFailed = 32,
  ZT_Err_RequestTimeout = 33,
  ZT_Err_RequestDenied = 34,
  ZT_Err_RequestFailed = 35,
  ZT_Err_ReceiveServerFailed = 36,
  ZT_Err_RepeatRequest = 37,
  ZT_Err_PingFailed = 38,
  ZT_Err_Reconnected = 39,
  ZT_Err_Disconnected = 40,
  ZT_Err_NoWatch = 41,
  ZT_Err_WatchErrorMsg = 42,
};

inline constexpr int32_t ZT_Result_Max = ZT_Err_WatchErrorMsg;

enum TReportStatus : int32_t {
  rsErrorText = 0,
  rsReport = 1,
  rsWriteError = 3,
  rsServerDown = 4,
  rsReportCut = 6,
  rsClosed = 7,
  rsOverflow = 8,
  rsHardwareFault = 9,
  rsBadSource = 10,
  rsCommandIgnored = 11,
  rsNotSupported = 12,
  rsReconnected = 13,
  rsRecovered = 14,
};

// Name of a result code; ZT_No_Err_Text prints as "ZT_No_Err", a value
// outside the set as "kein ZT_Result".
std::string ResultCodeName(int32_t code);

// Status for the source API's callers; every unlisted value gives rsErrorText.
TReportStatus ResultToReportStatus(int32_t code);

}  // namespace qmx
