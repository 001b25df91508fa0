/*
 * Feeds lists of messages to the message window and reads back its table, its visibility and the
 * settings it writes. Items come from Msg, go as a complete list to UpdateMessages, which replaces
 * the rows, and are read by row and column, where each day's messages follow a row holding the
 * date. The fixture owns one view and records its notifications in events_. Further tests cover
 * stored column widths, the two buttons bound to outside actions, and the global pointer that
 * follows the window's life.
 */
#include "views/message_child.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTableView>
#include <memory>

#include "base/datetime.h"
#include "qt_test_app.h"

namespace qmx {
namespace {

// Year and month are fixed, so day 5 shows as 2024-03-05. A count of 1 adds nothing to the shown
// text.
std::shared_ptr<const TMessageItem> Msg(int32_t session, TMessageKind kind, int day, int h, int m,
                                        int s, const std::string& text, int32_t count = 1,
                                        int32_t colour = 0x00FF00) {
  auto item = std::make_shared<TMessageItem>();
  item->Session = session;
  item->Kind = kind;
  item->Time = EncodeDateTime(DateTimeParts{2024, 3, day, h, m, s, 0});
  item->Text = text;
  item->Count = count;
  item->Colour = colour;
  return item;
}

class MessageChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    view_ = new TMessageChild(1, [this](int32_t e, int32_t n) { events_.emplace_back(e, n); });
    view_->OnFormCreate();
  }
  // Runs while events_ is still alive, because the callback writes to it as the view is destroyed.
  // Deleting null does nothing, so a test that deletes the view itself must set view_ to null.
  void TearDown() override { delete view_; }

  QString Cell(int row, int col) const {
    return view_->Model().data(view_->Model().index(row, col), Qt::DisplayRole).toString();
  }
  int Rows() const { return view_->Model().rowCount(); }

  TMessageChild* view_ = nullptr;
  std::vector<std::pair<int32_t, int32_t>> events_;
};

TEST_F(MessageChildTest, RowsAreGroupedByDateOldestFirst) {
  // Three messages of one day make four rows, the date row being row 0. The third has no session
  // and a count of 5, shown as "c (5)".
  view_->UpdateMessages({Msg(0, mkInfo, 5, 10, 0, 0, "a"), Msg(1, mkInfo, 5, 10, 0, 0, "b"),
                         Msg(kNoSession, mkInfo, 5, 10, 0, 1, "c", 5)});
  ASSERT_EQ(Rows(), 4);
  EXPECT_EQ(Cell(0, 2), "2024-03-05");
  EXPECT_EQ(Cell(0, 0), "");
  EXPECT_EQ(Cell(1, 0), "A");
  EXPECT_EQ(Cell(1, 1), "10:00:00");
  EXPECT_EQ(Cell(2, 0), "B");
  EXPECT_EQ(Cell(2, 1), "");  // same time as the row before
  EXPECT_EQ(Cell(3, 0), " ");  // no session
  EXPECT_EQ(Cell(3, 1), "10:00:01");
  EXPECT_EQ(Cell(3, 2), "c (5)");

  // Two days need two date rows, at 0 and 2, so two messages again fill four rows.
  view_->UpdateMessages({Msg(0, mkInfo, 5, 23, 0, 0, "a"), Msg(0, mkInfo, 6, 1, 0, 0, "b")});
  ASSERT_EQ(Rows(), 4);
  EXPECT_EQ(Cell(0, 2), "2024-03-05");
  EXPECT_EQ(Cell(2, 2), "2024-03-06");
  view_->UpdateMessages({});
  EXPECT_EQ(Rows(), 0);
}

TEST_F(MessageChildTest, LimitKeepsTheNewestRows) {
  TMessageSnapshot list;
  // One message a second: number 199 gets 10:03:19. Rising times keep the order plain, so the
  // newest are the highest numbers.
  for (int i = 0; i < 200; ++i) list.push_back(Msg(0, mkInfo, 5, 10, i / 60, i % 60, std::to_string(i)));
  view_->UpdateMessages(list);
  // The limit counts the date row too: 1 date and 99 messages, 101 to 199.
  ASSERT_EQ(Rows(), 100);
  EXPECT_EQ(Cell(0, 2), "2024-03-05");
  EXPECT_EQ(Cell(1, 2), "101");
  EXPECT_EQ(Cell(99, 2), "199");
  // Takes effect at once, without a new list. The negative value below is refused and leaves 10 in
  // force.
  view_->SetLimit(10);
  EXPECT_EQ(Rows(), 10);
  EXPECT_EQ(Cell(9, 2), "199");
  view_->SetLimit(-1);
  EXPECT_EQ(view_->Limit(), 10);
}

TEST_F(MessageChildTest, NewWarningShowsTheWindowNewInfoDoesNot) {
  view_->hide();
  TMessageSnapshot list{Msg(0, mkInfo, 5, 10, 0, 0, "i")};
  view_->UpdateMessages(list);
  EXPECT_FALSE(view_->isVisible());
  list.push_back(Msg(0, mkWarning, 5, 10, 0, 1, "w"));
  view_->UpdateMessages(list);
  EXPECT_TRUE(view_->isVisible());
  view_->hide();
  // The same list still holds the warning, but it was there before, so a window the user has
  // hidden stays hidden.
  view_->UpdateMessages(list);  // nothing new
  EXPECT_FALSE(view_->isVisible());
}

