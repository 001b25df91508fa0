/*
 * Converts between the stored colour integers and QColor: a negative value is looked up among the
 * system colours and takes its shade from the palette, while other values are split into bytes.
 */
#include "widgets/colors.h"

namespace qmx {

namespace {

struct TSystemColour {
  int32_t Colour;
  QPalette::ColorRole Role;
};

constexpr TSystemColour kSystemColours[] = {
    {clHighlight, QPalette::Highlight},   {clHighlightText, QPalette::HighlightedText},
    {clWindow, QPalette::Base},           {clWindowText, QPalette::Text},
    {clBtnFace, QPalette::Button},        {clAppWorkspace, QPalette::Window},
    {clScrollBar, QPalette::Mid},         {clGrayText, QPalette::PlaceholderText},
};

}  // namespace

QColor ToQColor(int32_t colour, const QPalette& palette) {
  if (colour < 0) {
    for (const auto& s : kSystemColours)
      if (s.Colour == colour) return palette.color(QPalette::Active, s.Role);
    // A negative value that is not in the table gets the window colour.
    return palette.color(QPalette::Active, QPalette::Window);
  }
  // Red is in the low byte: 0xFF0000 gives red 0, green 0 and blue 255.
  const auto c = static_cast<uint32_t>(colour);
  return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                static_cast<int>((c >> 16) & 0xFF));
}

int32_t FromQColor(const QColor& colour) {
  return static_cast<int32_t>(static_cast<uint32_t>(colour.red()) |
                              (static_cast<uint32_t>(colour.green()) << 8) |
                              (static_cast<uint32_t>(colour.blue()) << 16));
}

}  // namespace qmx
