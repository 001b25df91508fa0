// The data files' writer: a hanging write holds neither the caller nor more
// memory than the bound; what is dropped is whole, counted and told once; a
// failing write is told once and writing goes on; a partial write is cut back.
#include "base/append_file_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>

#include "append_file_faults.h"
#include "base/utils.h"
#include "temp_dir.h"

namespace qmx {
namespace {

using test::ReadFile;
using test::TFaultyAppendFiles;

// Drives a real writer over a file layer that hangs or fails on demand, then compares three
// accounts of the same data: what Append accepted, what the file holds, and what the notices or
// the end-of-program loss list tell. Each test creates its fault layer before it opens the writer,
// because the layer's queue bound reaches only writers made afterwards. That order also destroys
// the writer first, while the layer is still installed. The temporary folder, the path of the last
// opened file and the notice queue are shared by the tests' helpers.
class AppendFileWriterTest : public ::testing::Test {
 protected:
  // Also points path_ at the new file, so later reads and expected notices refer to the writer
  // opened last. A failed open is only an EXPECT, since ASSERT cannot be used in a function that
  // returns a value.
  std::unique_ptr<TAppendFileWriter> Open(const std::string& name, TAppendFileWriter::TUnit unit) {
    path_ = dir_.Path() + name;
    std::string why;
    std::FILE* f = OpenLockedForAppend(path_, why);
    EXPECT_NE(f, nullptr) << why;
    return std::make_unique<TAppendFileWriter>(f, path_, "Test file", unit, -1, 1 << 20, notices_);
  }
  // Drains the queue up to the first empty text, so a second call returns only what was added
  // since the first.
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
  // The 199 lines hold only 1882 bytes of text, so the expected drop relies on the queue counting
  // more than the text of each entry.
  std::thread producer([&] {
    for (int i = 1; i < 200; ++i) queued += w->Append("line " + std::to_string(i), "\r\n") ? 1 : 0;
  });
  // The join returns only if no Append waits for the held write, and it makes queued readable here
  // without a lock.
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
  // Ends at the first refused block, which is why the notice below tells exactly one block of 4
  // bytes.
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
    // The names become fail2.bin and fail3.bin: separate files in the shared folder, both matched
    // by "fail".
    auto w = Open(fmt::format("fail{}.bin", int(c.Fault)), TAppendFileWriter::auBlocks);
    ASSERT_TRUE(w->Append("AAAA"));
    // AAAA must be on disk before the fault is set, or it would be lost with the others.
    ASSERT_TRUE(w->Flush(30000));
    files.Set(c.Fault, "fail");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Append("BBBBBBBB"));
    ASSERT_TRUE(w->Flush(30000));
    EXPECT_EQ(w->Failed(), 3);
    files.Release();
    // The first write that succeeds after the fault brings the second notice, with the count of
    // lost blocks.
    ASSERT_TRUE(w->Append("CCCC"));
    ASSERT_TRUE(w->Close(30000));
    EXPECT_EQ(ReadFile(path_), "AAAACCCC");
    EXPECT_EQ(Notices(), (std::vector<std::string>{"Test file " + path_ + ": " + c.Notice,
                                                   "Test file " + path_ + ": written again; 3 blocks lost to the write error"}));
  }
}

// What a data file lost is told once: by a notice its owner takes, or else
// at the end (one line a file): entries dropped for want of room, lost to
// write errors, or left queued by a writer that hangs.
TEST_F(AppendFileWriterTest, EveryLossNoNoticeToldIsCountedAtTheEnd) {
  // An empty Why means that the notices have told everything and nothing may remain for the end.
  struct TCase {
    const char* Name;
    TFaultyAppendFiles::TFault Fault;
    bool TakeNotices;
    const char* Why;
  };
  const TCase cases[] = {
      {"dropped, notice taken", TFaultyAppendFiles::fHang, true, ""},
      {"dropped, notice not taken", TFaultyAppendFiles::fHang, false, "the disk did not keep up"},
      {"write errors, notices taken", TFaultyAppendFiles::fFail, true, ""},
      {"write errors, notices not taken", TFaultyAppendFiles::fFail, false, "write errors"},
      {"hanging at the end", TFaultyAppendFiles::fHang, false, "the disk did not keep up, its folder does not answer"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Derived from the text of Why: only the last case keeps the write held while the losses are
    // counted.
    const bool hangsAtEnd = std::string(c.Why).find("answer") != std::string::npos;
    // Room for a few lines while a write hangs; for all of them while writes fail.
    TFaultyAppendFiles files(c.Fault == TFaultyAppendFiles::fHang ? 512 : 1 << 20);
    const std::string name = fmt::format("loss{}.txt", n++);
    files.Set(c.Fault, name);
    auto w = Open(name, TAppendFileWriter::auLines);
    for (int i = 0; i < 100; ++i) w->Append(fmt::format("line {:03}", i), "\r\n");
    if (c.Fault == TFaultyAppendFiles::fHang) {
      ASSERT_TRUE(files.AwaitHanging());
    } else {
      ASSERT_TRUE(w->Flush(30000));  // every write failed
    }
    const int64_t dropped = w->Dropped();
    if (!hangsAtEnd) {
      files.Release();
      ASSERT_TRUE(w->Close(30000));
    } else {
      EXPECT_FALSE(w->Close(0));
    }
    const int64_t lost = dropped + w->Failed();
    // Taken after the close, so that notices made by the close count as told too.
    if (c.TakeNotices) Notices();
    int64_t untold = 0;
    std::string text;
    for (const TAppendFileLoss& l : AppendFileLossesUntold()) {
      // The list can hold losses of other files, so only this case's file is looked at.
      if (l.Name != path_) continue;
      untold = l.Units;
      text = AppendFileLossText(l);
    }
    const int64_t inFile = static_cast<int64_t>(ReadFile(path_).size()) / 10;
    std::cout << c.Name << ": " << 100 - inFile << " lines lost, " << untold << " counted at the end\n";
    if (c.TakeNotices) {
      EXPECT_GT(lost, 0);
      EXPECT_EQ(untold, 0) << "told by the notices";
    } else {
      EXPECT_EQ(untold, 100 - inFile) << "every line lost and not told";
      EXPECT_EQ(text, fmt::format("qmx: Test file {}: {} lines not written: {}", path_, untold, c.Why));
    }
    if (hangsAtEnd) {
      // Only after the checks: releasing earlier would let the queued lines reach the file and
      // change the counts.
      files.Release();
      ASSERT_TRUE(w->Close(30000));
      Notices();
    }
  }
}

}  // namespace
}  // namespace qmx
