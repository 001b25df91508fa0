/*
 * Keeps a logger's latest lines in a ring of reused slots, either as finished text or as a format
 * with its values. Storing a record copies only the values; the formatting waits until Text is
 * asked for the line. The store functions take no lock themselves, so the caller must hold the
 * logger's Lock.
 */
#include <fmt/args.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/logger_internal.h"

namespace qmx::logger_detail {

void THistoryEntry::AssignRecord(std::string_view format, std::initializer_list<TLogRecordArg> args) {
  // Offset and Size are single bytes, and Offset can equal the full text size once Inline is used
  // up.
  static_assert(kLogRecordTextSize < 256);
  Format = format;
  ArgCount = 0;
  size_t used = 0;
  for (const TLogRecordArg& a : args) {
    if (ArgCount == kLogRecordArgs) break;
    TArg& to = Args[ArgCount++];
    to.Kind = a.Kind;
    to.U = a.U;
    if (a.Kind == TLogRecordArg::Text) {
      // Texts share one space and are cut to what is left: with 10 bytes free, a 25-byte text
      // keeps its first 10 and later ones become empty.
      const size_t n = std::min(a.S.size(), kLogRecordTextSize - used);
      std::copy_n(a.S.data(), n, Inline + used);
      to.Offset = static_cast<uint8_t>(used);
      to.Size = static_cast<uint8_t>(n);
      used += n;
    }
  }
}

std::string_view THistoryEntry::Text(std::string& out) const {
  if (Format.empty()) return Text();
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (uint8_t i = 0; i < ArgCount; ++i) {
    const TArg& a = Args[i];
    switch (a.Kind) {
      case TLogRecordArg::Signed: store.push_back(a.I); break;
      case TLogRecordArg::Unsigned: store.push_back(a.U); break;
      case TLogRecordArg::Real: store.push_back(a.D); break;
      case TLogRecordArg::Flag: store.push_back(a.B); break;
      case TLogRecordArg::Char: store.push_back(a.C); break;
      case TLogRecordArg::Text: store.push_back(std::string_view(Inline + a.Offset, a.Size)); break;
    }
  }
  // A format that does not fit its values throws; the line then shows the raw format and the
  // reason instead of losing the exception log.
  try {
    out = fmt::vformat(Format, store);
  } catch (const std::exception& e) {
    out = fmt::format("{} ({})", Format, e.what());
  }
  return out;
}

void StoreHistory(TLogger& l, const TStamp& stamp, uint64_t threadId, TPieces pieces) {
  if (l.History.empty()) l.History.resize(kLogHistorySize);
  THistoryEntry& e = l.History[static_cast<size_t>(l.HistoryPos)];
  NextColumns(l.HistoryTime, l.HistoryThreadId, stamp, threadId, e.Columns);
  e.Assign(pieces);
  // After the last slot the position returns to 0, and from then on each store overwrites the
  // oldest line.
  if (++l.HistoryPos >= kLogHistorySize) {
    l.HistoryPos = 0;
    l.HistoryFull = true;
  }
}

// A record kept in the ring as its format and values.
void StoreRecord(TLogger& l, const TStamp& stamp, uint64_t threadId, std::string_view format,
                 std::initializer_list<TLogRecordArg> args) {
  if (l.History.empty()) l.History.resize(kLogHistorySize);
  THistoryEntry& e = l.History[static_cast<size_t>(l.HistoryPos)];
  NextColumns(l.HistoryTime, l.HistoryThreadId, stamp, threadId, e.Columns);
  e.AssignRecord(format, args);
  if (++l.HistoryPos >= kLogHistorySize) {
    l.HistoryPos = 0;
    l.HistoryFull = true;
  }
}

}  // namespace qmx::logger_detail
