#pragma once
// The program body: single instance, process-wide objects, the forms, the
// start-up step and the event loop.
#include <memory>
#include <string>

namespace qmx {

class TMainForm;
class TScreenInfo;

// The assembled program on the settings folder: process-wide objects, the
// sessions, the main window and every dialog, wired as qmx runs them. The
// application object and the instance lock belong to the caller.
class TProgram {
 public:
  // folder ends with a slash: the settings, debug and log files go there.
  // The windows are placed on screens (the real screens when none).
  explicit TProgram(std::string folder, std::shared_ptr<TScreenInfo> screens = nullptr);
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // Creates everything; false when the source API is too old (no start then).
  bool Build();
  // Shows the main window and runs the start-up step; false when start-up
  // ended without a source.
  bool Start();
  // The destroy steps (also run by the destructor). Data files still being
  // written get a bounded time; what they lost and no message told (also
  // what is then left) is told on stderr.
  void Finish();
  // Data files that lost entries no message told.
  int32_t UnwrittenDataFiles() const { return unwrittenDataFiles_; }
  // A data file's writer still hangs in a file call after the end's share.
  bool WritersLeftBehind() const { return writersLeft_; }
  TMainForm& Form() const;
  // The main window's box of a save at exit that failed (empty text: none),
  // kept by Finish.
  const std::string& ExitBoxText() const { return exitBoxText_; }
  const std::string& ExitBoxCaption() const { return exitBoxCaption_; }

 private:
  struct TForms;
  std::string folder_;
  std::shared_ptr<TScreenInfo> screens_;
  std::unique_ptr<TMainForm> mainForm_;
  std::unique_ptr<TForms> forms_;
  bool multi_ = false;
  bool catalogue_ = false;
  bool finished_ = false;
  int32_t unwrittenDataFiles_ = 0;
  bool writersLeft_ = false;
  std::string exitBoxText_, exitBoxCaption_;
};

// Shows the box of a save at exit that failed (nothing for an empty text),
// after the end's bounded part: it waits for the user until the end's
// deadline, then closes by itself, so the process still ends within the
// end's bound.
void ShowExitBox(const std::string& text, const std::string& caption);

// Returns the process exit code: 0 after a normal end, non-zero when the
// start was refused or failed.
int RunProgram(int argc, char** argv);

}  // namespace qmx
