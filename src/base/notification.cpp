/*
 * Converts notification rules to and from their stored text and describes them from the message
 * catalogue. A rule is stored as one line of fields joined by ", ", with its codes and text lines
 * under keys derived from the same name. RuleText writes the fields in the order in which
 * CreateFromSettings reads them, so the two must change together. Descriptions and code lookups
 * use the catalogue groups, so the catalogue has to be built before rules are loaded.
 */
#include "base/notification.h"

#include <fmt/format.h>

#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {

std::string NotificationKindText(int32_t kind) {
  switch (kind) {
    case nkOnce: return "Once";
    case nkAlways: return "Always";
    case nkBig: return "Big";
    default: return {};
  }
}

std::string NotifyClassText(int32_t notifyClass) {
  switch (notifyClass) {
    case ncErrorWarning: return "ErrorWarning";
    case ncInfo: return "Info";
    case ncHW: return "HW";
    case ncSW: return "SW";
    default: return {};
  }
}

// Runs of separators shrink to one comma because flush ignores an empty word: "a; b,,c" becomes
// "a,b,c". The result never holds ", ", which would split the field when the rule line is read
// back.
std::string NormalizeRecipients(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(',');
    out += word;
    word.clear();
  };
  for (const char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
      flush();
    else
      word.push_back(c);
  }
  flush();
  return out;
}

std::string NormalizeSubject(std::string_view text) {
  std::string s(text);
  // Line breaks become blanks first, because a comma followed by a line break then also forms the
  // ", " that the next loop removes.
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  // The search resumes at the same comma after each erase, so several blanks go too: "a,  b"
  // becomes "a, b" and then "a,b".
  for (size_t p = s.find(", "); p != std::string::npos; p = s.find(", ", p)) s.erase(p + 1, 1);
  return s;
}

// The class value is the index into MessArrays. Any other value gives a static empty group, so
// callers can loop over the result without a check and the reference stays valid.
const TMessArray& NotifyClassGroup(int32_t notifyClass) {
  static const TMessArray kEmpty;
  if (notifyClass < 0 || notifyClass >= kNotifyClassCount) return kEmpty;
  return MessArrays[static_cast<size_t>(notifyClass)];
}

bool CodeInCatalogue(int32_t code, int32_t notifyClass, bool anyGroup) {
  for (int32_t c = 0; c < kNotifyClassCount; ++c) {
    if (!anyGroup && c != notifyClass) continue;
    for (const TMessageRecord& r : NotifyClassGroup(c))
      if (r.Code == code) return true;
  }
  return false;
}

std::shared_ptr<TNotification> TNotification::CreateCopy(const TNotification& other) {
  auto n = std::make_shared<TNotification>();
  n->Enabled = other.Enabled.load();
  n->Kind = other.Kind;
  n->Source = other.Source;
  n->MsgType = other.MsgType;
  n->NotifyClass = other.NotifyClass;
  n->Lines = other.Lines;
  n->Recipients = other.Recipients;
  n->Subject = other.Subject;
  n->Description = other.Description;
  n->Codes = other.Codes;
  n->StoredKey = other.StoredKey;
  return n;
}