TEST_F(MessageChildTest, ColoursFollowSessionAndKind) {
  // Session colours hold red in the lowest byte: 0x000080 becomes QColor(0x80, 0, 0), a dark red
  // that needs white text.
  view_->UpdateMessages({Msg(0, mkError, 5, 10, 0, 0, "e", 1, 0x000080),
                         Msg(0, mkWarning, 5, 10, 0, 1, "w", 1, 0xFFFF00),
                         Msg(0, mkInfo, 5, 10, 0, 2, "i", 1, 0xFFFF00)});
  const auto& m = view_->Model();
  auto colour = [&](int row, int col, int role) {
    return m.data(m.index(row, col), role).value<QColor>();
  };
  EXPECT_EQ(colour(1, 0, Qt::BackgroundRole), QColor(0x80, 0, 0));
  EXPECT_EQ(colour(1, 0, Qt::ForegroundRole), QColor(Qt::white));  // dark session colour
  EXPECT_EQ(colour(2, 0, Qt::ForegroundRole), QColor(Qt::black));
  EXPECT_EQ(colour(1, 2, Qt::ForegroundRole), QColor(Qt::red));
  EXPECT_EQ(colour(2, 2, Qt::ForegroundRole), QColor(Qt::blue));
  EXPECT_EQ(colour(3, 2, Qt::ForegroundRole), QColor(Qt::black));
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::BackgroundRole).isValid());  // date row
}

TEST_F(MessageChildTest, ClosingHidesAndSettingsKeepVisibilityAndColumns) {
  view_->show();
  // Accepts either result of close(); what counts is that the window is gone from sight.
  EXPECT_TRUE(view_->close() == false || !view_->isVisible());
  EXPECT_FALSE(view_->isVisible());
  EXPECT_TRUE(events_.empty());  // hidden, not destroyed
  TAppSettings s;
  view_->ListView()->setColumnWidth(1, 70);
  view_->SaveSettings(s, "ViewMessage_");
  EXPECT_EQ(s.GetString("ViewMessage_Visible", ""), "False");
  EXPECT_EQ(s.GetString("ViewMessage_DefaultSettings", ""), "False");
  // Cuts off the first column's width, which the test never set, and compares only the 70 given to
  // column 1.
  EXPECT_EQ(s.GetString("ViewMessage_Columns", "").substr(s.GetString("ViewMessage_Columns", "").find(' ') + 1), "70 ");

  TMessageChild other(2, {});
  other.OnFormCreate();
  // The second width is unreadable on purpose: column 0 takes 30 and column 1 keeps its 64.
  s.SetString("ViewMessage_Columns", "30 x ");
  s.SetBool("ViewMessage_Visible", true);
  other.ReadSettings(s, "ViewMessage_");
  EXPECT_EQ(other.ListView()->columnWidth(0), 30);
  EXPECT_EQ(other.ListView()->columnWidth(1), 64);  // not a number: unchanged
  EXPECT_TRUE(other.isVisible());
  // Told once, and the text stays through a save while the widths stay as read.
  const std::vector<std::string> told = s.TakeBadValueTexts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Settings: ViewMessage_Columns=30 x  has a width that is not a whole number, read as 30 64");
  other.SaveSettings(s, "ViewMessage_");
  EXPECT_EQ(s.GetString("ViewMessage_Columns", ""), "30 x ");
  // Only a real change of width replaces the stored text, which then holds the current widths of
  // both columns.
  other.ListView()->setColumnWidth(1, 80);
  other.SaveSettings(s, "ViewMessage_");
  EXPECT_EQ(s.GetString("ViewMessage_Columns", ""), "30 80 ");
}

TEST_F(MessageChildTest, ButtonsRunTheMainWindowActions) {
  QAction clear(QStringLiteral("Clear Messages"));
  QAction save(QStringLiteral("Save Messages"));
  int cleared = 0, saved = 0;
  QObject::connect(&clear, &QAction::triggered, [&] { ++cleared; });
  QObject::connect(&save, &QAction::triggered, [&] { ++saved; });
  view_->BindActions(&clear, &save);
  view_->ClearButton()->click();
  view_->SaveButton()->click();
  view_->SaveButton()->click();
  // Unequal numbers of clicks would show up buttons bound to each other's action.
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(saved, 2);
}

TEST_F(MessageChildTest, DestroyingReportsOnceAndClearsTheGlobal) {
  EXPECT_EQ(MessageChild, view_);
  delete view_;
  // Keeps TearDown from deleting the view a second time.
  view_ = nullptr;
  EXPECT_EQ(MessageChild, nullptr);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], std::make_pair(kChildDestroyed, 1));
}

}  // namespace
}  // namespace qmx
