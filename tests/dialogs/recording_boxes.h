#pragma once
// Message boxes that record what they were asked to show and answer OK.
#include <string>
#include <vector>

#include "base/messages.h"

namespace qmx::test {

class RecordingBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind kind, const std::string& text, const std::string& caption) override {
    shown.push_back({kind, text, caption});
    return idOK;
  }
  struct Box {
    TMessageBoxKind kind;
    std::string text, caption;
  };
  std::vector<Box> shown;
};

}  // namespace qmx::test
