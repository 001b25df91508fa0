/*
 * Pins the numbers and names of the result codes and the numbers of the report statuses, then
 * checks the mapping from codes to statuses. The name and mapping functions are called with plain
 * int32_t numbers, so the tests can also pass values that no enumerator has. The tests share no
 * state and do not depend on their order.
 */
#include "base/result_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qmx {
namespace {

TEST(ResultCodes, ValuesAndNames) {
  struct Case {
    // Written out as a number apart from the enumerator, so that inserting or reordering
    // enumerators fails here instead of shifting both sides together.
    int32_t value;
    ZT_Result code;
    const char* name;
  };
  // In the row for 1 the name differs from the enumerator: ZT_No_Err_Text gives "ZT_No_Err", the
  // same text as 0. A name therefore does not lead back to a single code.
  const Case cases[] = {
      {0, ZT_No_Err, "ZT_No_Err"},
      {1, ZT_No_Err_Text, "ZT_No_Err"},
      {2, ZT_No_Err_Recovered, "ZT_No_Err_Recovered"},
      {3, ZT_System_Err, "ZT_System_Err"},
      {4, ZT_Err_BadFormat, "ZT_Err_BadFormat"},
      {5, ZT_Err_BadFormatIgnore, "ZT_Err_BadFormatIgnore"},
      {6, ZT_Err_ReceiveBufferCleared, "ZT_Err_ReceiveBufferCleared"},
      {7, ZT_Err_ReceiveBufferOverflow, "ZT_Err_ReceiveBufferOverflow"},
      {8, ZT_Err_DataTransferInterrupted, "ZT_Err_DataTransferInterrupted"},
      {9, ZT_DLL_internalError, "ZT_DLL_internalError"},
      {10, ZT_CmdIgnored, "ZT_CmdIgnored"},
      {11, ZT_WriteError, "ZT_WriteError"},
      {12, ZT_DeviceNotConnected, "ZT_DeviceNotConnected"},
      {13, ZT_DeviceNotFound, "ZT_DeviceNotFound"},
      {14, ZT_TooManyUser, "ZT_TooManyUser"},
      {15, ZT_HardwareFault, "ZT_HardwareFault"},
      {16, ZT_CAN_Err, "ZT_CAN_Err"},
      {17, ZT_Err_EndOfFile, "ZT_Err_EndOfFile"},
      {18, ZT_FTDI_ConfigError, "ZT_FTDI_ConfigError"},
      {19, ZT_FTDI_LoadError, "ZT_FTDI_LoadError"},
      {20, ZT_FTDI_ReadError, "ZT_FTDI_ReadError"},
      {21, ZT_FTDI_VCPError, "ZT_FTDI_VCPError"},
      {22, ZT_Err_ServerDown, "ZT_Err_ServerDown"},
      {23, ZT_RpcCallFailed, "ZT_RpcCallFailed"},
      {24, ZT_RpcCallDenied, "ZT_RpcCallDenied"},
      {25, ZT_RpcResponseBadFormat, "ZT_RpcResponseBadFormat"},
      {26, ZT_ServerNotConnected, "ZT_ServerNotConnected"},
      {27, ZT_NetworkNotConnected, "ZT_NetworkNotConnected"},
      {28, ZT_SocketError, "ZT_SocketError"},
      {29, ZT_Err_CreateServerFailed, "ZT_Err_CreateServerFailed"},
      {30, ZT_Err_StartServerFailed, "ZT_Err_StartServerFailed"},
      {31, ZT_Err_StopServerFailed, "ZT_Err_StopServerFailed"},
      {32, ZT_Err_ConnectFailed, "ZT_Err_ConnectFailed"},
      {33, ZT_Err_RequestTimeout, "ZT_Err_RequestTimeout"},
      {34, ZT_Err_RequestDenied, "ZT_Err_RequestDenied"},
      {35, ZT_Err_RequestFailed, "ZT_Err_RequestFailed"},
      {36, ZT_Err_ReceiveServerFailed, "ZT_Err_ReceiveServerFailed"},
      {37, ZT_Err_RepeatRequest, "ZT_Err_RepeatRequest"},
      {38, ZT_Err_PingFailed, "ZT_Err_PingFailed"},
      {39, ZT_Err_Reconnected, "ZT_Err_Reconnected"},
      {40, ZT_Err_Disconnected, "ZT_Err_Disconnected"},
      {41, ZT_Err_NoWatch, "ZT_Err_NoWatch"},
      {42, ZT_Err_WatchErrorMsg, "ZT_Err_WatchErrorMsg"},
  };
  // The rows run from 0 to 42. The loop checks just what the table holds, so without this count a
  // dropped row would go unnoticed.
  ASSERT_EQ(std::size(cases), 43u);
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.code), c.value) << c.name;
    EXPECT_EQ(ResultCodeName(c.value), c.name) << c.value;
  }
  static_assert(sizeof(ZT_Result) == 1);
}

TEST(ResultCodes, OutOfRangeName) {
  // 43 is the first number past the last code. The others catch a cut to one byte before the range
  // check: 256 would become 0 and -1000 would become 24, both of which have names.
  for (int32_t v : {43, 44, 255, 256, -1, -1000})
    EXPECT_EQ(ResultCodeName(v), "kein ZT_Result") << v;
}

TEST(ResultCodes, ReportStatusValues) {
  // No enumerator is pinned to 2 or 5 here, so the numbers have gaps and cannot be taken from the
  // order of these lines.
  EXPECT_EQ(rsErrorText, 0);
  EXPECT_EQ(rsReport, 1);
  EXPECT_EQ(rsWriteError, 3);
  EXPECT_EQ(rsServerDown, 4);
  EXPECT_EQ(rsReportCut, 6);
  EXPECT_EQ(rsClosed, 7);
  EXPECT_EQ(rsOverflow, 8);
  EXPECT_EQ(rsHardwareFault, 9);
  EXPECT_EQ(rsBadSource, 10);
  EXPECT_EQ(rsCommandIgnored, 11);
  EXPECT_EQ(rsNotSupported, 12);
  EXPECT_EQ(rsReconnected, 13);
  EXPECT_EQ(rsRecovered, 14);
  static_assert(sizeof(TReportStatus) == 4);
}

TEST(ResultCodes, MappingCoversEveryValue) {
  // Holds the codes that have a status of their own; a code left out is expected to give
  // rsErrorText. Three codes, 12, 17 and 40, share rsClosed.
  const std::map<int32_t, TReportStatus> mapped = {
      {0, rsReport},      {2, rsRecovered},    {7, rsOverflow},       {10, rsCommandIgnored},
      {11, rsWriteError}, {12, rsClosed},      {15, rsHardwareFault}, {17, rsClosed},
      {22, rsServerDown}, {39, rsReconnected}, {40, rsClosed},
  };
  // Runs past both ends of 0 to 42. At 256 a number cut to one byte would look like 0 and wrongly
  // give rsReport.
  for (int32_t v = -2; v <= 300; ++v) {
    const auto it = mapped.find(v);
    const TReportStatus want = it == mapped.end() ? rsErrorText : it->second;
    EXPECT_EQ(ResultToReportStatus(v), want) << v;
  }
  // Success carrying a finished text is not a report for the caller.
  EXPECT_EQ(ResultToReportStatus(ZT_No_Err_Text), rsErrorText);
  // Code 6 falls back to the error text although its neighbour 7, the overflow, has its own
  // status.
  EXPECT_EQ(ResultToReportStatus(ZT_Err_ReceiveBufferCleared), rsErrorText);
}

}  // namespace
}  // namespace qmx
