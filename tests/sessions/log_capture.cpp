#include "sessions/log_capture.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "base/logger.h"

namespace qmx::testing {

TLogCapture::TLogCapture() : id_(NewLogger()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmx_sessions_XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
  file_ = dir_ / "test.log";
  LogSetFileName(id_, file_.string());
}

TLogCapture::~TLogCapture() {
  LogSetFileName(id_, "");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TLogCapture::Text() const {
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
