#pragma once
// TSplashForm: the small borderless status window below the main bar
// ("Logging", "Debug Logging").
#include <QWidget>
#include <string>

class QLabel;

namespace qmx {

class TSplashForm : public QWidget {
  Q_OBJECT
 public:
  explicit TSplashForm(QWidget* parent = nullptr);
  // A text shows the window sized around it (without activating it); an
  // empty text hides it.
  void SetSplashText(const std::string& text);
  QLabel* Label() const { return label_; }

 private:
  QLabel* label_ = nullptr;
};

}  // namespace qmx
