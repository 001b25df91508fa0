#pragma once
// A command of the application: a QAction with the tag, radio group index,
// category and handler that the menus and per-session clones share.
#include <QAction>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>

namespace qmx {

class TQmxAction : public QAction {
  Q_OBJECT
 public:
  using THandler = std::function<void(TQmxAction& action)>;

  // name becomes the object name; caption may hold "&" for the mnemonic.
  TQmxAction(const QString& name, const QString& caption, QObject* parent);

  int32_t Tag = 0;
  int32_t GroupIndex = 0;
  std::string Category;

  // The handler runs when the action is triggered; exceptions are caught and logged.
  void SetHandler(THandler handler);
  const THandler& Handler() const { return handler_; }
  // Runs the handler as a trigger does (without toggling a checkable action).
  void Execute();

 private:
  THandler handler_;
};

}  // namespace qmx
