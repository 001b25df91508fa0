#pragma once
// TFormDigitalInputName: "Digital Input Names": the names of the 32 inputs
// of each of the 4 digital-input boards of a counter source. The dialog keeps
// no session pointer (a session may be removed while a modal dialog runs):
// after Ok the caller writes all 4 x 32 names with StoreToSession.
#include <QDialog>
#include <array>
#include <string>

class QButtonGroup;
class QFrame;
class QGroupBox;
class QTableWidget;
class QTableWidgetItem;

namespace qmx {

class TZTSessionItem;

using TWIONames = std::array<std::array<std::string, 32>, 4>;

class TFormDigitalInputName : public QDialog {
  Q_OBJECT
 public:
  explicit TFormDigitalInputName(QWidget* parent = nullptr);

  void SetColour(int32_t colour);
  void LoadFromSession(TZTSessionItem& session);
  void LoadNames(const TWIONames& names);
  void StoreToSession(TZTSessionItem& session) const;
  // The working copy (the shown board's cells taken first).
  const TWIONames& Names();

  // Board 1..4.
  void SelectBoard(int32_t board);
  int32_t Board() const { return board_; }
  // Name cell of input 0..31 of the shown board.
  QTableWidgetItem* NameCell(int32_t bit) const;
  QButtonGroup* BoardGroup() const { return boards_; }

  // Ok's check: a name the stored list cannot hold is refused with its
  // board and bit named, the dialog stays open on that cell.
  bool Validate();
  void accept() override;

 private:
  void TakeCells();
  void ShowBoard();

  QWidget* colorPanel_;
  QButtonGroup* boards_;
  QGroupBox* gbWIO_;
  std::array<QTableWidget*, 4> grids_{};
  TWIONames names_{};
  int32_t board_ = 1;
};

}  // namespace qmx
