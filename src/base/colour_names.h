// The colours a source can be given by name in the connection dialog, and a
// colour's text as the user sets it: that name, else #RRGGBB.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace qmx {

struct TNamedColour {
  const char* Name;
  int32_t Colour;  // $00BBGGRR
};

inline constexpr TNamedColour kNamedColours[] = {
    {"Black", 0x000000},  {"Maroon", 0x000080},  {"Green", 0x008000}, {"Olive", 0x008080},
    {"Navy", 0x800000},   {"Purple", 0x800080},  {"Teal", 0x808000},  {"Gray", 0x808080},
    {"Silver", 0xC0C0C0}, {"Red", 0x0000FF},     {"Lime", 0x00FF00},  {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},   {"Fuchsia", 0xFF00FF}, {"Aqua", 0xFFFF00},  {"White", 0xFFFFFF},
};

inline std::string ColourText(int32_t colour) {
  for (const TNamedColour& c : kNamedColours)
    if (c.Colour == colour) return c.Name;
  const uint32_t v = static_cast<uint32_t>(colour);
  return fmt::format("#{:02X}{:02X}{:02X}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

}  // namespace qmx
