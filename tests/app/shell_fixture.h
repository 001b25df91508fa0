#pragma once
// A main window with its session shell on a settings file in a temporary
// folder, for the tests that run sources end to end. Message boxes answer at
// once (No to questions) and are remembered.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/zt_session_shell.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "program_support.h"
#include "sources/source_api.h"
#include "temp_dir.h"

namespace qmx::test {

class ShellFixture : public ::testing::Test {
 protected:
  struct TBoxes : TMessageBoxes {
    int32_t Show(TMessageBoxKind k, const std::string& text, const std::string&) override {
      shown.push_back(text);
      return k == mbQuestion ? idNo : idOK;
    }
    std::vector<std::string> shown;
  };

  void SetUp() override {
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    iniPath_ = (dir_ / "qmx.ini").string();
    Multi_Initialize();
  }
  void TearDown() override {
    Stop();
    Multi_Finalize();
    SetMessageBoxes(nullptr);
  }
  void Stop() {
    if (!form_) return;
    form_->close();
    form_->Shutdown();
    form_.reset();
    shell_ = nullptr;
  }

  void WriteIni(const std::string& text) {
    std::ofstream out(iniPath_);
    out << text;
  }
  std::string ReadIni() const {
    std::ifstream in(iniPath_);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }
  // Creates the settings, the shell and the main window; before is run on the
  // settings before the window's creation step.
  void Make(const std::function<void(TQMXSettings&)>& before = {}) {
    settings_ = std::make_unique<TQMXSettings>(iniPath_, dir_.string() + "/");
    if (before) before(*settings_);
    auto shell = std::make_unique<TZTSessionShell>(*settings_);
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    shell_->SetForm(form_.get());
    shell_->ChooseConnection = [this](TConnectionChoice& c) {
      ++dialogs_;
      if (!next_) return false;
      c.OpenString = next_->OpenString;
      c.SessionType = next_->SessionType;
      c.FriendlyName = next_->FriendlyName;
      return true;
    };
    if (beforeCreate_) beforeCreate_(*form_);
    ASSERT_TRUE(form_->FormCreate());
  }
  void Start(const std::function<void(TQMXSettings&)>& before = {}) {
    Make(before);
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
    // The stored sources open on workers; the display timer takes their results.
    ASSERT_TRUE(SettleOpens());
  }
  // Runs the window's events until done() or about timeoutMs.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    return test::RunEventsUntil(done, timeoutMs);
  }
  // Waits until the device opens that run on workers have ended and the
  // window has taken their results (a thread event, then the follow-up).
  bool SettleOpens(int timeoutMs = 30000) {
    return RunUntil([&] { return shell_->OpensRunning() == 0; }, timeoutMs);
  }
  bool HasMessage(const std::string& part, int32_t code = -1) const {
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos && (code < 0 || m->Code == code)) return true;
    return false;
  }

  test::TTempDir tmp_;
  std::filesystem::path dir_ = tmp_.Dir();
  std::string iniPath_;
  std::unique_ptr<TQMXSettings> settings_;
  TZTSessionShell* shell_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::shared_ptr<TBoxes> boxes_;
  // The connection dialog's answer; none: cancelled.
  std::unique_ptr<TConnectionChoice> next_;
  int dialogs_ = 0;
  // Runs on the main window just before its creation step.
  std::function<void(TMainForm&)> beforeCreate_;
};

}  // namespace qmx::test
