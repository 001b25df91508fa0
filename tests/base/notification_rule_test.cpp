#include <gtest/gtest.h>

#include <string>

#include "base/notification.h"
#include "base/settings_store.h"

namespace qmx {
namespace {

// A rule's line round-trips through a read and a save, also when a popup's
// text holds the ", " that separates the parts.
TEST(NotificationRule, ALineRoundTripsWhateverItsTextHolds) {
  const struct {
    const char* line;
    const char* subject;
    int notifyClass;
  } cases[] = {
      {"True, 2, -1, 0, , Clock lost, 3", "Clock lost", 3},
      {"True, 2, 1, 0, , Clock lost, check the cable, 3", "Clock lost, check the cable", 3},
      {"False, 2, -1, 1, , a, b, c, 0", "a, b, c", 0},
      {"True, 0, -1, 0, ops@lab.test, Alarm,lab, 5", "Alarm,lab", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TAppSettings s;
    s.SetInteger("INI_Version", 5);
    s.SetString("Notification_1", c.line);
    auto n = TNotification::CreateFromSettings(s, "Notification_1");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Subject, c.subject);
    EXPECT_EQ(n->NotifyClass, c.notifyClass);
    EXPECT_TRUE(s.TakeBadValueTexts().empty());
    n->SaveSettings(s, "Notification_1");
    EXPECT_EQ(s.GetString("Notification_1", ""), c.line);
  }
}

}  // namespace
}  // namespace qmx
