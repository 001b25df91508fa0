/*
 * Checks the 24-item QHR record by turning it into text and back, recomputing its factors and
 * comparing copies, then checks the neighbouring helpers for channel values and FPGA vendor names.
 * Several tests walk a table of inputs and expected results. The separators live in the record, so
 * a test sets FormatSettings before it formats or parses. A bad number shows in two ways:
 * ParseQHRItem throws EConvertError, while ParseQHRSettings returns false and leaves a text in
 * ErrorText.
 */
#include "base/qhr_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qmx {
namespace {

TFormatSettings Comma() {
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  return fs;
}

std::string Repeat(const std::string& item, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "/" : "") + item;
  return s;
}

// SameQHRItem ignores Factor, so Factor is compared separately. With from at 24 the loop has
// nothing to check and the result is true, which the 25-item parse case relies on.
bool AllDefault(const TQHRSettings& s, size_t from = 0) {
  for (size_t i = from; i < s.Items.size(); ++i)
    if (!SameQHRItem(s.Items[i], TQHRItem{}) || s.Items[i].Factor != 1.0L) return false;
  return true;
}

TEST(QHRSettings, FreshRecordText) {
  TQHRSettings s;
  InitQHRSettings(s);
  EXPECT_EQ(QHRSettingsToText(s), Repeat("0;0;0", 24));
}

