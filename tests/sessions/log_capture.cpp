/*
 * Gives a test its own logger, writing to test.log in a temporary directory, and reads that file
 * back. CountLines searches the result of Text, so both flush first.
 */
#include "sessions/log_capture.h"

#include <fstream>
#include <sstream>

#include "base/logger.h"

namespace qmx::testing {

TLogCapture::TLogCapture() : id_(NewLogger()) {
  file_ = dir_.Path() + "test.log";
  LogSetFileName(id_, file_.string());
}

// Runs before dir_ is destroyed, so the logger's file name changes while the directory exists.
TLogCapture::~TLogCapture() { LogSetFileName(id_, ""); }

std::string TLogCapture::Text() const {
  LogFlush(10'000);  // what the loggers' writer was handed is in the file
  std::ifstream in(file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int TLogCapture::CountLines(const std::string& needle) const {
  std::istringstream in(Text());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace qmx::testing
