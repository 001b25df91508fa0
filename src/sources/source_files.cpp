// Data files, debug log and local TCP data feed of the source item.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/file_system.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/utils.h"
#include "base/window_thread.h"
#include "sources/source_item.h"

namespace qmx {

namespace {

std::string StartTimeText() { return FormatArchiveTimeStamp(NowDateTime()); }

}  // namespace

std::string TSourceItem::SetOutputPath(const std::string& path) {
  std::string folder = path;
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  folder += '/';
  try {
    // The folder is made here, before the answer.
    std::string why;
    if (!FolderWritable(folder, why)) {
      LogError(LogId, Name + ".SetOutputPath: path invalid " + folder + ": " + why);
      std::lock_guard<std::mutex> lock(pathLock_);
      outputPathError_ = "Invalid path: " + folder;
      return outputPathError_;
    }
    {
      std::lock_guard<std::mutex> lock(pathLock_);
      outputPath_ = folder;
      outputPathError_.clear();
    }
    // The loggers' writer makes the exception folder too: that is waited
    // for, so that it does not make a folder again that is removed after
    // this call (the window thread does not wait).
    LogSetExceptionFolder(LogId, folder);
    if (!OnWindowThread()) LogWaitMark(LogQueuedMark(), kDebugLogAnswerWaitMs);
    return {};
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".SetOutputPath(" + folder + ") failed", e);
    std::lock_guard<std::mutex> lock(pathLock_);
    outputPathError_ = "Invalid path(" + folder + "): " + e.what();
    return outputPathError_;
  }
}

std::string TSourceItem::GetOutputPath() const {
  std::lock_guard<std::mutex> lock(pathLock_);
  return outputPath_;
}

std::string TSourceItem::OutputFolder(std::string& why) const {
  std::lock_guard<std::mutex> lock(pathLock_);
  if (outputPath_.empty()) why = outputPathError_.empty() ? "No output folder set" : outputPathError_;
  return outputPath_;
}

std::string TSourceItem::SetDebugLog(bool on, const std::string& part) {
  if (!on) {
    LogSetFileName(LogId, "");
    return LogGetLastError(LogId);
  }
  std::string reason;
  if (!IsSafeFileNamePart(part, reason)) {
    LogError(LogId, Name + ".SetDebugLog " + reason);
    return reason;
  }
  const std::string folder = OutputFolder(reason);
  if (folder.empty()) {
    LogError(LogId, Name + ".SetDebugLog " + reason);
    return reason;
  }
  LogSetFileName(LogId, folder + "ZT_DLL_LOG_" + part + ".txt");
  const uint64_t opened = LogQueuedMark();
  LogLine(LogId, fmt::format("{}.SetDebugLog ZT-DLL Version: {}, ReportLog={}, LowLevelLog={}", Name,
                             kSourceApiVersion, BoolText(ReportLog.load()), BoolText(LowLevelLog.load())));
  // The answer is the open's own result: the loggers' writer makes the file.
  // The window thread does not wait (its session checks the file later).
  if (!OnWindowThread()) LogWaitMark(opened, kDebugLogAnswerWaitMs);
  return LogGetLastError(LogId);
}

std::string TSourceItem::GetDebugLogFileName() const { return LogGetFileName(LogId); }

std::string TSourceItem::GetDebugLogError() const { return LogGetLastError(LogId); }

void TSourceItem::SetDebugLogMode(int32_t mode, uint32_t sizeLimit) {
  if (mode < logUnlimited || mode > logCreateNew) {
    LogError(LogId, fmt::format("{}.SetDebugLogMode: invalid mode {}", Name, mode));
    return;
  }
  LogSetMode(LogId, TLogMode(mode), sizeLimit);
}

void TSourceItem::SetLowLevelLog(bool on) {
  if (on != LowLevelLog.load()) LogLine(LogId, Name + ".SetLowLevelLog=" + BoolText(on));
  LowLevelLog = on;
  {
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (device_) device_->SetLowLevelLog(on);
  }
  if (const auto server = Server()) server->SetDetailedLog(on);
}

