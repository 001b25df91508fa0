/*
 * Tests the lock file that keeps a second instance of the program from running, from its path to
 * its release. Each fixture test locks a file in its own temporary folder and checks which of
 * three results Acquire gives: acquired, held or failed.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "qmx.lock").string();
  }
  test::TTempDir tmp_;
  // Must stay declared after tmp_, since members are initialised in declaration order.
  fs::path dir_ = tmp_.Dir();
  std::string path_;
};

TEST(LockFilePathTest, ExtensionIsReplacedOrAppended) {
  EXPECT_EQ(LockFilePath("/opt/qmx/qmx"), "/opt/qmx/qmx.lock");
  EXPECT_EQ(LockFilePath("/opt/qmx/qmx.bin"), "/opt/qmx/qmx.lock");
  // A dot in a folder's name starts no extension, nor does a file name's leading dot.
  EXPECT_EQ(LockFilePath("/opt/q.d/qmx"), "/opt/q.d/qmx.lock");
  EXPECT_EQ(LockFilePath("/opt/.hidden"), "/opt/.hidden.lock");
}

TEST_F(InstanceLockTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  TInstanceLock first;
  ASSERT_EQ(first.Acquire(path_), TInstanceLock::lrAcquired);
  TInstanceLock second;
  // Both objects share one process, so a lock owned per process, like fcntl's, would not refuse
  // here.
  EXPECT_EQ(second.Acquire(path_), TInstanceLock::lrHeld);
  EXPECT_TRUE(fs::exists(path_));  // the running instance's file stays
  first.Release();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(second.Acquire(path_), TInstanceLock::lrAcquired);
}

TEST_F(InstanceLockTest, FileLeftByACrashedInstanceDoesNotBlock) {
  // The temporary stream closes at once, leaving a file that nobody holds.
  std::ofstream(path_) << "";
  ASSERT_TRUE(fs::exists(path_));
  TInstanceLock lock;
  EXPECT_EQ(lock.Acquire(path_), TInstanceLock::lrAcquired);
}

TEST_F(InstanceLockTest, ChildProcessesDoNotInheritTheLock) {
  TInstanceLock lock;
  ASSERT_EQ(lock.Acquire(path_), TInstanceLock::lrAcquired);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // fork copies open descriptors; only exec drops those marked close-on-exec.
  if (child == 0) {
    ::execlp("sleep", "sleep", "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  lock.Release();
  TInstanceLock next;
  EXPECT_EQ(next.Acquire(path_), TInstanceLock::lrAcquired);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(InstanceLockTest, UnusableFolderIsAFailureNotARefusal) {
  TInstanceLock lock;
  EXPECT_EQ(lock.Acquire((dir_ / "missing" / "qmx.lock").string()), TInstanceLock::lrFailed);
  EXPECT_FALSE(lock.ErrorText().empty());
}

}  // namespace
}  // namespace qmx
