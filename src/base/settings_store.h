#pragma once
// TAppSettings: an ordered list of name=value lines with typed reads that
// append a missing key with its default, writes that change a line only when
// its text differs, and explicit, atomic saves. Every operation holds the
// store's re-entrant lock, so any thread may use it.
#include <sys/types.h>

#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/utils.h"

namespace qmx {

// A settings file that could not be created, read or written.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A settings file its owner made read-only; it is not replaced.
class EReadOnlyFile : public EFileError {
 public:
  using EFileError::EFileError;
};

// The file calls of a settings save, so that tests can make them fail.
// Each returns as the system call does (-1 with errno set on failure).
class TSettingsFileLayer {
 public:
  virtual ~TSettingsFileLayer() = default;
  virtual int MakeTemp(char* pathTemplate);  // mkstemp
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Sync(int fd);
  virtual int Rename(const char* from, const char* to);
};
// The layer in use (never null); nullptr restores the system's.
TSettingsFileLayer& SettingsFileLayer();
void SetSettingsFileLayer(TSettingsFileLayer* layer);

// Writes data as the whole file fileName: a temporary file beside it
// (fileName + "." + six characters), then a rename. A file whose owner has
// no write permission is left as it is. Of two writes of one file the one
// with the older serial never replaces the newer one (serial 0: no order).
void WriteSettingsFile(const std::string& fileName, const std::string& data, uint64_t serial = 0);  // EFileError
// The text of a settings file (made empty when missing; leftovers of
// interrupted saves removed). EFileError.
std::string ReadSettingsFile(const std::string& fileName);
// A new serial for WriteSettingsFile, higher than every one before.
uint64_t NextSaveSerial();
// Removes what interrupted saves of fileName left: regular files named
// fileName + "." + six letters and digits, mixed as mkstemp mixes them
// (not all small letters, all capitals or all digits, as a user names a
// copy). Returns how many were removed.
int32_t RemoveInterruptedSaves(const std::string& fileName);

// One worker thread that writes settings files, so that a save never makes
// the window thread wait on the disk. A snapshot not yet started is replaced
// by a newer one of the same file; snapshots of different files are written
// in the order posted.
class TSettingsWriter {
 public:
  struct TResult {
    uint64_t Serial = 0;
    std::string FileName;
    std::string Error;  // empty: written
    bool ReadOnly = false;  // the file is read-only
    double Milliseconds = 0;
  };
  TSettingsWriter() = default;
  ~TSettingsWriter();
  TSettingsWriter(const TSettingsWriter&) = delete;
  TSettingsWriter& operator=(const TSettingsWriter&) = delete;

  void Post(std::string fileName, std::string data, uint64_t serial);
  // The writes finished since the last call, oldest first.
  std::vector<TResult> TakeResults();
  // Nothing waits and nothing is being written.
  bool Idle() const;
  // Waits until Idle; false at the time-out (a write hangs).
  bool WaitIdle(int64_t timeoutMs);
  // Writes what is waiting, then ends the thread (joined). Later posts are
  // written again by a new thread.
  void Stop();