void TSourceItem::SetReportLog(bool on) {
  if (on != ReportLog.load()) LogLine(LogId, Name + ".SetReportLog=" + BoolText(on));
  ReportLog = on;
  std::lock_guard<std::mutex> lock(deviceLock_);
  if (FActualDevice) FActualDevice->ReportLog = on;
}

// The binary data file is opened and closed without the device lock, which
// every poll takes: the polls go on while a disk makes the open or the close
// wait. The writer is put in only if the same device is still installed.
bool TSourceItem::SaveBinaryData(const std::string& part) {
  std::string reason;
  if (!IsSafeFileNamePart(part, reason)) {
    LogError(LogId, Name + ".SaveBinaryData " + reason);
    return false;
  }
  const std::string folder = OutputFolder(reason);
  if (folder.empty()) {
    LogError(LogId, Name + ".SaveBinaryData " + reason);
    return false;
  }
  const std::string name = folder + StartTimeText() + "_" + part + "_ZT_BinaryData.bin";
  uint64_t number = 0;
  int32_t logId = LogId;
  std::shared_ptr<TAppendFileNotices> notices;
  std::shared_ptr<TAppendFileWriter> old;
  {
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (!device_ || !device_->RecordsBinaryData()) return false;
    number = DeviceNumberLocked();
    logId = device_->LogId;
    notices = device_->BinaryNotices();
    old = device_->TakeBinaryWriter();
  }
  CloseBinaryWriter(std::move(old));
  std::string why;
  std::FILE* opened = OpenLockedForAppend(name, why);
  if (opened == nullptr) {
    LogError(logId, "TZT_BaseDevice.SaveBinaryData failed to open " + name + ": " + why);
    return false;
  }
  const bool raw = name.find("Raw") != std::string::npos;
  auto writer = std::make_shared<TAppendFileWriter>(opened, name, "Binary data file", TAppendFileWriter::auBlocks,
                                                    logId, kBinaryDataQueueBytes, std::move(notices));
  bool put = false;
  {
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (device_ && DeviceNumberLocked() == number) {
      old = device_->PutBinaryWriter(writer, raw);
      put = true;
    }
  }
  if (old) old->Close(0);
  if (!put) {
    // The connection was closed or replaced meanwhile.
    writer->Close(0);
    LogError(LogId, Name + ".SaveBinaryData: the connection closed while " + name + " was opened");
    return false;
  }
  LogLine(logId, "TZT_BaseDevice.SaveBinaryData to " + name + ", SaveRawData=" + BoolText(raw));
  return true;
}

bool TSourceItem::StopSaveBinaryData() {
  std::shared_ptr<TAppendFileWriter> old;
  {
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (!device_) return false;
    old = device_->TakeBinaryWriter();
  }
  if (!old) return false;
  CloseBinaryWriter(std::move(old));
  return true;
}

void TSourceItem::CloseBinaryWriter(std::shared_ptr<TAppendFileWriter> writer) {
  if (!writer) return;
  LogLine(LogId, Name + ".StopSaveBinaryData");
  // The window thread does not wait for the close, other threads a bounded time.
  if (!writer->Close(AppendCloseWaitMs()))
    LogLine(LogId, Name + ".StopSaveBinaryData: the close goes on in the background");
}

void TSourceItem::SaveReportData(const std::string& part) {
  std::string reason;
  if (!IsSafeFileNamePart(part, reason)) {
    LogError(LogId, Name + ".SaveReportData " + reason);
    throw std::invalid_argument(reason);
  }
  StopSaveReportData();
  const std::string folder = OutputFolder(reason);
  if (folder.empty()) {
    LogError(LogId, Name + ".SaveReportData " + reason);
    throw std::runtime_error(reason);
  }
  const std::string name = folder + StartTimeText() + "_" + part + "_ZT_ReportData.txt";
  std::string why;
  std::FILE* f = OpenLockedForAppend(name, why);
  if (f == nullptr) {
    const std::string error = fmt::format("Cannot open report data file {}: {}", name, why);
    LogError(LogId, Name + ".SaveReportData " + error);
    throw std::runtime_error(error);
  }
  // The lines are written, and the file closed, by the writer's thread.
  auto writer = std::make_shared<TAppendFileWriter>(f, name, "Report data file", TAppendFileWriter::auLines, LogId,
                                                    kReportDataQueueBytes, fileNotices_);
  std::shared_ptr<TAppendFileWriter> old;
  {
    std::lock_guard<std::mutex> lock(fileLock_);
    old = std::move(reportWriter_);
    reportWriter_ = std::move(writer);
  }
  if (old) old->Close(0);
  LogLine(LogId, Name + ".SaveReportData to " + name);
}

