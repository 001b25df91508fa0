#pragma once
// TQMX_MultiSampler: the application's multi-sampler. It reports opened and
// closed log files to the message list, turns session events into file
// changes, aligns several counters of one device on their time stamps, and
// builds the header and data lines of the log files.
#include <cstdint>
#include <string>
#include <vector>

#include "logging/multi_sampler.h"

namespace qmx {

// The log options of the application settings the sampler follows.
struct TSamplerOptions {
  char DecSepLog = '.';
  std::string LogTimeFormat = "YYMMDD HHNNSS.ZZZ";
  bool LogTimeSourceQMB = false;
  bool LogTimeZoneSystem = false;  // UTC
};

// Bits of SettingsChanged.
enum TSamplerSettingsBits : uint32_t {
  sbDecSepWin = 1,
  sbDecSepLog = 2,
  sbTempUnit = 4,
  sbLogTimeFormat = 8,
  sbLogTimeSource = 16,
  sbLogTimeZone = 32,
};

class TQMX_MultiSamplerSession : public TMultiSamplerSession {
 public:
  TQMX_MultiSamplerSession(TMultiSampler& owner, TSamplerSource* source);
  TDateTime GetDateTime() const override;
};

class TQMX_MultiSamplerDefinition : public TMultiSamplerDefinition {
 public:
  TQMX_MultiSamplerDefinition(TMultiSampler& owner, TLogDefinition def, char decSepLog);
};

class TQMX_MultiSampler : public TMultiSampler {
 public:
  // Registers itself as the process-wide multi-sampler (GetMultiSampler).
  TQMX_MultiSampler(int32_t logId, TSamplerMessageCallback onMessage, TSamplerOptions options = {});
  ~TQMX_MultiSampler() override;

  // Takes new options; call SettingsChanged with the changed bits after it.
  void SetOptions(const TSamplerOptions& options);
  TSamplerOptions Options();

  // The computer's time in the log time zone (lock held).
  TDateTime LogClockTime() const;
  // A computer time in the log's time zone.
  TDateTime LogZoneTime(TDateTime t) const;

  int32_t GetColumnWidth(int32_t kind) const { return LogTypeColumnWidth(kind); }
  std::string GetLogTypeTitle(int32_t kind) const { return LogTypeTitle(kind); }

  bool IsDefinitionAffected(TMultiSamplerDefinition& def, int32_t index, bool copy, int32_t kind) override;
  std::unique_ptr<TMultiSamplerDefinition> CreateDefinition(TLogDefinition def) override;
  std::unique_ptr<TMultiSamplerSession> CreateSession(TSamplerSource* source) override;
  bool CheckTimeSynchro(TMultiSamplerDefinition& def) override;
  void UpdateTimeSynchro() override;
  // Built in log_header.cpp.
  std::vector<std::string> GenerateLogHeader(const TLogDefinition& def, const std::string& message,
                                             char sep) override;
  void GetSampleData(TMultiSamplerDefinition& def, std::string& line) override;
  std::string GetTimeString() override;
  std::string TimeColumnName() const override;
  std::string TimeStringAt(TDateTime pcTime) override;
  std::string DeviceTimeString(TDateTime t) override;
  TDateTime PcReportTime(TDateTime pc) const override { return LogZoneTime(pc); }
  std::string SessionEventText(int32_t index, int32_t kind) override;
  void ReportLogClosedError(const std::string& file, const std::string& error) override;
  void ReportLogClosed(const std::string& file, const std::string& reason) override;
  void ReportLogOpened(const std::string& file) override;
  void ReportLinesDropped(const std::string& text) override;
  void SettingsChanged(uint32_t bits) override;
  void UpdateSession(int32_t sessionIndex, bool isCopy, int32_t kind, std::string_view text) override;

 private:
  // The channel set whose channels a log data kind lists.
  static TSourceChannelSet ChannelSetOf(const TSamplerSource& src, int32_t kind);
  void CloseForItems(TMultiSamplerSession& s, const std::string& text, int32_t index, bool copy, int32_t filter);
  // Length of a formatted log time.
  size_t TimeTextLength() const;

  TSamplerMessageCallback onMessage_;
  TSamplerOptions options_;
  // CheckTimeSynchro's sources of the definition, kept between calls.
  struct TSynchroSource {
    TMultiSamplerSession* Session;
    int32_t Serial;  // -1: unknown or no counter
  };
  std::vector<TSynchroSource> synchroSources_;
};

}  // namespace qmx
