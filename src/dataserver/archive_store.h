#pragma once
// The archive store of a local TCP data server: lines collected in memory are
// written once a minute as one record into a current file, and the current
// files of an hour are joined into one archive file. A lock file keeps two
// programs out of one store; a state file lets a restarted program go on.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"

namespace qmx {

// One record. In a file and on a data connection: start (8-byte double), end
// (8-byte double), N (32-bit signed), N data bytes; little-endian, no padding.
struct TStoreDataRecord {
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  std::string Data;
};

inline constexpr size_t kStoreRecordHeaderSize = 20;

std::string EncodeStoreRecordHeader(TDateTime start, TDateTime end, int32_t length);
std::string EncodeStoreRecord(const TStoreDataRecord& record);
void DecodeStoreRecordHeader(const char* header, TDateTime& start, TDateTime& end, int32_t& length);

// The same span in days: ms / 86,400,000.
TDateTime MsToDays(int64_t ms);

// "YYYYMMDD_HHmmss" of the time, and its inverse (0 for an empty or malformed
// text).
std::string StoreTimeName(TDateTime t);
TDateTime StoreNameToTime(std::string_view name);

// Splits record data made of length-prefixed lines (a length byte n and n
// bytes, repeatedly). A last line cut short keeps the bytes that are there.
std::vector<std::string> SplitStoredLines(std::string_view data);

// Reads the records of one file one at a time, checking every length against
// the file size. A record is read whole (Next) or as its header followed by
// its data in pieces (NextHeader, ReadData).
class TStoreRecordReader {
 public:
  TStoreRecordReader() = default;
  ~TStoreRecordReader();
  TStoreRecordReader(const TStoreRecordReader&) = delete;
  TStoreRecordReader& operator=(const TStoreRecordReader&) = delete;

  bool Open(const std::string& name);
  // 1: a record; 0: end of file; -1: damaged or unreadable (see Error()).
  int Next(TStoreDataRecord& record);
  // The same for a record's header alone; the data that follow are read with
  // ReadData or skipped by the next call.
  int NextHeader(TDateTime& start, TDateTime& end, int32_t& length);
  // Appends up to maxBytes of the current record's data; false on a read
  // error. DataLeft: bytes of the current record not read yet.
  bool ReadData(std::string& out, size_t maxBytes);
  int64_t DataLeft() const { return dataLeft_; }
  // Walks the whole file checking each header; the reader is rewound.
  bool Validate(int32_t& count);
  bool Rewind();
  // The failure with the file's name, for logs.
  const std::string& Error() const { return error_; }
  // The failure without the file's name: which record, where and why.
  const std::string& Reason() const { return reason_; }

 private:
  void Fail(const std::string& message);
  bool SkipData();

  std::FILE* file_ = nullptr;
  std::string name_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  int64_t dataLeft_ = 0;
  int64_t recordPos_ = 0;  // offset of the current record's header
  int32_t index_ = 0;      // records begun so far
  std::string error_;
  std::string reason_;
};

class TStoreDataLoader {
 public:
  explicit TStoreDataLoader(int32_t loggerId) : loggerId_(loggerId) {}

  // Reads the whole file.
  bool LoadFile(const std::string& name, std::string& data);
  // Counts the records; false for a damaged file.
  bool CountRecords(const std::string& name, int32_t& count);
  // Reads records 0 .. lastIndex; false for a damaged file.
  bool LoadRecords(const std::string& name, std::vector<TStoreDataRecord>& records, int32_t lastIndex);

 private:
  bool Report(const std::string& name, const std::string& message);
  int32_t loggerId_;
};

class TStoreDataClass {
 public:
  // Throws std::runtime_error "Storage Root Directory <root> is already used
  // by <owner>" when another program holds the store. programPath names this
  // program in the lock file (empty: the running executable).
  TStoreDataClass(int32_t loggerId, std::string root, std::string programPath = {});
  ~TStoreDataClass();
  TStoreDataClass(const TStoreDataClass&) = delete;
  TStoreDataClass& operator=(const TStoreDataClass&) = delete;

  // Switching on creates the folders and the lock file; throws on failure.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  // Stores one line (on the feeding thread); failures are logged.
  void AddLine(std::string_view line);

  // Whether the archive file of the hour containing the time exists.
  bool HasData(TDateTime t) const;
  std::string ArchiveFileNameOf(TDateTime t) const;
  std::string CurrentFileNameOf(TDateTime t) const;

  bool SaveToFile(const std::vector<std::string>& lines, const std::string& name, TDateTime start);
  // Joins the listed current files into the archive file (appended when
  // append is set and the file exists); files that cannot be read are left
  // out. Deletes the joined files when deleteFiles is set.
  bool SaveArchive(const std::vector<std::string>& list, const std::string& name, bool deleteFiles, bool append);

  // Empty when the store may be used; removes a leftover lock of this program.
  std::string CheckExclusive();
  void LockExclusive();
  void UnLockExclusive();
  void SaveStoreState();
  void LoadStoreState();

  const std::string& Root() const { return root_; }
  const std::string& ArchiveFolder() const { return archiveFolder_; }
  const std::string& CurrentFolder() const { return currentFolder_; }
  std::string LockFileName() const { return root_ + kLockFileName; }
  bool Locked() const { return locked_; }
  const std::vector<std::string>& ArchiveList() const { return archiveList_; }
  const std::vector<std::string>& DataList() const { return dataList_; }
  const std::string& CurrentFileName() const { return currentFileName_; }
  const std::string& ArchiveFileName() const { return archiveFileName_; }
  TStoreDataLoader& Loader() { return loader_; }
  // Lines that wait for a current file that cannot be written are dropped
  // beyond this many bytes.
  void SetMaxPendingBytes(size_t bytes) { maxPendingBytes_ = bytes; }

  static constexpr const char* kLockFileName = "Measuring Data Write Access is exclusive";
  static constexpr const char* kStateFileName = "StoreData.ini";

 private:
  void EnsureFolders();
  void ClearDataList();
  void StartCurrentFile(TDateTime nowSeconds);
  void SettleRestored(TDateTime nowSeconds);
  bool IsStoreFilePath(const std::string& path, const std::string& folder) const;
  void Report(const std::string& message);

  int32_t loggerId_;
  std::vector<std::string> archiveList_;
  std::vector<std::string> dataList_;
  std::string archiveFileName_;
  std::string archiveFolder_;
  std::string currentFileName_;
  std::string currentFolder_;
  std::string root_;
  std::string programPath_;
  bool suspended_ = false;
  bool enabled_ = false;
  TDateTime currentStart_ = 0;
  TDateTime restoredStart_ = 0;
  TDateTime recordStart_ = 0;
  TStoreDataLoader loader_;
  bool locked_ = false;
  size_t pendingBytes_ = 0;  // bytes in the data list
  size_t maxPendingBytes_ = 64u << 20;
};

}  // namespace qmx
