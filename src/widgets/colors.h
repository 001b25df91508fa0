#pragma once
// Colours are kept as $00BBGGRR integers in models and settings and turned
// into QColor only for painting.
#include <QColor>
#include <QPalette>
#include <cstdint>

#include "sessions/channel_data.h"

namespace qmx {

// A few named colours of the stored form.
inline constexpr int32_t clBlack = 0x000000;
inline constexpr int32_t clWhite = 0xFFFFFF;
inline constexpr int32_t clRed = 0x0000FF;
inline constexpr int32_t clBlue = 0xFF0000;
inline constexpr int32_t clAqua = 0xFFFF00;
inline constexpr int32_t clLime = 0x00FF00;
// System colours are negative; they map to palette roles.
inline constexpr int32_t clHighlight = static_cast<int32_t>(0x8000000D);
inline constexpr int32_t clHighlightText = static_cast<int32_t>(0x8000000E);
inline constexpr int32_t clWindow = static_cast<int32_t>(0x80000005);
inline constexpr int32_t clWindowText = static_cast<int32_t>(0x80000008);
// clBtnFace comes with the channel records.
inline constexpr int32_t clAppWorkspace = static_cast<int32_t>(0x8000000C);

// $00BBGGRR to QColor; system colours resolve against the palette.
QColor ToQColor(int32_t colour, const QPalette& palette = QPalette());
// QColor to $00BBGGRR.
int32_t FromQColor(const QColor& colour);

}  // namespace qmx
