/*
 * Lines given to AddLine gather in dataList_, leave it as one record in a minute file, and the
 * minute files named in archiveList_ are later joined into an hour file, which is plain
 * concatenation because a file is just records end to end. Files are written under a temporary
 * name and renamed, and AddLine empties a list after its write has succeeded, so a failed write
 * can be tried again. The constructor checks the lock and restores the saved state; the destructor
 * saves the state before it gives up the lock. TStoreRecordReader reads the files back, and
 * TStoreDataLoader adds logging to it. Nothing here takes a mutex, so callers must not change one
 * store from two threads at once.
 */
#include "dataserver/archive_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/file_system.h"
#include "base/logger.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int32_t kMaxListedFiles = 100'000;

// Rounds instead of truncating, because a day fraction seldom hits a whole millisecond: one minute
// may come back as 59999.9999 and must count as 60000. Times are compared as these integers, not
// as doubles.
int64_t ToMs(TDateTime t) { return std::llround(t * static_cast<double>(kMsPerDay)); }
// Rounds down for negative values too, where % gives a negative remainder. With a unit of 60000,
// 125000 has remainder 5000 and gives 120000, while -1 has remainder -1 and gives -60000.
int64_t FloorTo(int64_t ms, int64_t unit) {
  const int64_t r = ms % unit;
  return r < 0 ? ms - r - unit : ms - r;
}
TDateTime MinuteStart(TDateTime t) { return MsToDays(FloorTo(ToMs(t), kMinuteMs)); }
TDateTime HourStart(TDateTime t) { return MsToDays(FloorTo(ToMs(t), kHourMs)); }
TDateTime WholeSeconds(TDateTime t) { return MsToDays(FloorTo(ToMs(t), 1000)); }

// Writes the parts to name + ".tmp" and renames it over name.
void WriteFileAtomic(const std::string& name, const std::vector<std::string_view>& parts) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // readers find either the old content or the complete new one.
  const std::string tmp = name + ".tmp";
  CheckFileCall("an archive file write");
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error(ErrnoText(errno));
  bool ok = true;
  for (const auto& p : parts) {
    if (!p.empty() && std::fwrite(p.data(), 1, p.size(), f) != p.size()) ok = false;
  }
  // Taken before fclose and remove, which may change errno. EIO stands in below when no error
  // number was set.
  const int err = errno;
  // fclose writes out what is still buffered, so a full disk may show up only here; its result
  // therefore counts as part of the write.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::remove(tmp.c_str());
    throw std::runtime_error(ErrnoText(err ? err : EIO));
  }
  if (std::rename(tmp.c_str(), name.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error(ErrnoText(e));
  }
}

bool ReadWholeFile(const std::string& name, std::string& data, std::string& error) {
  CheckFileCall("an archive file read");
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) {
    error = ErrnoText(errno);
    return false;
  }
  // Cleared only once the file is open: a failed open leaves the caller's text alone, while a read
  // error leaves the part read so far in it.
  data.clear();
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end and on an error, so the stream has to be asked before it is
  // closed.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    error = "read error";
    return false;
  }
  return true;
}

bool FileExists(const std::string& name) { return IsRegularFile(name); }