 private:
  struct TJob {
    std::string FileName, Data;
    uint64_t Serial = 0;
  };
  void Run();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<TResult> results_;
  std::deque<TJob> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class TAppSettings {
 public:
  TAppSettings();
  virtual ~TAppSettings();
  TAppSettings(const TAppSettings&) = delete;
  TAppSettings& operator=(const TAppSettings&) = delete;

  // ---- Typed reads: a missing key is appended with its default -------------
  std::string GetString(std::string_view name, std::string_view def);
  int32_t GetInteger(std::string_view name, int32_t def);      // EConvertError
  int64_t GetInt64(std::string_view name, int64_t def);        // EConvertError
  // Read as signed 64-bit; the low 32 bits are returned.
  uint32_t GetUInt32(std::string_view name, uint32_t def);     // EConvertError
  // True exactly for the value "True".
  bool GetBool(std::string_view name, bool def);
  bool ReadBool(std::string_view name, bool def) { return GetBool(name, def); }
  // First byte of the value; the default for an empty value.
  char GetChar(std::string_view name, char def);
  // NaN for an empty value; the separator is normalised first.
  double GetFloat(std::string_view name, double def);          // EConvertError

  // ---- Guarded reads: never throw ---------------------------------------------
  // A value that does not convert reads as def and keeps its stored text
  // (see ReportBadValue); one outside lo..hi reads as the nearer bound, which
  // the key's line then holds. Either is told once per key and value.
  int32_t GetIntegerInRange(std::string_view name, int32_t def, int32_t lo = INT32_MIN,
                            int32_t hi = INT32_MAX);
  int64_t GetInt64InRange(std::string_view name, int64_t def, int64_t lo = INT64_MIN,
                          int64_t hi = INT64_MAX);
  // As GetFloat (an empty value is NaN); an unreadable, infinite or
  // out-of-range value reads as def.
  double GetFloatInRange(std::string_view name, double def, double lo = -DBL_MAX,
                         double hi = DBL_MAX);
  // The count of a numbered key family, names familyPrefix + n + familySuffix
  // (n from 1, or from 0 with fromZero). A stored count that does not read or
  // lies outside lo..hi is worked out from the keys present: the highest n up
  // to hi (plus one from 0), def when there is none; told as a bad value.
  int32_t GetCountInRange(std::string_view name, int32_t def, int32_t lo, int32_t hi,
                          std::string_view familyPrefix, std::string_view familySuffix, bool fromZero = false);
  // True when some line's name begins with prefix (letter case ignored);
  // lets a reader of a counted family skip entries the file does not hold.
  bool HasKeysWithPrefix(std::string_view prefix) const;
  // Tells a value that could not be used as stored, once per name and value:
  // "TAppSettings: name=value what" in the debug log and "file: name=value
  // what" among the texts TakeBadValueTexts hands out (what names the value
  // used instead). With usedText, the key keeps its stored text as long as
  // the value written for it is usedText, so that a save destroys nothing
  // that was not understood; another value replaces it as usual.
  void ReportBadValue(std::string_view name, std::string_view value, std::string_view what,
                      std::optional<std::string> usedText = std::nullopt);
  // As usedText: the value was read as one the writer leaves out (no line);
  // RestoreKeptAbsent writes the stored text back while no line is set.
  static constexpr std::string_view kUsedAbsent = "\n";
  // Adds the line of every kept text read as kUsedAbsent that no line holds,
  // and the lines that repeated an earlier line's name when loaded; the last
  // step of filling the store for a save.
  void RestoreKeptAbsent();
  // Forgets the kept texts of names beginning with family unless they begin
  // with one of keptPrefixes (a prefix "X_" also keeps the key "X"): for
  // owners of numbered keys that are removed or written under another
  // number, whose texts would go to another owner.
  void ForgetKept(std::string_view family, const std::vector<std::string>& keptPrefixes = {});
  // The lines whose name begins with prefix (letter case ignored), as
  // written, for an owner that keeps an entry it cannot use and writes it
  // back with AppendLines.
  std::vector<std::string> LinesWithPrefix(std::string_view prefix) const;
  // Appends the lines as they are, each with from (the start of its name)
  // replaced by to.
  void AppendLines(const std::vector<std::string>& lines, std::string_view from = {}, std::string_view to = {});
  // A bad value told: "File: Told", where Told names the key (Key) and what
  // was read instead; Key is empty for a line that is no name=value or
  // repeats a name.
  struct TBadValue {
    std::string File, Key, Told;
    std::string Text() const { return File + ": " + Told; }
  };
  // The bad values told since the last call, oldest first.
  std::vector<TBadValue> TakeBadValues();
  // Their texts.
  std::vector<std::string> TakeBadValueTexts();
  // True when TakeBadValueTexts has texts. Takes no lock.
  bool HasBadValueTexts() const { return hasBadValueTexts_.load(std::memory_order_acquire); }

  // ---- Writes (through SetString) --------------------------------------------
  // CR and LF in name or value, and "=" in a name, are replaced by blanks.
  void SetString(std::string_view name, std::string_view value);
  void SetInteger(std::string_view name, int32_t value);
  void SetInt64(std::string_view name, int64_t value);
  void SetUInt32(std::string_view name, uint32_t value);
  void SetBool(std::string_view name, bool value);
  void SetFloat(std::string_view name, double value);  // NaN: empty value

  // ---- File and version ----------------------------------------------------------
  // Creates a missing file empty (owner-only permissions), then reads it.
  void LoadFromFile(const std::string& fileName);  // EFileError
  // As LoadFromFile with the file's text read already (ReadSettingsFile).
  void LoadFromText(const std::string& fileName, const std::string& content);
  // Writes "INI_Version", then (with a file name) the whole list atomically.
  void Save();                                     // EFileError
  void SaveAs(const std::string& fileName);        // EFileError
  // Writes "INI_Version" and returns the text Save would write.
  std::string SaveText();
  int32_t ReadIniVersion();
  void RequireIniVersion(int32_t version);
  // Removes every line that begins with prefix (case-sensitive).
  void DeleteKeysWithPrefix(std::string_view prefix);

  // ---- List operations ---------------------------------------------------------------
  int32_t Count() const;
  std::string Line(int32_t index) const;  // empty outside 0..Count-1
  std::vector<std::string> Lines() const;
  void Clear();
  void Add(std::string_view line);        // line breaks become blanks
  int32_t IndexOfName(std::string_view name) const;  // -1 when missing
  void Delete(int32_t index);             // ignored outside 0..Count-1

  // ---- Fields ------------------------------------------------------------------------
  bool AutoSave() const;
  std::string FileName() const;
  bool Loaded() const;
  int32_t IniVersion() const;
  TFormatSettings FormatSettings() const;
  void SetFormatSettings(const TFormatSettings& fs);

  std::recursive_mutex& Lock() const { return lock_; }

  // Changes with every change of a line or of the format settings; never the
  // same for two settings objects. A reader keeps a value it derived and
  // reads it again only when the revision differs. Takes no lock.
  uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }

 protected:
  // For a derived class that changes fields the lines do not hold.
  void Changed();

 private:
  // Index of the key's line, or -1.
  int32_t FindLine(std::string_view name) const;
  void IndexLine(size_t i) const;
  // Value of the key's line; false when the key is missing.
  bool Lookup(std::string_view name, std::string& value) const;
  // Value of the key; a missing key is appended as "name=defText" and the
  // result is empty.
  std::optional<std::string> ValueOrAdd(std::string_view name, std::string_view defText);

  mutable std::recursive_mutex lock_;
  std::atomic<uint64_t> revision_{0};
  std::vector<std::string> lines_;
  // Lower-case name -> its first line; rebuilt after lines are removed.
  mutable std::unordered_map<std::string, int32_t> index_;
  mutable bool indexValid_ = false;
  bool autoSave_ = false;
  std::string fileName_;
  bool loaded_ = false;
  int32_t iniVersion_ = 0;
  TFormatSettings formatSettings_;
  std::set<std::string> reported_;  // "name=value" of ReportBadValue
  // Lower-case name -> the stored text kept and the value it was read as.
  struct TKeptValue {
    std::string Name, Stored, Used;
  };
  std::unordered_map<std::string, TKeptValue> kept_;
  // Lines whose name an earlier line holds: ignored, written back by RestoreKeptAbsent.
  std::vector<std::string> keptRepeats_;
  std::vector<TBadValue> badValues_;
  std::atomic<bool> hasBadValueTexts_{false};
};

// Names compare without regard to ASCII letter case.
bool SameKeyName(std::string_view a, std::string_view b);

}  // namespace qmx