TEST(QHRSettings, ValueAndItemTexts) {
  struct Case {
    double value;
    bool comma;
    const char* text;
  };
  // Zero, negative zero included, is written as a bare "0"; other values get twelve decimals and
  // the chosen separator. 1e-13 is not zero, so it rounds to zeros but keeps its decimals.
  const Case cases[] = {
      {0.0, false, "0"},
      {-0.0, true, "0"},
      {10.5, true, "10,500000000000"},
      {10.5, false, "10.500000000000"},
      {10000000.0, false, "10000000.000000000000"},
      {-0.25, false, "-0.250000000000"},
      {1e-13, false, "0.000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QHRValueToText(c.value, c.comma ? Comma() : TFormatSettings{}), c.text) << c.value;

  TQHRItem item;
  item.NominalFrequency = 10e6;
  item.LOFrequency = 9.99e6;
  item.Enabled = true;
  EXPECT_EQ(QHRItemToText(item, TFormatSettings{}), "10000000.000000000000;9990000.000000000000;1");
}

TEST(QHRSettings, TextRoundTripWithBothSeparators) {
  for (const TFormatSettings& fs : {TFormatSettings{}, Comma()}) {
    TQHRSettings a;
    a.FormatSettings = fs;
    a.Items[0] = {10e6, 9.99e6, 1.0L, true};
    a.Items[5] = {5e6, 0.0, 1.0L, false};
    a.Items[17] = {100.125, 99.5, 1.0L, true};
    // Doubles near 1234567 lie about 2e-10 apart, so twelve decimals are enough to read back
    // exactly the same value.
    a.Items[23] = {-3.75, 1234567.000001, 1.0L, true};
    const std::string text = QHRSettingsToText(a);

    TQHRSettings b;
    b.FormatSettings = fs;
    ASSERT_TRUE(ParseQHRSettings(b, text)) << b.ErrorText;
    EXPECT_EQ(b.ErrorText, "");
    EXPECT_TRUE(SameQHRSettings(a, b)) << text;
    EXPECT_EQ(QHRSettingsToText(b), text);
  }
}

TEST(QHRSettings, ParseTable) {
  struct Case {
    std::string text;
    bool comma;
    bool ok;
    std::string error;  // "*": any text other than "Format error"
    int items;          // leading items expected as parsed (rest default)
  };
  // One bad item fails the whole parse and also discards the good ones before it: "1;2;1/3;4"
  // leaves item 0 at its defaults. Surplus items are dropped without an error, so 25 items give
  // 24. Either '.' or ',' is read as the decimal separator, whatever the settings say.
  const Case cases[] = {
      {"", false, true, "", 0},
      {"1;2;1/3;4;0/5;6; 0 ", false, true, "", 3},
      {Repeat("1;2;1", 25), false, true, "", 24},
      {"10000000;9990000", false, false, "Format error", 0},
      {"1;2;1/3;4", false, false, "Format error", 0},
      {"1;2;1/3;4;", false, false, "Format error", 0},
      {"abc;2;1", false, false, "*", 0},
      {"1;2;1/3;x;1", false, false, "*", 0},
      {"nan;1;1", false, false, "*", 0},
      {"1;inf;1", false, false, "*", 0},
      {"1.5;2,5;1", true, true, "", 1},
      {"1.5;2,5;1", false, true, "", 1},
  };
  for (const auto& c : cases) {
    TQHRSettings s;
    s.FormatSettings = c.comma ? Comma() : TFormatSettings{};
    // The leftover text shows that a successful parse clears ErrorText and a failed one replaces
    // it.
    s.ErrorText = "old";
    s.Items[20].Enabled = true;  // must be reset by the parse
    EXPECT_EQ(ParseQHRSettings(s, c.text), c.ok) << c.text;
    if (c.error == "*")
      EXPECT_TRUE(!s.ErrorText.empty() && s.ErrorText != "Format error") << s.ErrorText;
    else
      EXPECT_EQ(s.ErrorText, c.error) << c.text;
    EXPECT_TRUE(AllDefault(s, static_cast<size_t>(c.items))) << c.text;
    for (int i = 0; i < c.items; ++i) EXPECT_NE(s.Items[i].NominalFrequency, 0.0) << c.text;
  }
}

TEST(QHRSettings, ItemFieldsFromText) {
  struct Case {
    const char* text;
    bool comma;
    double nominal, lo;
    bool enabled;
  };
  // Enabled is false only if the trimmed third part is exactly "0"; "00" and "no" both enable the
  // item. Parts after the third are ignored, and an empty last part does not count as a part.
  const Case cases[] = {
      {"10.5;10,5;1", true, 10.5, 10.5, true},
      {"10.5;10,5;1", false, 10.5, 10.5, true},
      {"1;2; 0 ", false, 1, 2, false},
      {"1;2;00", false, 1, 2, true},
      {"1;2;no", false, 1, 2, true},
      {"1;2;", false, 0, 0, false},  // only two parts
      {"1;2;0;1;junk", false, 1, 2, false},
      {" 7 ; 3 ;1", false, 7, 3, true},
  };
  for (const auto& c : cases) {
    TQHRItem item;
    item.Factor = 5;
    const bool ok = ParseQHRItem(item, c.text, c.comma ? Comma() : TFormatSettings{});
    // A nominal of 0 in the table marks the row that must be refused.
    EXPECT_EQ(ok, c.nominal != 0) << c.text;
    EXPECT_EQ(item.NominalFrequency, c.nominal) << c.text;
    EXPECT_EQ(item.LOFrequency, c.lo) << c.text;
    EXPECT_EQ(item.Enabled, c.enabled) << c.text;
    EXPECT_EQ(item.Factor, 1.0L) << c.text;
  }
  TQHRItem item;
  EXPECT_THROW(ParseQHRItem(item, "x;1;1", TFormatSettings{}), EConvertError);
  // A failed conversion leaves the item at its defaults, not half filled.
  EXPECT_TRUE(SameQHRItem(item, TQHRItem{}));
}

TEST(QHRSettings, FactorsAndEnabledCount) {
  struct Case {
    double nominal, lo;
    long double factor;
  };
  // The expected factor is 1e7 / (nominal - lo): 1e7 / 10000 = 1000 in the first row and 1e7 / 0.5
  // = 2e7 in the last. It is not scaled by the item's own nominal frequency. If either frequency
  // is zero, or both are equal, the factor is 1.
  const Case cases[] = {
      {10e6, 9.99e6, 1000.0L},
      {10e6, 10.01e6, -1000.0L},
      {0, 9.99e6, 1.0L},
      {10e6, 0, 1.0L},
      {10e6, 10e6, 1.0L},  // no division by zero
      {100, 99.5, 2e7L},
  };
  TQHRSettings s;
  for (size_t i = 0; i < std::size(cases); ++i) {
    s.Items[i].NominalFrequency = cases[i].nominal;
    s.Items[i].LOFrequency = cases[i].lo;
    // Items 0, 2 and 4 are enabled here and item 23 below, which makes the count of 4. Items 2, 4
    // and 23 count although their frequencies only give the fallback factor.
    s.Items[i].Enabled = i % 2 == 0;
    s.Items[i].Factor = 42;
  }
  s.Items[23].Enabled = true;
  UpdateQHRFactors(s);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NEAR(static_cast<double>(s.Items[i].Factor), static_cast<double>(cases[i].factor), 1e-6)
        << i;
  EXPECT_EQ(s.Items[23].Factor, 1.0L);
  EXPECT_EQ(s.EnabledCount, 4);
}

TEST(QHRSettings, Comparison) {
  TQHRSettings a, b;
  a.Items[3] = {10e6, 9e6, 10.0L, true};
  // Factor differs on purpose: it is derived from the frequencies and takes no part in the
  // comparison, nor do the error text, the count and the separators set below.
  b.Items[3] = {10e6, 9e6, 99.0L, true};
  b.ErrorText = "Format error";
  b.EnabledCount = 7;
  b.FormatSettings = Comma();
  EXPECT_TRUE(SameQHRItem(a.Items[3], b.Items[3]));
  EXPECT_TRUE(SameQHRSettings(a, b));

  // The lambdas capture nothing, so they convert to plain function pointers. Adding 1e-6 to 10e6
  // still changes the double, so the comparison must notice a difference that small.
  const std::pair<const char*, void (*)(TQHRItem&)> changes[] = {
      {"nominal", [](TQHRItem& i) { i.NominalFrequency += 1e-6; }},
      {"lo", [](TQHRItem& i) { i.LOFrequency += 1; }},
      {"enabled", [](TQHRItem& i) { i.Enabled = !i.Enabled; }},
  };
  for (const auto& [what, change] : changes) {
    for (size_t idx : {size_t{0}, size_t{3}, size_t{23}}) {
      TQHRSettings c = b;
      change(c.Items[idx]);
      EXPECT_FALSE(SameQHRSettings(a, c)) << what << " " << idx;
    }
  }
}

TEST(QHRSettings, ChannelAccess) {
  TQHRSettings s;
  s.Items[0].NominalFrequency = 1;
  s.Items[23].NominalFrequency = 24;
  EXPECT_EQ(s.Channel(1).NominalFrequency, 1);
  EXPECT_EQ(s.Channel(24).NominalFrequency, 24);
  // Channel numbers start at 1, so 0 is out of range just like 25 and -1. Such a number yields a
  // default item, not an error.
  for (int32_t bad : {0, 25, -1}) EXPECT_TRUE(SameQHRItem(s.Channel(bad), TQHRItem{})) << bad;
}

TEST(ChannelValues, ClearAndText) {
  TChannelValues v;
  v.fill(9.0);
  ClearChannelValues(v);
  std::string zeros;
  for (int i = 0; i < 24; ++i) zeros += "0 ";
  EXPECT_EQ(ChannelValuesToText(v), zeros);
  v[0] = 1.5;
  v[1] = -2;
  v[23] = 1e20;
  const std::string text = ChannelValuesToText(v);
  EXPECT_EQ(text.substr(0, 9), "1.5 -2 0 ");
  EXPECT_EQ(text.back(), ' ');
  // One space follows each of the 24 values, the last included, so the count also shows that 1e20
  // is written without spaces inside it.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 24);
}

TEST(FpgaVendor, Names) {
  // Codes above 2 give an empty name, whereas 0 has the name "unknown".
  const std::pair<int, const char*> cases[] = {
      {0, "unknown"}, {1, "Altera"}, {2, "MicroSemi"}, {3, ""}, {255, ""}};
  for (auto [code, name] : cases) EXPECT_EQ(FpgaVendorName(static_cast<uint8_t>(code)), name);
}

}  // namespace
}  // namespace qmx
