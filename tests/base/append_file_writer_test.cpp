// The data files' writer: a hanging write holds neither the caller nor more
// memory than the bound; what is dropped is whole, counted and told once; a
// failing write is told once and writing goes on; a partial write is cut back.
#include "base/append_file_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "append_file_faults.h"
#include "base/utils.h"
#include "temp_dir.h"

namespace qmx {
namespace {

using test::ReadFile;
using test::TFaultyAppendFiles;

class AppendFileWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<TAppendFileWriter> Open(const std::string& name, TAppendFileWriter::TUnit unit) {
    path_ = dir_.Path() + name;
    std::string why;
    std::FILE* f = OpenLockedForAppend(path_, why);
    EXPECT_NE(f, nullptr) << why;
    return std::make_unique<TAppendFileWriter>(f, path_, "Test file", unit, -1, 1 << 20, notices_);
  }
  std::vector<std::string> Notices() {
    std::vector<std::string> r;
    for (std::string n = notices_->Take(); !n.empty(); n = notices_->Take()) r.push_back(n);
    return r;
  }

  test::TTempDir dir_;
  std::string path_;
  std::shared_ptr<TAppendFileNotices> notices_ = std::make_shared<TAppendFileNotices>();
};

TEST_F(AppendFileWriterTest, AHangingWriteHoldsNeitherTheCallerNorMoreThanTheBound) {
  constexpr int64_t kBound = 4096;
  TFaultyAppendFiles files(kBound);
  files.Set(TFaultyAppendFiles::fHang, "held");
  auto w = Open("held.txt", TAppendFileWriter::auLines);
  EXPECT_EQ(w->QueueBytes(), kBound);
  ASSERT_TRUE(w->Append("line 0", "\r\n"));
  ASSERT_TRUE(files.AwaitHanging());
  // The producing thread goes on while the write is held; what does not fit is dropped whole.
  int queued = 1;
  std::thread producer([&] {
    for (int i = 1; i < 200; ++i) queued += w->Append("line " + std::to_string(i), "\r\n") ? 1 : 0;
  });
  producer.join();
  EXPECT_LE(w->QueuedBytes(), kBound);
  EXPECT_EQ(w->Dropped(), 200 - queued);
  ASSERT_GT(w->Dropped(), 0);
  EXPECT_TRUE(Notices().empty()) << "the count is told when writing goes on";

  files.Release();
  ASSERT_TRUE(w->Flush(30000));
  ASSERT_TRUE(w->Append("after", "\r\n"));
  ASSERT_TRUE(w->Close(30000));
  std::string expected;
  for (int i = 0; i < queued; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(ReadFile(path_), expected + "after\r\n");
  EXPECT_EQ(Notices(), std::vector<std::string>{fmt::format("Test file {}: {} lines not written, the disk did not keep up",
                                                            path_, 200 - queued)});
  EXPECT_FALSE(w->Append("closed")) << "nothing is taken after the close";
}

TEST_F(AppendFileWriterTest, ACloseWhileAWriteHangsDoesNotWaitLongerThanAsked) {
  TFaultyAppendFiles files(256);
  files.Set(TFaultyAppendFiles::fHang, "held");
  auto w = Open("held.bin", TAppendFileWriter::auBlocks);
  ASSERT_TRUE(w->Append("AAAA"));
  ASSERT_TRUE(files.AwaitHanging());
  while (w->Append("BBBB")) {
  }
  EXPECT_FALSE(w->Close(0));
  EXPECT_FALSE(w->Close(1)) << "still held";
  EXPECT_EQ(AppendFileWritersRunning(), 1);
  files.Release();
  ASSERT_TRUE(w->Close(30000));
  ASSERT_TRUE(WaitAppendFileWritersEnded(30000));
  const std::string data = ReadFile(path_);
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(data.size() % 4, 0u) << "whole blocks only";
  // Dropped at the end: told at the close.
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], fmt::format("Test file {}: 1 block (4 bytes) not written, the disk did not keep up", path_));
}

TEST_F(AppendFileWriterTest, WriteFailuresAreToldOnceAndPartialBlocksCutOff) {
  struct Case {
    TFaultyAppendFiles::TFault Fault;
    std::string Notice;
  };
  for (const Case& c : {Case{TFaultyAppendFiles::fFail, "write error: No space left on device"},
                        Case{TFaultyAppendFiles::fShort,
                             "write error: No space left on device; the incomplete part was cut off"}}) {
    SCOPED_TRACE(c.Notice);
    TFaultyAppendFiles files;
    auto w = Open(fmt::format("fail{}.bin", int(c.Fault)), TAppendFileWriter::auBlocks);
    ASSERT_TRUE(w->Append("AAAA"));
    ASSERT_TRUE(w->Flush(30000));
    files.Set(c.Fault, "fail");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Append("BBBBBBBB"));
    ASSERT_TRUE(w->Flush(30000));
    EXPECT_EQ(w->Failed(), 3);
    files.Release();
    ASSERT_TRUE(w->Append("CCCC"));
    ASSERT_TRUE(w->Close(30000));
    EXPECT_EQ(ReadFile(path_), "AAAACCCC");
    EXPECT_EQ(Notices(), std::vector<std::string>{"Test file " + path_ + ": " + c.Notice});
  }
}

}  // namespace
}  // namespace qmx
