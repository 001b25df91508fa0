// The mail tests' loopback SMTP server, shared with the notification tests.
#include "mail/smtp_test_server.cpp"
