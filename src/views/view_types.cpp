/*
 * Looks up the prefix by position, kind 1 being entry 0, so the table must keep the order of the
 * TChildKind values.
 */
#include "views/view_types.h"

namespace qmx {

std::string ChildKindPrefix(int32_t kind) {
  static const char* const kPrefixes[] = {"GraphicChild_", "AllanChild_",    "TextChild_",
                                          "RawChild_",     "AllanTextChild_", "HmvChild_",
                                          "TextSensor_",   "MessageChild_",   "WIOChild_"};
  if (kind < 1 || kind > 9) return {};
  return kPrefixes[kind - 1];
}

}  // namespace qmx