// Checks the shape only, so 99999999_999999.dat passes. Since no separator can pass, a name
// accepted here cannot lead into another folder, which IsStoreFilePath relies on.
bool ValidStoreFileName(std::string_view name) {
  // YYYYMMDD_HHmmss.dat
  if (name.size() != 19 || name.substr(15) != ".dat") return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8 ? name[i] != '_' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

// -------------------------------------------------------------- record layout

TDateTime MsToDays(int64_t ms) { return static_cast<double>(ms) / static_cast<double>(kMsPerDay); }

// Kept apart from the data so that SaveToFile can put one header before many lines without first
// joining them in memory.
std::string EncodeStoreRecordHeader(TDateTime start, TDateTime end, int32_t length) {
  std::string out;
  out.reserve(kStoreRecordHeaderSize);
  AppendDoubleLE(out, start);
  AppendDoubleLE(out, end);
  AppendLE32(out, static_cast<uint32_t>(length));
  return out;
}

std::string EncodeStoreRecord(const TStoreDataRecord& record) {
  std::string out = EncodeStoreRecordHeader(record.StartTime, record.EndTime, static_cast<int32_t>(record.Data.size()));
  out += record.Data;
  return out;
}

// The caller must supply at least kStoreRecordHeaderSize bytes. The length comes back unchecked
// and may be negative or too large; NextHeader compares it with the file size.
void DecodeStoreRecordHeader(const char* header, TDateTime& start, TDateTime& end, int32_t& length) {
  start = GetDoubleLE(header);
  end = GetDoubleLE(header + 8);
  length = static_cast<int32_t>(GetLE32(header + 16));
}

std::string StoreTimeName(TDateTime t) { return FormatArchiveTimeStamp(t); }

// Reads only the first 15 characters, so a file name with its extension can be passed as it is.
// Callers treat the result 0 as "no time".
TDateTime StoreNameToTime(std::string_view name) {
  if (name.size() < 15) return 0;
  try {
    return ParseArchiveTimeStamp(name.substr(0, 15));
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<std::string> SplitStoredLines(std::string_view data) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    // Read as unsigned, since a length of 128 or more could otherwise turn negative.
    const size_t n = static_cast<uint8_t>(data[pos]);
    // The length byte stays part of the line, hence n + 1, and even a zero length moves pos on by
    // one. The bytes 2, a, b, 5, c give a line of min(3, 5) = 3 bytes and then a cut one of min(6,
    // 2) = 2 bytes.
    const size_t take = std::min(n + 1, data.size() - pos);
    lines.emplace_back(data.substr(pos, take));
    pos += take;
  }
  return lines;
}

// ----------------------------------------------------------- record reader

TStoreRecordReader::~TStoreRecordReader() {
  if (file_) std::fclose(file_);
}

// Only records the texts; the file stays open, and the calling method returns the failure value
// itself.
void TStoreRecordReader::Fail(const std::string& message) {
  reason_ = message;
  error_ = fmt::format("Error on reading file: {}\r\n{}", name_, message);
}

bool TStoreRecordReader::Open(const std::string& name) {
  if (file_) std::fclose(file_);
  name_ = name;
  pos_ = 0;
  dataLeft_ = 0;
  index_ = 0;
  error_.clear();
  reason_.clear();
  CheckFileCall("an archive file open");
  // A failed fopen leaves file_ null, so the handle closed above is not closed a second time by
  // the destructor or a later Open.
  file_ = std::fopen(name.c_str(), "rb");
  if (!file_) {
    Fail("archive file cannot be opened: " + ErrnoText(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fileno(file_), &st) != 0) {
    Fail("archive file cannot be read: " + ErrnoText(errno));
    return false;
  }
  // The size is fixed at this moment. Every later length check uses it, so bytes appended
  // afterwards are not seen.
  size_ = st.st_size;
  return true;
}

// Moves to the next header when the current record's data were not read to the end. For a 100-byte
// record at offset 0 with 30 bytes read, pos_ is 50 and dataLeft_ is 70, so the seek goes to 120.
// With nothing left the stream already stands at pos_ and no seek is needed.
bool TStoreRecordReader::SkipData() {
  if (dataLeft_ == 0) return true;
  pos_ += dataLeft_;
  dataLeft_ = 0;
  if (std::fseek(file_, static_cast<long>(pos_), SEEK_SET) != 0) {
    Fail(fmt::format("record {} at offset {}: seek error at offset {}", index_, recordPos_, pos_));
    return false;
  }
  return true;
}

int TStoreRecordReader::NextHeader(TDateTime& start, TDateTime& end, int32_t& length) {
  if (!file_) return -1;
  if (!SkipData()) return -1;
  if (pos_ >= size_) return 0;
  ++index_;
  // Kept because pos_ moves on while the data are read, whereas later error texts still name the
  // offset of the record's header.
  recordPos_ = pos_;
  char header[kStoreRecordHeaderSize];
  // Some bytes, but fewer than a whole header, mean a damaged file; only a position exactly at the
  // end, tested above, is a normal end.
  if (size_ - pos_ < static_cast<int64_t>(kStoreRecordHeaderSize)) {
    Fail(fmt::format("record {} at offset {}: header cut short", index_, pos_));
    return -1;
  }
  if (std::fread(header, 1, sizeof header, file_) != sizeof header) {
    Fail(fmt::format("record {} at offset {}: read error", index_, pos_));
    return -1;
  }
  DecodeStoreRecordHeader(header, start, end, length);
  // The limit is what remains after this header: in a 120-byte file a record at offset 0 may hold
  // at most 100 bytes. Zero is a valid length. Later code sizes its buffers by this checked value.
  if (length < 0 || length > size_ - pos_ - static_cast<int64_t>(kStoreRecordHeaderSize)) {
    Fail(fmt::format("record {} at offset {}: length {} runs past the end of the file", index_, pos_, length));
    return -1;
  }
  pos_ += kStoreRecordHeaderSize;
  dataLeft_ = length;
  return 1;
}

// Asking for 0 bytes, or asking when no data remain, succeeds without reading, so a loop over
// pieces has to end on DataLeft and not on the return value. A failed read restores out to its
// former length.
bool TStoreRecordReader::ReadData(std::string& out, size_t maxBytes) {
  if (!file_) return false;
  const size_t n = static_cast<size_t>(std::min<int64_t>(dataLeft_, static_cast<int64_t>(maxBytes)));
  if (n == 0) return true;
  const size_t old = out.size();
  out.resize(old + n);
  if (std::fread(out.data() + old, 1, n, file_) != n) {
    out.resize(old);
    Fail(fmt::format("record {} at offset {}: read error at offset {}", index_, recordPos_, pos_));
    return false;
  }
  pos_ += static_cast<int64_t>(n);
  dataLeft_ -= static_cast<int64_t>(n);
  return true;
}

// A record without data also returns 1, with Data empty. After -1 the times may already be
// overwritten, so the record must not be used.
int TStoreRecordReader::Next(TStoreDataRecord& record) {
  int32_t n = 0;
  const int rc = NextHeader(record.StartTime, record.EndTime, n);
  if (rc <= 0) return rc;
  record.Data.clear();
  record.Data.reserve(static_cast<size_t>(n));
  return ReadData(record.Data, static_cast<size_t>(n)) ? 1 : -1;
}

bool TStoreRecordReader::Rewind() {
  if (!file_ || std::fseek(file_, 0, SEEK_SET) != 0) return false;
  pos_ = 0;
  dataLeft_ = 0;
  index_ = 0;
  return true;
}

// Only headers are read and the data are skipped by seeking, so the content of a record is not
// examined. On damage, count holds the records before the bad one and the reader is not rewound.
bool TStoreRecordReader::Validate(int32_t& count) {
  count = 0;
  if (!file_ || !Rewind()) return false;
  TDateTime s = 0, e = 0;
  int32_t n = 0;
  for (;;) {
    const int rc = NextHeader(s, e, n);
    if (rc < 0) return false;
    if (rc == 0) break;
    ++count;
  }
  return Rewind();
}

// ------------------------------------------------------------------- loader

bool TStoreDataLoader::Report(const std::string& name, const std::string& message) {
  (void)name;
  // The reader's texts contain a line break, which is replaced to keep one failure on one log
  // line. The fixed result false lets callers log and fail in one statement.
  LogError(loggerId_, "### StoreDataLoader " + ReplaceLineBreaks(message, ' '));
  return false;
}

bool TStoreDataLoader::LoadFile(const std::string& name, std::string& data) {
  std::string error;
  if (!ReadWholeFile(name, data, error)) {
    return Report(name, fmt::format("Error on reading file: {}\r\n{}", name, error));
  }
  return true;
}

bool TStoreDataLoader::CountRecords(const std::string& name, int32_t& count) {
  TStoreRecordReader r;
  if (!r.Open(name) || !r.Validate(count)) return Report(name, r.Error());
  return true;
}

bool TStoreDataLoader::LoadRecords(const std::string& name, std::vector<TStoreDataRecord>& records,
                                   int32_t lastIndex) {
  TStoreRecordReader r;
  if (!r.Open(name)) return Report(name, r.Error());
  records.clear();
  // lastIndex is inclusive: 0 loads one record and a negative value none. A file with fewer
  // records is no error, and after damage the records read before it remain in the vector.
  for (int32_t i = 0; i <= lastIndex; ++i) {
    TStoreDataRecord rec;
    const int rc = r.Next(rec);
    if (rc == 0) break;
    if (rc < 0) return Report(name, r.Error());
    records.push_back(std::move(rec));
  }
  return true;
}

// -------------------------------------------------------------------- store

TStoreDataClass::TStoreDataClass(int32_t loggerId, std::string root, std::string programPath)
    : loggerId_(loggerId), root_(std::move(root)), programPath_(std::move(programPath)), loader_(loggerId) {
  // All paths below are made by plain appending, so root_ has to end with a separator.
  if (root_.empty() || (root_.back() != '/' && root_.back() != '\\')) root_ += '/';
  if (programPath_.empty()) programPath_ = GetExeFileName();
  LogLine(loggerId_, "### Store.RootPath=" + root_);
  // This must precede LoadStoreState, which deletes and rewrites files that could belong to
  // another program. A throw here also means the destructor never runs, so the other program's
  // lock file stays.
  const std::string message = CheckExclusive();
  if (!message.empty()) throw std::runtime_error(message);
  archiveFolder_ = root_ + "MeasuringData_Archive/";
  currentFolder_ = root_ + "MeasuringData_Current/";
  LoadStoreState();
}

TStoreDataClass::~TStoreDataClass() {
  try {
    // The state is written only by an object that made the lock, and while it still holds it. The
    // unlock has its own try block, so a failed save does not leave the lock file behind, and no
    // exception leaves the destructor.
    if (locked_) SaveStoreState();
  } catch (const std::exception& e) {
    LogException(loggerId_, "### Store.Destroy", e);
  }
  try {
    UnLockExclusive();
  } catch (const std::exception& e) {
    LogException(loggerId_, "### Store.Destroy", e);
  }
}

void TStoreDataClass::Report(const std::string& message) {
  LogError(loggerId_, "### Store" + ReplaceLineBreaks(message, ' '));
}

// Every time within an hour gives the same name: 14:37:20 is cut to 14:00:00, so the name ends in
// _140000.dat.
std::string TStoreDataClass::ArchiveFileNameOf(TDateTime t) const {
  return archiveFolder_ + StoreTimeName(HourStart(t)) + ".dat";
}

// Unlike the archive name, the time is used as given; StartCurrentFile passes the start of the
// minute.
std::string TStoreDataClass::CurrentFileNameOf(TDateTime t) const {
  return currentFolder_ + StoreTimeName(t) + ".dat";
}

bool TStoreDataClass::HasData(TDateTime t) const { return FileExists(ArchiveFileNameOf(t)); }

void TStoreDataClass::EnsureFolders() {
  for (const auto& [folder, text] : {std::pair{archiveFolder_, "### Store.Archivepath created: "},
                                     std::pair{currentFolder_, "### Store.Currentpath created: "}}) {
    if (IsDirectory(folder)) continue;
    std::string error;
    if (!MakeFolders(folder, error))
      throw std::runtime_error(fmt::format("Cannot create folder {}: {}", folder, error));
    LogLine(loggerId_, text + folder);
  }
}

void TStoreDataClass::SetEnabled(bool on) {
  if (on == enabled_) return;
  if (on) {
    // Stays off when the folders or the lock cannot be made.
    EnsureFolders();
    LockExclusive();
    suspended_ = false;
  } else {
    // Switching off only stops AddLine from taking lines. Lines already collected, the file names
    // and the lock are kept.
    suspended_ = true;
  }
  // Set last, so an exception from the folders or the lock leaves the store off.
  enabled_ = on;
}

// Returns the reason as text instead of throwing. The holder is known by its program path alone,
// so a lock bearing this path is taken for a leftover and deleted, even one made by this object.
std::string TStoreDataClass::CheckExclusive() {
  const std::string lock = LockFileName();
  if (!FileExists(lock)) return {};
  std::string owner, error;
  // A lock that cannot be read counts as held, because its owner is unknown.
  if (!ReadWholeFile(lock, owner, error)) {
    const std::string msg = fmt::format("Storage Root Directory {} lock file unreadable: {}", root_, error);
    LogError(loggerId_, msg);
    return msg;
  }
  if (owner != programPath_) {
    const std::string msg = fmt::format("Storage Root Directory {} is already used by {}", root_, owner);
    LogError(loggerId_, msg);
    return msg;
  }
  LogLine(loggerId_, "CheckExclusive: Delete own old exclusive file " + owner);
  std::remove(lock.c_str());
  return {};
}

// Overwrites whatever lock is there, so CheckExclusive has to come first. locked_ is set only
// after the write, since the destructor takes it as the right to save the state and to delete the
// lock.
void TStoreDataClass::LockExclusive() {
  const std::string lock = LockFileName();
  try {
    WriteFileAtomic(lock, {programPath_});
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Cannot create lock file {}: {}", lock, e.what()));
  }
  LogLine(loggerId_, "### Store.LockExclusive File created: " + lock);
  locked_ = true;
}

void TStoreDataClass::UnLockExclusive() {
  if (!locked_) return;
  const std::string lock = LockFileName();
  std::remove(lock.c_str());
  LogLine(loggerId_, "### Store.UnLockExclusive File deleted: " + lock);
  locked_ = false;
}

bool TStoreDataClass::SaveToFile(const std::vector<std::string>& lines, const std::string& name, TDateTime start) {
  try {
    const TDateTime end = WholeSeconds(NowDateTime());
    int64_t total = 0;
    // Added up in 64 bits, because the record's length field is a signed 32-bit number and the sum
    // must be tested before it is narrowed.
    for (const auto& l : lines) total += static_cast<int64_t>(l.size());
    if (total > INT32_MAX) throw std::runtime_error("record too large");
    std::vector<std::string_view> parts;
    parts.reserve(lines.size() + 1);
    // parts holds views only, so this string and the lines must stay unchanged until
    // WriteFileAtomic returns.
    const std::string header = EncodeStoreRecordHeader(start, end, static_cast<int32_t>(total));
    parts.emplace_back(header);
    for (const auto& l : lines) parts.emplace_back(l);
    LogLine(loggerId_, "### Store.SaveToFile: " + name);
    WriteFileAtomic(name, parts);
    return true;
  } catch (const std::exception& e) {
    Report(fmt::format(" Error on saving current file: {}\r\n{}", name, e.what()));
    return false;
  }
}

bool TStoreDataClass::SaveArchive(const std::vector<std::string>& list, const std::string& name, bool deleteFiles,
                                  bool append) {
  try {
    LogLine(loggerId_, "### Store.SaveArchive: " + name);
    std::vector<std::string> contents;
    std::vector<const std::string*> joined;
    contents.reserve(list.size() + 1);
    if (append && FileExists(name)) {
      std::string existing;
      // An existing archive that cannot be read stops the whole call, since writing the file anew
      // would lose its records. A current file that cannot be read is merely left out, and it is
      // not deleted either.
      if (!loader_.LoadFile(name, existing)) throw std::runtime_error("existing archive unreadable");
      contents.push_back(std::move(existing));
    }
    for (const auto& file : list) {
      std::string data;
      if (!loader_.LoadFile(file, data)) {
        Report(".SaveArchive: Can't read file: " + file);
        continue;
      }
      contents.push_back(std::move(data));
      joined.push_back(&file);
    }
    // The views are taken once contents is complete: growth of the vector could move short strings
    // and leave earlier views dangling.
    std::vector<std::string_view> parts(contents.begin(), contents.end());
    WriteFileAtomic(name, parts);
    // Deletion waits until the archive stands under its final name; a failed write leaves the
    // current files in place for another try.
    if (deleteFiles) {
      for (const std::string* file : joined) {
        std::remove(file->c_str());
        LogLine(loggerId_, "### SaveArchive: File deleted: " + *file);
      }
    }
    return true;
  } catch (const std::exception& e) {
    Report(fmt::format(" Error on saving archive file: {}\r\n{}", name, e.what()));
    return false;
  }
}

void TStoreDataClass::ClearDataList() {
  dataList_.clear();
  pendingBytes_ = 0;
}

// The file is named after the minute, while the record keeps the exact second: at 10:15:42 the
// name ends in _101500.dat and recordStart_ is 10:15:42.
void TStoreDataClass::StartCurrentFile(TDateTime nowSeconds) {
  currentStart_ = MinuteStart(nowSeconds);
  currentFileName_ = CurrentFileNameOf(currentStart_);
  recordStart_ = nowSeconds;
}

// Runs once, at the first line after a restart, because restoredStart_ is reset at the beginning.
// If the restored minute is still running, the file name stays and AddLine adds new lines to the
// restored ones.
void TStoreDataClass::SettleRestored(TDateTime nowSeconds) {
  const TDateTime restored = restoredStart_;
  restoredStart_ = 0;
  // The restored minute's lines go into the file of that minute.
  if (!currentFileName_.empty()) {
    currentStart_ = MinuteStart(restored);
    if (ToMs(MinuteStart(nowSeconds)) != ToMs(currentStart_)) {
      if (SaveToFile(dataList_, currentFileName_, recordStart_)) {
        ClearDataList();
        archiveList_.push_back(currentFileName_);
      }
      // The name is dropped even after a failed save; the restored lines then remain in dataList_
      // and go out with the record of the new minute.
      currentFileName_.clear();
    }
  }
  // The restored hour's archive once that hour is over.
  if (!archiveFileName_.empty()) {
    const TDateTime archiveHour = StoreNameToTime(fs::path(archiveFileName_).filename().string());
    if (ToMs(archiveHour) != ToMs(HourStart(nowSeconds))) {
      // Appending keeps records that an existing archive already has. An empty list skips the
      // write, and after a failure the files stay listed for the next archive.
      if (archiveList_.empty() || SaveArchive(archiveList_, archiveFileName_, true, true)) archiveList_.clear();
      archiveFileName_.clear();
    }
  }
}

// No timer closes a minute; the first line after its end does, and that line still belongs to the
// old record. With a file begun at 10:15:42, a line at 10:16:03 is added, the 10:15 file is
// written and the 10:16 file begins.
void TStoreDataClass::AddLine(std::string_view line) {
  if (!enabled_ || line.empty()) return;
  try {
    if (suspended_) {
      EnsureFolders();
      const std::string message = CheckExclusive();
      if (!message.empty()) throw std::runtime_error(message);
      LockExclusive();
      suspended_ = false;
    }
    const TDateTime now = WholeSeconds(NowDateTime());
    if (restoredStart_ != 0) SettleRestored(now);
    if (currentFileName_.empty()) StartCurrentFile(now);
    if (archiveFileName_.empty()) archiveFileName_ = ArchiveFileNameOf(currentStart_);
    dataList_.emplace_back(line);
    pendingBytes_ += line.size();

    const int64_t nowMs = ToMs(now);
    const int64_t startMs = ToMs(currentStart_);
    // A clock set back (the repeated hour of a daylight-saving change) also
    // closes the running minute.
    if (nowMs < startMs + kMinuteMs && nowMs >= startMs) return;
    // After a failure the list, the file name and the start stay as they are, so the next line
    // past the minute repeats the write with everything collected.
    if (!SaveToFile(dataList_, currentFileName_, recordStart_)) {
      // The lines wait for the next try, but not without bound.
      if (pendingBytes_ > maxPendingBytes_) {
        Report(fmt::format(".AddLine: {} lines ({} bytes) dropped, {} cannot be written", dataList_.size(),
                           pendingBytes_, currentFileName_));
        ClearDataList();
        StartCurrentFile(now);
      }
      return;
    }
    ClearDataList();
    archiveList_.push_back(currentFileName_);
    const int64_t previousStartMs = startMs;
    StartCurrentFile(now);
    const int64_t newStartMs = ToMs(currentStart_);
    const TDateTime archiveHour = StoreNameToTime(fs::path(archiveFileName_).filename().string());
    // An hour ends when the new minute has another hour than the archive's name: closing 10:59 at
    // 11:00:05 joins the files of hour 10. A start that is not later means the clock went back;
    // joining at once matters then, because repeated minutes get the same file names and would
    // replace files still listed. After a failed join, list and name stay for the next closed
    // minute.
    if (FloorTo(newStartMs, kHourMs) != ToMs(archiveHour) || newStartMs <= previousStartMs) {
      if (SaveArchive(archiveList_, archiveFileName_, true, true)) {
        archiveList_.clear();
        archiveFileName_ = ArchiveFileNameOf(currentStart_);
      }
    }
  } catch (const std::exception& e) {
    LogException(loggerId_, "### Store.AddLine", e);
  }
}

bool TStoreDataClass::IsStoreFilePath(const std::string& path, const std::string& folder) const {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         ValidStoreFileName(std::string_view(path).substr(folder.size()));
}

void TStoreDataClass::SaveStoreState() {
  TAppSettings st;
  // If no line has arrived since a restart, currentStart_ is still 0 and the restored time is
  // passed on.
  const TDateTime start = currentStart_ != 0 ? currentStart_ : restoredStart_;
  if (start != 0) st.SetString("CurrentStartTime", StoreTimeName(start));
  // Counted before the list is emptied below, because LoadStoreState takes a count above 0 as the
  // sign that the last listed file holds an unfinished minute.
  st.SetInteger("DataListCount", static_cast<int32_t>(dataList_.size()));
  if (!dataList_.empty() && !currentFileName_.empty() && SaveToFile(dataList_, currentFileName_, recordStart_)) {
    ClearDataList();
    archiveList_.push_back(currentFileName_);
  }
  // An archive file of the running hour that exists already holds records
  // that are not listed (a clock set back, or an earlier run): the listed
  // files are appended to it for good, and the state lists nothing, so a
  // restart neither replaces nor deletes it.
  if (!archiveFileName_.empty() && FileExists(archiveFileName_)) {
    if (archiveList_.empty() || SaveArchive(archiveList_, archiveFileName_, true, true)) {
      archiveList_.clear();
      archiveFileName_.clear();
    }
  }
  st.SetString("ArchivFileName", archiveFileName_);
  st.SetInteger("ArchivListCount", static_cast<int32_t>(archiveList_.size()));
  for (size_t i = 0; i < archiveList_.size(); ++i) st.SetString(fmt::format("CurrentFile{}", i + 1), archiveList_[i]);
  // The state above must list the files before this clears archiveList_. They are kept on disk
  // because a restart within the same hour deletes this interim archive and builds it again from
  // them.
  if (!archiveFileName_.empty() && !archiveList_.empty() && SaveArchive(archiveList_, archiveFileName_, false, false)) {
    archiveList_.clear();
  }
  if (IsDirectory(currentFolder_)) st.SaveAs(currentFolder_ + kStateFileName);
}

void TStoreDataClass::LoadStoreState() {
  if (!IsDirectory(currentFolder_)) return;
  try {
    TAppSettings st;
    st.LoadFromFile(currentFolder_ + kStateFileName);
    if (st.Count() == 0) return;
    restoredStart_ = StoreNameToTime(st.GetString("CurrentStartTime", ""));
    // A malformed number is logged and counts as 0, so the outer catch does not give up the rest
    // of the state.
    auto count = [&](const char* key) {
      try {
        return st.GetInteger(key, 0);
      } catch (const std::exception& e) {
        Report(fmt::format(".LoadStoreState: bad {}: {}", key, e.what()));
        return 0;
      }
    };
    const int32_t dataCount = count("DataListCount");
    int32_t listCount = count("ArchivListCount");
    archiveFileName_ = st.GetString("ArchivFileName", "");
    if (!archiveFileName_.empty() && !IsStoreFilePath(archiveFileName_, archiveFolder_)) {
      Report(".LoadStoreState: ignored archive file name " + archiveFileName_);
      archiveFileName_.clear();
    }
    listCount = std::clamp(listCount, 0, kMaxListedFiles);
    for (int32_t i = 1; i <= listCount; ++i) {
      const std::string key = fmt::format("CurrentFile{}", i);
      if (st.IndexOfName(key) < 0) break;
      const std::string path = st.GetString(key, "");
      // Only files of this store's current folder are ever touched.
      if (!IsStoreFilePath(path, currentFolder_)) {
        Report(".LoadStoreState: ignored current file name " + path);
        continue;
      }
      archiveList_.push_back(path);
      // Ends as the last accepted name, which is where SaveStoreState puts the unfinished minute.
      currentFileName_ = path;
    }

    const TDateTime now = NowDateTime();
    const int64_t nowMinute = FloorTo(ToMs(now), kMinuteMs);
    bool restoredLines = false;
    // True when the saved minute is still running. At 10:16:20 the limit is 10:15:00: a saved
    // start of 10:16:00 lies above it, one of 10:15:00 does not, and that file then stays listed
    // as a finished one.
    if (ToMs(restoredStart_) > nowMinute - kMinuteMs && dataCount > 0 && !currentFileName_.empty()) {
      TStoreRecordReader reader;
      TStoreDataRecord rec;
      if (reader.Open(currentFileName_) && reader.Next(rec) == 1) {
        // The old start is kept, so the rewritten record covers the lines from before the restart
        // as well.
        recordStart_ = rec.StartTime;
        for (auto& l : SplitStoredLines(rec.Data)) {
          pendingBytes_ += l.size();
          dataList_.push_back(std::move(l));
        }
        // The file stays until it is written again with these lines and the
        // new ones: a store that is never enabled must not lose them.
        archiveList_.erase(std::remove(archiveList_.begin(), archiveList_.end(), currentFileName_), archiveList_.end());
        restoredLines = true;
      } else {
        Report(".LoadStoreState: " + reader.Error());
      }
    }
    if (!restoredLines) currentFileName_.clear();

    const int64_t nowHour = FloorTo(ToMs(now), kHourMs);
    // The same test for hours: at 11:05 the limit is 10:00, so a saved time in hour 10 is over.
    // Within the same hour the interim archive has to go, because the later join appends and would
    // store its records twice.
    if (FloorTo(ToMs(restoredStart_), kHourMs) > nowHour - kHourMs) {
      // Same hour: the archive is written again from the listed files.
      if (!archiveFileName_.empty() && FileExists(archiveFileName_)) std::remove(archiveFileName_.c_str());
    } else {
      // The hour is over: its restored lines go into their file first.
      if (restoredLines && SaveToFile(dataList_, currentFileName_, recordStart_)) {
        ClearDataList();
        archiveList_.push_back(currentFileName_);
      }
      // An archive that already exists is taken to hold the records of the listed files, so these
      // are removed without being joined again.
      if (archiveFileName_.empty() || FileExists(archiveFileName_)) {
        for (const auto& f : archiveList_) std::remove(f.c_str());
      } else {
        SaveArchive(archiveList_, archiveFileName_, true, false);
      }
      archiveList_.clear();
      archiveFileName_.clear();
      currentFileName_.clear();
      restoredStart_ = dataList_.empty() ? 0 : restoredStart_;
    }
  } catch (const std::exception& e) {
    LogException(loggerId_, "### Store.LoadStoreState", e);
  }
}

}  // namespace qmx
