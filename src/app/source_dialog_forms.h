#pragma once
// TSourceDialogForms: the per-source dialogs of the dialogs layer behind the
// commands' TSourceDialogs. It owns the forms (created once, reused); the
// local-server dialog is handed in. The number format given (the
// application's window format) is read again at each dialog and must live as
// long as the forms.
#include <memory>

#include "app/session_commands.h"
#include "base/utils.h"

namespace qmx {

class TFormAllanConfig;
class TFormChannelColorName;
class TFormDigitalInputName;
class TFormLinearCombs;
class TFormLocalServerSelection;
class TFormNomFreq;
class TFormQHR;

class TSourceDialogForms : public TSourceDialogs {
 public:
  TSourceDialogForms(const TFormatSettings& format, TFormLocalServerSelection* localServer);
  ~TSourceDialogForms() override;

  bool ExecuteChannelColorName(TSessionItem& s, TChannelAnswer& answer) override;
  bool ExecuteDigitalInputNames(TZTSessionItem& z, TWIONames& names) override;
  bool ExecuteNomFreq(int32_t mode, TZTSessionItem& shown, TNomFreqAnswer& answer) override;
  bool ExecuteQHR(TZTSessionItem& z, TQHRSettings& answer) override;
  bool ExecuteAllanConfig(int32_t decay, int32_t& answer) override;
  bool ExecuteLinearCombs(char letter, int32_t colour, const TLinearArray& current, TLinearArray& answer) override;
  bool ExecuteLocalServer(TZTSessionItem& z, bool& run, uint16_t& port) override;

  TFormChannelColorName& ChannelColorName() { return *channels_; }
  TFormDigitalInputName& DigitalInputName() { return *digital_; }
  TFormNomFreq& NomFreq() { return *nomFreq_; }
  TFormQHR& QHR() { return *qhr_; }
  TFormAllanConfig& AllanConfig() { return *allan_; }
  TFormLinearCombs& LinearCombs() { return *linear_; }

 private:
  std::unique_ptr<TFormChannelColorName> channels_;
  std::unique_ptr<TFormDigitalInputName> digital_;
  std::unique_ptr<TFormNomFreq> nomFreq_;
  std::unique_ptr<TFormQHR> qhr_;
  std::unique_ptr<TFormAllanConfig> allan_;
  std::unique_ptr<TFormLinearCombs> linear_;
  TFormLocalServerSelection* localServer_;
  const TFormatSettings* format_;

  void FollowFormat();
};

}  // namespace qmx