bool TSourceItem::StopSaveReportData() {
  std::shared_ptr<TAppendFileWriter> writer;
  {
    std::lock_guard<std::mutex> lock(fileLock_);
    writer = std::move(reportWriter_);
  }
  if (!writer) return false;
  LogLine(LogId, Name + ".StopSaveReportData");
  // The writer writes what is queued and closes; the window thread does not
  // wait for it, other threads a bounded time.
  if (!writer->Close(AppendCloseWaitMs()))
    LogLine(LogId, Name + ".StopSaveReportData: the close goes on in the background");
  return true;
}

std::shared_ptr<TAppendFileWriter> TSourceItem::ReportWriter() const {
  std::lock_guard<std::mutex> lock(fileLock_);
  return reportWriter_;
}

std::string TSourceItem::ReportFileName() const {
  const auto writer = ReportWriter();
  return writer ? writer->FileName() : std::string();
}

void TSourceItem::WriteReportData(std::string_view line) {
  // Queued only: a full queue drops the line, and the writer tells the count.
  if (const auto writer = ReportWriter()) writer->Append(line, "\r\n");
}

std::string TSourceItem::TakeFileNoticeLocked() {
  std::string notice = fileNotices_->Take();
  if (notice.empty() && device_) notice = device_->TakeBinaryDataNotice();
  return notice;
}

std::shared_ptr<TZT_TcpServer> TSourceItem::Server() const {
  // Asked several times per report: most sources never start a server.
  if (!hasServer_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(serverLock_);
  return tcpServer_;
}

bool TSourceItem::StartTcpServer(uint16_t& port) {
  std::shared_ptr<TZT_TcpServer> server;
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (!tcpServer_) {
      // The authentication line is the application's setting where there is one.
      const std::string authLine = Settings ? Settings->GetTcpAuthLine() : std::string(kDefaultTcpAuthLine);
      tcpServer_ = std::make_shared<TZT_TcpServer>(LogId, std::string(), std::string(), authLine);
      tcpServer_->SetDetailedLog(LowLevelLog.load());
      tcpServer_->SetStorageEnabled(false);
      hasServer_.store(true, std::memory_order_release);
    }
    server = tcpServer_;
  }
  // Port 0 keeps the port the server had.
  if (port == 0) port = server->Port();
  if (!server->StartServer(port)) return false;
  port = server->Port();
  return true;
}

bool TSourceItem::StopTcpServer() {
  const auto server = Server();
  return server && !server->StopServer();
}

std::string TSourceItem::GetTcpServerError() {
  const auto server = Server();
  return server ? server->LastError() : std::string();
}

std::string TSourceItem::GetTcpServerClients() {
  const auto server = Server();
  return server ? server->GetClientsQueueText() : std::string();
}

void TSourceItem::TakeDllData(std::string_view line) {
  if (line.empty()) return;
  if (const auto server = Server()) server->TakeDllData(line);
}

void TSourceItem::TakeLogData(std::string_view text, int32_t logType) {
  if (text.empty()) return;
  if (const auto server = Server()) server->TakeLogData(text, logType);
}

ZT_Result TSourceItem::SetOnAppData(TAppDataHandler handler) {
  const auto server = Server();
  if (!server) return ZT_Err_ServerDown;
  server->SetOnAppData(std::move(handler));
  return ZT_No_Err;
}

}  // namespace qmx
