#pragma once
// The program's file-system calls outside the writers' own file layers:
// folder checks and creation, the probe of a folder, removal, whole files a
// user asks for. Every call is a checked blocking point (CheckFileCall): the
// window thread hands them to a worker (RunFileWork) and takes the answer
// later, or waits a bounded time where a dialog must know (AskFolderUsable).
// Tests put a layer in (SetFileSystemLayer) that fails or hangs calls.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {

class TFileSystemLayer {
 public:
  virtual ~TFileSystemLayer() = default;
  virtual bool IsDirectory(const std::string& path);
  virtual bool IsRegularFile(const std::string& path);
  // Makes the folder with its missing parents; true when it is a folder
  // now, else the reason in error.
  virtual bool MakeFolders(const std::string& folder, std::string& error);
  // Makes and removes a file of a unique name in folder (which ends in "/").
  virtual bool ProbeFolder(const std::string& folder, std::string& error);
  virtual bool Remove(const std::string& path);
  // Writes data as the whole file name (made or cut back), synced.
  virtual bool WriteFile(const std::string& name, const std::string& data, std::string& error);
};

// nullptr: the real file system. Taking a layer out waits (30 s at most)
// until no call is inside it.
void SetFileSystemLayer(TFileSystemLayer* layer);

bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
bool MakeFolders(const std::string& folder, std::string& error);
// The folder is made when missing and a file can be made in it.
bool FolderWritable(const std::string& folder, std::string& error);
bool RemoveFile(const std::string& path);
bool WriteWholeFile(const std::string& name, const std::string& data, std::string& error);

// Starts body on a detached thread of its own; throws (std::system_error)
// when no thread can be made.
void StartFileWorkThread(std::function<void()> body);
// Tests: how the threads of file work are started (empty: std::thread).
void SetFileWorkThreadStarter(std::function<void(std::function<void()>)> starter);

// Runs work on a thread of its own and answers at once; the answer comes
// when the work is done (a hanging disk keeps only that thread). A thread
// that cannot be made answers at once with its failure, after noThread.
template <typename T>
std::shared_future<T> RunFileWork(std::function<T()> work, const std::function<void()>& noThread = {}) {
  auto promise = std::make_shared<std::promise<T>>();
  std::shared_future<T> answer = promise->get_future().share();
  try {
    StartFileWorkThread([promise, work = std::move(work)] {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    if (noThread) noThread();
    promise->set_exception(std::current_exception());
  }
  return answer;
}

// A kind of file work a user starts (a "Save Image"), run one at a time:
// while one hangs in its folder, the next is refused, so a hanging folder
// keeps one thread and one copy of the bytes.
class TFileWorkKind {
 public:
  // True when none runs: the work of folder runs from now on.
  bool TryStart(const std::string& folder) {
    std::lock_guard g(state_->Lock);
    if (state_->Busy) return false;
    state_->Busy = true;
    state_->Folder = folder;
    return true;
  }
  // The folder of the work that runs.
  std::string Folder() const {
    std::lock_guard g(state_->Lock);
    return state_->Folder;
  }
  bool Busy() const {
    std::lock_guard g(state_->Lock);
    return state_->Busy;
  }

 private:
  struct TState {
    mutable std::mutex Lock;
    bool Busy = false;
    std::string Folder;
  };
  // Kept by the work's thread too, which may outlive the kind.
  std::shared_ptr<TState> state_ = std::make_shared<TState>();
  static void End(TState& state) {
    std::lock_guard g(state.Lock);
    state.Busy = false;
  }

  template <typename T>
  friend std::shared_future<T> RunFileWork(TFileWorkKind& kind, const std::string& folder, std::function<T()> work);
};

// As RunFileWork, unless work of this kind still runs: then nothing starts
// and the answer is not valid (the caller tells FolderNoAnswerText of
// kind.Folder()).
template <typename T>
std::shared_future<T> RunFileWork(TFileWorkKind& kind, const std::string& folder, std::function<T()> work) {
  if (!kind.TryStart(folder)) return {};
  return RunFileWork<T>(
      [state = kind.state_, work = std::move(work)]() mutable {
        struct TEnd {
          std::shared_ptr<TFileWorkKind::TState>& State;
          std::function<T()>& Work;
          ~TEnd() {
            Work = nullptr;  // its bytes go before the next may start
            TFileWorkKind::End(*State);
          }
        } end{state, work};
        return work();
      },
      // No thread: the kind is free for the next, the answer is the failure.
      [state = kind.state_] { TFileWorkKind::End(*state); });
}

// The folder of a file name, ending in "/" ("" without one).
std::string FolderOfFile(const std::string& fileName);

// The answer of a folder check that a dialog waits for.
enum class TFolderAnswer { faUsable, faUnusable, faNoAnswer };
// Whether folder is usable (made when missing, writable), asked on a worker;
// waits at most waitMs for the answer.
TFolderAnswer AskFolderUsable(const std::string& folder, int64_t waitMs);
// "<folder> does not answer"
std::string FolderNoAnswerText(const std::string& folder);
// How long a dialog waits for a folder's answer.
constexpr int64_t kFolderAnswerWaitMs = 1000;

}  // namespace qmx
