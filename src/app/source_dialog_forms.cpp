/*
 * Keeps one form per dialog and runs it on request: each Execute method loads the form, shows it
 * modally and copies the answer out only after acceptance. A false return thus leaves the caller's
 * output arguments as they were. Because the forms are reused, the methods refill them from the
 * session or the caller's values before each showing.
 */
#include "app/source_dialog_forms.h"

#include <QFrame>

#include "dialogs/allan_config_form.h"
#include "dialogs/channel_color_name.h"
#include "dialogs/digital_input_name.h"
#include "dialogs/linear_combinations.h"
#include "dialogs/local_server_selection.h"
#include "dialogs/nom_freq_form.h"
#include "dialogs/qhr_settings_form.h"
#include "sessions/zt_session.h"
#include "widgets/colors.h"

namespace qmx {

namespace {

// exec() runs a nested event loop, so timers and queued calls go on while the dialog is up.
// Closing it in a way other than accepting counts as false.
bool RunModal(QDialog& d) {
  d.setWindowModality(Qt::ApplicationModal);
  return d.exec() == QDialog::Accepted;
}

}  // namespace

// The address of format is kept, not a copy. localServer stays owned by the caller and may be
// null.
TSourceDialogForms::TSourceDialogForms(const TFormatSettings& format, TFormLocalServerSelection* localServer)
    : channels_(std::make_unique<TFormChannelColorName>()),
      digital_(std::make_unique<TFormDigitalInputName>()),
      nomFreq_(std::make_unique<TFormNomFreq>()),
      qhr_(std::make_unique<TFormQHR>()),
      allan_(std::make_unique<TFormAllanConfig>()),
      linear_(std::make_unique<TFormLinearCombs>()),
      localServer_(localServer),
      format_(&format) {
  FollowFormat();
}

// Reads through the stored pointer, so a format changed in place by its owner reaches these three
// forms.
void TSourceDialogForms::FollowFormat() {
  // The window number format may have changed since the last dialog.
  nomFreq_->SetFormat(*format_);
  qhr_->SetFormat(*format_);
  linear_->SetFormat(*format_);
}

// Defined here because unique_ptr needs the complete form types to delete them, and the header
// only declares them.
TSourceDialogForms::~TSourceDialogForms() = default;

bool TSourceDialogForms::ExecuteChannelColorName(TSessionItem& s, TChannelAnswer& answer) {
  channels_->LoadFromSession(s);
  if (!RunModal(*channels_)) return false;
  answer.First = channels_->GetChannelData();
  answer.FirstIsHmv = channels_->FirstGridHmv();
  // Second is filled on the next line in either case; HasSecond tells the caller whether it
  // counts.
  answer.HasSecond = channels_->ChannelCount(2) > 0;
  answer.Second = channels_->GetSecondChannelData();
  answer.NamesChanged = channels_->NamesChanged();
  return true;
}

bool TSourceDialogForms::ExecuteDigitalInputNames(TZTSessionItem& z, TWIONames& names) {
  digital_->SetColour(z.Color);
  digital_->LoadFromSession(z);
  if (!RunModal(*digital_)) return false;
  names = digital_->Names();
  return true;
}

bool TSourceDialogForms::ExecuteNomFreq(int32_t mode, TZTSessionItem& shown, TNomFreqAnswer& answer) {
  FollowFormat();
  nomFreq_->SetMode(mode);
  nomFreq_->LoadFromSession(shown);
  if (!RunModal(*nomFreq_)) return false;
  // The form counts channels from 1, the array from 0: channel 1 goes to Values[0].
  for (int32_t c = 1; c <= kQHRChannelCount; ++c) answer.Values[size_t(c - 1)] = nomFreq_->GetChannelValue(c);
  answer.UseDeviceCalib = nomFreq_->UseDeviceCalib();
  answer.WriteDevice = nomFreq_->WriteDevice();
  return true;
}

bool TSourceDialogForms::ExecuteQHR(TZTSessionItem& z, TQHRSettings& answer) {
  FollowFormat();
  qhr_->LoadFromSession(z);
  if (!RunModal(*qhr_)) return false;
  answer = qhr_->GetQHRSettings();
  return true;
}

bool TSourceDialogForms::ExecuteAllanConfig(int32_t decay, int32_t& answer) {
  allan_->SetDecay(decay);
  if (!RunModal(*allan_)) return false;
  answer = allan_->GetDecay();
  return true;
}

bool TSourceDialogForms::ExecuteLinearCombs(char letter, int32_t colour, const TLinearArray& current,
                                            TLinearArray& answer) {
  FollowFormat();
  linear_->SetSourceLetter(letter);
  linear_->SetColour(colour);
  linear_->SetLinearArray(current);
  if (!RunModal(*linear_)) return false;
  answer = linear_->GetLinearArray();
  return true;
}

// run and port work both ways: they preset the dialog and are overwritten only on acceptance.
// Without a local-server dialog the answer is false, the same as a cancel.
bool TSourceDialogForms::ExecuteLocalServer(TZTSessionItem& z, bool& run, uint16_t& port) {
  if (localServer_ == nullptr) return false;
  localServer_->SetRunAndPort(run, port);
  // The strip is looked up by its object name; when none is found, the dialog still runs, just
  // without the source's colour.
  if (QFrame* strip = localServer_->findChild<QFrame*>(QStringLiteral("ColorPanel"))) {
    QPalette p = strip->palette();
    p.setColor(QPalette::Window, ToQColor(z.Color));
    strip->setPalette(p);
  }
  if (!localServer_->Execute()) return false;
  run = localServer_->GetRunServer();
  port = localServer_->GetPort();
  return true;
}

}  // namespace qmx
