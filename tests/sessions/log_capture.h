#pragma once
// A logger writing into a temporary file that a test can read back.
#include <cstdint>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace qmx::testing {

class TLogCapture {
 public:
  TLogCapture();
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  int32_t Id() const { return id_; }
  std::string Text() const;  // everything written so far
  // Lines that contain needle.
  int CountLines(const std::string& needle) const;

 private:
  int32_t id_;
  test::TTempDir dir_;
  std::filesystem::path file_;
};

}  // namespace qmx::testing
