/*
 * Pins down the message vocabulary: how an item formats itself against the item before it, which
 * fields make two items the same message, what the notification catalogue holds, and what the
 * message boxes answer. The item tests build values with two small helpers and compare them with
 * literal results. The catalogue and the installed boxes are state shared by the whole process, so
 * the tests that use them set them up first and put them back at the end.
 */
#include "base/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qmx {
namespace {

TDateTime At(int day, int h, int m, int s) { return EncodeDateTime({2026, 3, day, h, m, s, 0}); }

// Code, Value and Colour keep their defaults; a test that needs them sets them on the returned
// item. The count defaults to 1, which FormatText does not print, while 3 appears as "(3)".
TMessageItem Item(int32_t session, TMessageKind kind, std::string text, TDateTime t,
                  int32_t count = 1, bool viaThread = false) {
  TMessageItem it;
  it.Session = session;
  it.Kind = kind;
  it.Text = std::move(text);
  it.Time = t;
  it.Count = count;
  it.ViaThread = viaThread;
  return it;
}

TEST(MessageItem, NewItemIsAllZero) {
  const TMessageItem it;
  EXPECT_EQ(it.Session, 0);
  EXPECT_EQ(it.Colour, 0);
  // A blank item already reads as an error, so code that builds one has to set the kind itself.
  EXPECT_EQ(it.Kind, mkError);
  EXPECT_EQ(it.Count, 0);
  EXPECT_EQ(it.Time, 0.0);
  // An item starts with no popup entry attached: an empty weak reference counts as expired.
  EXPECT_TRUE(it.PopupEntry.expired());
  EXPECT_FALSE(it.ViaThread);
}

// Each column is compared with the previous item by itself: date (10 characters), time, kind,
// session letter. One that repeats is replaced by blanks of the same width, so the texts stay
// aligned. The message text and its count are printed even when they repeat.
TEST(MessageItem, FormatTextBlanksWhatRepeats) {
  const TMessageItem first = Item(2, mkError, "Data Loss", At(29, 14, 5, 7), 3);
  const TMessageItem second = Item(2, mkError, "Data Loss", At(29, 14, 5, 8));
  const TMessageItem sameSecond = Item(2, mkInfo, "x", At(29, 14, 5, 8));
  const TMessageItem otherSession = Item(0, mkInfo, "y", At(30, 14, 5, 8));
  const TMessageItem sampler = Item(-2, mkWarning, "Logfile closed", At(29, 14, 5, 7), 1, true);
  const std::string blankDate(10, ' ');

  struct Case {
    const TMessageItem* item;
    const TMessageItem* previous;
    std::string line;
  };
  // The fifth case shows that columns are independent: the day changes from 29 to 30 but the time
  // is still 14:05:08, so the date is printed and the time stays blank. In the sampler cases
  // session -2 has no letter, and "via thread" takes its own place before the blank letter column.
  const Case cases[] = {
      {&first, nullptr, "2026-03-29 14:05:07 ERR   C Data Loss (3)"},
      {&first, &first, blankDate + "          " + "      " + "  Data Loss (3)"},
      {&second, &first, blankDate + " 14:05:08         Data Loss"},
      {&sameSecond, &second, blankDate + "          INFO    x"},
      {&otherSession, &sameSecond, "2026-03-30" + std::string(16, ' ') + "A y"},
      {&sampler, nullptr, "2026-03-29 14:05:07 WARN  via thread   Logfile closed"},
      {&sampler, &first, blankDate + " " + "        " + " WARN  via thread   Logfile closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.item->FormatText(c.previous), c.line) << c.line;
}

TEST(MessageItem, SameMessageComparesIdentityFieldsOnly) {
  TMessageItem base = Item(1, mkWarning, "W - Clock Supervisor Warning", At(1, 0, 0, 0));
  base.Code = 41;
  base.Value = 7;
  base.Colour = 0x0000FF;

  struct Case {
    const char* what;
    void (*change)(TMessageItem&);
    bool same;
  };
  // Each case changes one field of a fresh copy, so a failure names the field responsible. Text is
  // compared exactly, including case and trailing blanks. Time, count, colour and the thread mark
  // may differ between repeats of one message.
  const Case cases[] = {
      {"value", [](TMessageItem& m) { m.Value = 8; }, false},
      {"code", [](TMessageItem& m) { m.Code = 42; }, false},
      {"session", [](TMessageItem& m) { m.Session = 2; }, false},
      {"kind", [](TMessageItem& m) { m.Kind = mkError; }, false},
      {"text blank", [](TMessageItem& m) { m.Text += " "; }, false},
      {"text case", [](TMessageItem& m) { m.Text[0] = 'w'; }, false},
      {"time", [](TMessageItem& m) { m.Time += 1.0; }, true},
      {"count", [](TMessageItem& m) { m.Count = 5; }, true},
      {"colour", [](TMessageItem& m) { m.Colour = 0xFFFFFF; }, true},
      {"via thread", [](TMessageItem& m) { m.ViaThread = true; }, true},
  };
  for (const auto& c : cases) {
    TMessageItem other = base;
    c.change(other);
    EXPECT_EQ(base.IsSameMessage(other), c.same) << c.what;
    // The comparison has to give the same answer from either side.
    EXPECT_EQ(other.IsSameMessage(base), c.same) << c.what;
  }
}

// The groups are global, so each test gets a newly built catalogue and leaves none behind.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { BuildNotificationCatalogue(); }
  void TearDown() override { FreeNotificationCatalogue(); }
};

TEST_F(Catalogue, GroupsSizesAndHeads) {
  // The High values are last indexes, not sizes: 12 means 13 records, since index 0 holds the
  // group's head.
  EXPECT_EQ(MessErrorWarningHigh, 12);
  EXPECT_EQ(MessInfoHigh, 15);
  EXPECT_EQ(MessHWHigh, 9);
  EXPECT_EQ(MessSWHigh, 11);
  const TMessArray* groups[] = {&MessErrorWarning, &MessInfo, &MessHW, &MessSW};
  const int32_t highs[] = {12, 15, 9, 11};
  const char* heads[] = {"E - All Errors, Warnings", "I - All Infos",
                         "E - All Internal Hardware Errors", "E - All Internal Software Errors"};
  const TMessageKind headKinds[] = {mkError, mkInfo, mkInfo, mkInfo};
  for (int g = 0; g < kNotifyClassCount; ++g) {
    const TMessArray& group = *groups[g];
    // Stops the test on a wrong size, because the lines below index into the group.
    ASSERT_EQ(static_cast<int32_t>(group.size()), highs[g] + 1) << g;
    // Heads carry negative codes by group: -1, -2, -3, -4.
    EXPECT_EQ(group[0].Code, -1 - g);
    EXPECT_EQ(group[0].Text, heads[g]);
    EXPECT_EQ(group[0].Kind, headKinds[g]);
    ASSERT_EQ(MessArrays[g].size(), group.size());
    for (size_t i = 0; i < group.size(); ++i) {
      EXPECT_EQ(MessArrays[g][i].Code, group[i].Code);
      EXPECT_EQ(MessArrays[g][i].Text, group[i].Text);
      // Texts begin with their kind's letter, except the heads of HW and SW.
      if (i > 0) {
        // Uses the kind as an index into the letters, so it relies on error, warning and info
        // being 0, 1 and 2 in that order.
        EXPECT_EQ(group[i].Text[0], "EWI"[group[i].Kind]) << group[i].Text;
      }
    }
  }
}

TEST_F(Catalogue, EntriesTheRestOfTheSystemPostsOrTests) {
  struct Case {
    TNotifyClass group;
    int index;
    TMessageKind kind;
    int32_t code;
    const char* text;
  };
  // Positions count the head as 0. Code 92 is an error in one group and an info in another, so a
  // code alone does not identify a record.
  const Case cases[] = {
      {ncErrorWarning, 1, mkError, 92, "E - Logfile closed"},
      {ncErrorWarning, 3, mkError, 32761, "E - 10MHz Reference Invalid"},
      {ncErrorWarning, 5, mkError, 524067, "E - Scrambler in use"},
      {ncErrorWarning, 10, mkWarning, 42, "W - Sensor Supervisor Warning"},
      {ncErrorWarning, 12, mkWarning, 32546, "W - Measurement or Timestamp Count Failure"},
      {ncInfo, 9, mkInfo, 92, "I - Logfile closed"},
      {ncInfo, 13, mkInfo, 28673, "I - Device Version "},
      {ncInfo, 14, mkInfo, 32593, "I - Device Measurement interval (re-)synchronized"},
      {ncInfo, 15, mkInfo, 32760, "I - 10MHz Reference Clock Ok"},
      {ncHW, 1, mkError, 32767, "E - PLL unlocked"},
      {ncHW, 8, mkError, 524050, "E - QMB: T2 d4>=2"},
      {ncHW, 9, mkError, 32656, "E - Sync Error with HMV data"},
      {ncSW, 3, mkError, 51, "E - Internal Exception Error"},
      {ncSW, 5, mkError, 524066, "E - Raw Data Reception Error"},
      {ncSW, 11, mkError, 81, "E - Local TCP Server Start/Stop Error"},
  };
  for (const auto& c : cases) {
    const TMessageRecord& r = MessArrays[c.group][c.index];
    EXPECT_EQ(r.Kind, c.kind) << c.text;
    EXPECT_EQ(r.Code, c.code) << c.text;
    EXPECT_EQ(r.Text, c.text);
  }
}

TEST_F(Catalogue, CodeTests) {
  struct Case {
    int32_t code;
    bool errorWarning, hw, sw;
  };
  // Heads count as members of their group, as -1, -3 and -4 show. Info codes such as -2 and 32760
  // match none of the three tests.
  const Case cases[] = {
      {-1, true, false, false},     {92, true, false, false},   {41, true, false, false},
      {-3, false, true, false},     {524065, false, true, false}, {32656, false, true, false},
      {-4, false, false, true},     {51, false, false, true},   {81, false, false, true},
      {13, false, false, false},    {-2, false, false, false},  {0, false, false, false},
      {32760, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsErrorWarningCode(c.code), c.errorWarning) << c.code;
    EXPECT_EQ(IsHWErrorCode(c.code), c.hw) << c.code;
    EXPECT_EQ(IsSWErrorCode(c.code), c.sw) << c.code;
  }
  // The code tests read the built groups, so once these are freed even a head's code is unknown.
  FreeNotificationCatalogue();
  EXPECT_FALSE(IsErrorWarningCode(-1));
  EXPECT_TRUE(MessArrays[ncInfo].empty());
  BuildNotificationCatalogue();  // twice in a row gives the same groups
  BuildNotificationCatalogue();
  // Building replaces the records rather than appending: 15 plus the head, not 32.
  EXPECT_EQ(MessInfo.size(), 16u);
}

TEST(MessageRecord, Fill) {
  TMessageRecord r;
  FillMessageRecord(r, mkWarning, 45, "W - QMB time resetted");
  EXPECT_EQ(r.Kind, mkWarning);
  EXPECT_EQ(r.Code, 45);
  EXPECT_EQ(r.Text, "W - QMB time resetted");
}

TEST(Vocabulary, LettersTagsAndConnectionNames) {
  EXPECT_EQ(SessionLetter(0), 'A');
  EXPECT_EQ(SessionLetter(1), 'B');
  EXPECT_EQ(SessionLetter(25), 'Z');
  // The index is the second lowest byte of the tag: 0x0305 gives 3, and 0x1FF05 gives 0xFF because
  // the higher bits are dropped. A tag of -1 also gives 0xFF, not a negative index.
  const std::pair<int32_t, int32_t> tags[] = {{0x0305, 3}, {0x00FF, 0}, {0x1FF05, 0xFF}, {-1, 0xFF}};
  for (auto [tag, index] : tags) EXPECT_EQ(TagSessionIndex(tag), index) << tag;

  const char* names[] = {"ctUSB",  "ctSerial",  "ctNetwork",   "ctTCPServer", "ctFile",
                         "ctCAN", "ctArchive", "ctBlueTooth", "ctDemoNone"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ConnectionTypeName(i), names[i]);
  EXPECT_EQ(ConnectionTypeName(ctDemoNone), "ctDemoNone");
  // Values just outside the nine names give an empty text.
  EXPECT_EQ(ConnectionTypeName(9), "");
  EXPECT_EQ(ConnectionTypeName(-1), "");
}

TEST(Vocabulary, LinearDataUsed) {
  TLinearData d;
  EXPECT_FALSE(IsLinearDataUsed(d));
  d.Factors[23] = -0.5;
  EXPECT_TRUE(IsLinearDataUsed(d));
  // Negative zero equals zero, so it counts as unused; a comparison of the raw bytes would get
  // this wrong. NaN differs from zero and counts as used.
  d.Factors[23] = -0.0;
  EXPECT_FALSE(IsLinearDataUsed(d));
  d.Factors[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(IsLinearDataUsed(d));
  EXPECT_EQ(GetFontColor(0x0000FF), 0xFFFFFF);
}

// Records each call in order and returns whatever answer the test has set, regardless of the kind
// of box.
class FakeBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind kind, const std::string& text, const std::string& caption) override {
    shown.push_back({kind, text + "|" + caption});
    return answer;
  }
  std::vector<std::pair<TMessageBoxKind, std::string>> shown;
  int32_t answer = idYes;
};

TEST(MessageBoxes, DefaultAnswersAndInstalledBoxes) {
  SetMessageBoxes(nullptr);
  EXPECT_EQ(InfoBox("i", "c"), idOK);
  EXPECT_EQ(ErrorBox("e\nline", "c"), idOK);
  // With no boxes installed a question is answered with no, so nothing is confirmed without a
  // user.
  EXPECT_EQ(QuestionBox("Delete?", "c"), idNo);

  // The test keeps its own reference, so the record can still be read after the boxes are
  // uninstalled.
  auto boxes = std::make_shared<FakeBoxes>();
  SetMessageBoxes(boxes);
  EXPECT_EQ(QuestionBox("Delete?", "Logs"), idYes);
  boxes->answer = idOK;
  EXPECT_EQ(InfoBox("saved", "Settings"), idOK);
  EXPECT_EQ(ErrorBox("bad port", "Server"), idOK);
  SetMessageBoxes(nullptr);
  // This question must not show up in the record below, which proves that the fake is no longer
  // called.
  EXPECT_EQ(QuestionBox("again?", "c"), idNo);

  const std::vector<std::pair<TMessageBoxKind, std::string>> expected = {
      {mbQuestion, "Delete?|Logs"}, {mbInfo, "saved|Settings"}, {mbError, "bad port|Server"}};
  EXPECT_EQ(boxes->shown, expected);
}

}  // namespace
}  // namespace qmx