std::shared_ptr<TNotification> TNotification::CreateFromSettings(TAppSettings& settings,
                                                                 const std::string& keyName) {
  auto n = std::make_shared<TNotification>();
  const int32_t version = settings.ReadIniVersion();
  n->StoredKey = keyName;
  const std::string ruleText = settings.GetString(keyName, "");
  const std::vector<std::string> parts = SplitString(ruleText, ", ");
  // Settings up to version 1 have no notify class at the end of the line, hence one part fewer.
  const size_t minParts = version > 1 ? 7 : 6;
  bool ruleRead = true;
  if (parts.size() < minParts) {
    n->Enabled = true;
    n->Kind = nkOnce;
    n->Source = kAllSources;
    // An empty text just means the defaults. Only a line that has content but too few parts is
    // reported below.
    ruleRead = ruleText.empty();
  } else {
    n->Enabled = parts[0] == "True";
    // A part that is no number ends the reading of the line.
    int32_t v = 0;
    // Notes just the first value out of range. It does not stop the reading, and the value is
    // still stored.
    const auto outside = [&](const char* what, int32_t value, int32_t lo, int32_t hi) {
      if ((value < lo || value > hi) && n->OutOfRange.empty())
        n->OutOfRange = fmt::format("names {} {}, not {}..{}", what, value, lo, hi);
    };
    // Reads the parts in order and stops at the first bad number. Fields before it keep what was
    // read, those after it keep their defaults, and the report below shows the resulting rule.
    ruleRead = [&] {
      if (!TryStrToInt(parts[1], v)) return false;
      outside("the kind", v, nkOnce, nkBig);
      n->Kind = static_cast<uint8_t>(v);
      if (!TryStrToInt(parts[2], v)) return false;
      if (v != kAllSources && v != kNoSession) outside("the source", v, 0, 25);
      n->Source = v;
      if (!TryStrToInt(parts[3], v)) return false;
      outside("the message type", v, mkError, mkInfo);
      n->MsgType = static_cast<uint8_t>(v);
      n->Recipients = parts[4];
      // A popup's text is written as it is: its ", " make more parts, and
      // the notify class is the last one.
      const size_t last = version <= 1 ? parts.size() : parts.size() - 1;
      n->Subject = parts[5];
      for (size_t i = 6; i < last; ++i) n->Subject += ", " + parts[i];
      if (version <= 1) return true;
      if (!TryStrToInt(parts[last], v)) return false;
      outside("the notify class", v, 0, 3);
      n->NotifyClass = static_cast<uint8_t>(v);
      return true;
    }();
  }
  if (!ruleRead) {
    const std::string used = n->RuleText();
    settings.ReportBadValue(keyName, ruleText, "is not a rule of numbers where they belong, read as " + used, used);
  }
  const std::string codesText = settings.GetString(keyName + "_Codes", "");
  bool codesRead = true;
  for (const std::string& p : SplitString(codesText, ", ")) {
    int32_t c = 0;
    if (!TryStrToInt(p, c)) {
      codesRead = false;  // left out: no code answers it
      continue;
    }
    // Settings before version 2 used other numbers for two special codes: -3 is now -1 and -5 is
    // now -2. Other codes are taken as they are.
    if (version < 2) {
      if (c == -3) c = -1;
      else if (c == -5) c = -2;
    }
    n->Codes.push_back(c);
  }
  if (!codesRead) {
    const std::string used = fmt::format("{}", fmt::join(n->Codes, ", "));
    settings.ReportBadValue(keyName + "_Codes", codesText, "has a code that is not a number, read as " + used, used);
  }
  const int32_t lines = settings.GetCountInRange(keyName + "_LinesCount", 0, 0, kMaxNotificationLines, keyName + "_Line", "");
  // Missing and empty lines are skipped, so Lines can be shorter than the stored count. With a
  // count of 3 and no second line, two lines remain, and SaveSettings numbers them 1 and 2.
  for (int32_t j = 1; j <= lines; ++j) {
    const std::string key = fmt::format("{}_Line{}", keyName, j);
    if (settings.IndexOfName(key) < 0) continue;  // not stored: nothing to add
    std::string line = settings.GetString(key, "");
    if (!line.empty()) n->Lines.push_back(std::move(line));
  }
  // Comes last because it needs the notify class and the codes read above.
  n->MakeDescription();
  return n;
}

// Popup texts keep their ", " because reading joins the subject again. Other kinds are normalized
// so that neither field adds parts. The notify class is always written last; read as version 1, it
// would end up in the subject.
std::string TNotification::RuleText() const {
  const bool popup = IsPopup();
  return fmt::format("{}, {}, {}, {}, {}, {}, {}", BoolText(Enabled.load()), Kind, Source, MsgType,
                     popup ? Recipients : NormalizeRecipients(Recipients), popup ? Subject : NormalizeSubject(Subject),
                     NotifyClass);
}

void TNotification::SaveSettings(TAppSettings& settings, const std::string& keyName) const {
  settings.SetString(keyName, RuleText());
  settings.SetString(keyName + "_Codes", fmt::format("{}", fmt::join(Codes, ", ")));
  settings.SetInteger(keyName + "_LinesCount", static_cast<int32_t>(Lines.size()));
  for (size_t j = 0; j < Lines.size(); ++j)
    settings.SetString(fmt::format("{}_Line{}", keyName, j + 1), Lines[j]);
}

// Keeps a description that is already set. The text belongs to the first code, and "..." tells
// that more codes follow. If several records of the group share the code, the last one gives the
// text.
void TNotification::MakeDescription() {
  if (!Description.empty() || Codes.empty()) return;
  for (const TMessageRecord& r : NotifyClassGroup(NotifyClass))
    if (r.Code == Codes[0]) Description = r.Text;
  if (Codes.size() > 1) Description += "...";
}

// Writes kind and class as words, so CreateFromSettings cannot read this text back; RuleText gives
// the stored form.
std::string TNotification::ToString() const {
  std::string s = fmt::format("{}, {}, {}, {}, {}, {}", BoolText(Enabled.load()), GetKindText(),
                              Source, NotifyClassText(NotifyClass), Recipients, Subject);
  for (const int32_t c : Codes) s += fmt::format(", {}", c);
  for (const std::string& l : Lines) s += ", " + l;
  return s;
}

}  // namespace qmx
