/*
 * Exercises smtp_relay and EmailMsg. The tests cover the relay setting and its default, delivery
 * of headers and body to a test SMTP sink whose address is put in GLIMMET_SMTP_RELAY, and
 * quoted-printable for long lines. They also check header values that try to add headers, and the
 * EmailError texts for a failed transfer and a bad relay.
 */
#include "host/email.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/peers/peers.h"

namespace plindo::utils::email {
namespace {

class EmailTest : public ::testing::Test {
 protected:
  // Tests set the relay; clearing it afterwards keeps the next test on the default.
  void TearDown() override { unsetenv("GLIMMET_SMTP_RELAY"); }
};

TEST_F(EmailTest, RelayDefaultsToLocalPort25) {
  unsetenv("GLIMMET_SMTP_RELAY");
  EXPECT_EQ(smtp_relay(), "localhost:25");
  setenv("GLIMMET_SMTP_RELAY", "mail.example:2525", 1);
  EXPECT_EQ(smtp_relay(), "mail.example:2525");
}

TEST_F(EmailTest, MailReachesTheRelayWithHeadersAndBody) {
  glimmet_test::SmtpSink sink;
  setenv("GLIMMET_SMTP_RELAY", sink.relay().c_str(), 1);
  std::string body = "From: u@d\r\nTo: u@d\r\nSubject: s\r\n\r\nfirst\nsecond line\n.dot line";
  EmailMsg("u@example.org", "u@example.org", "glimmet Report -- Error", body).send();
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& m = mails[0];
  EXPECT_NE(m.find("From: u@example.org"), std::string::npos) << m;
  EXPECT_NE(m.find("To: u@example.org"), std::string::npos);
  EXPECT_NE(m.find("Subject: glimmet Report -- Error"), std::string::npos);
  EXPECT_NE(m.find("Date: "), std::string::npos);
  EXPECT_NE(m.find("Message-ID: <"), std::string::npos);
  // The body keeps its own header-like lines and every line, a leading dot included.
  EXPECT_NE(m.find("From: u@d\nTo: u@d\nSubject: s\n\nfirst\nsecond line\n.dot line"), std::string::npos)
      << m;
}

TEST_F(EmailTest, LongLinesAreEncodedRatherThanRefused) {
  glimmet_test::SmtpSink sink;
  setenv("GLIMMET_SMTP_RELAY", sink.relay().c_str(), 1);
  // 3000 characters is far over the 998 limit, so message() must switch to quoted-printable and
  // the relay must still accept the mail.
  std::string longline(3000, 'x');
  EmailMsg msg("a@b", "a@b", "s", "head\n" + longline);
  EXPECT_NE(msg.message().find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
  msg.send();
  ASSERT_EQ(sink.messages().size(), 1u);
}

TEST_F(EmailTest, HeaderValuesCannotStartNewHeaders) {
  EmailMsg msg("a@b", "a@b", "evil\r\nBcc: victim@x", "body");
  std::string m = msg.message();
  EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos) << m;
  // CR and LF each become a space, so the injected header stays inside the Subject value, with two
  // spaces.
  EXPECT_NE(m.find("Subject: evil  Bcc: victim@x\r\n"), std::string::npos) << m;
}

TEST_F(EmailTest, FailuresRaiseEmailError) {
  struct Case {
    std::string relay;
    std::string expect;
  };
  // The first relay passes the character check, so the failure comes from the transfer itself. The
  // second fails on "/" before any connection, and its message shows the value quoted.
  std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(glimmet_test::free_port()),
       "Could not send mail to a@b through smtp://127.0.0.1:"},
      {"host/../x", "Invalid mail relay setting GLIMMET_SMTP_RELAY='host/../x'"},
  };
  for (const auto& c : cases) {
    setenv("GLIMMET_SMTP_RELAY", c.relay.c_str(), 1);
    try {
      EmailMsg("a@b", "a@b", "s", "b").send();
      ADD_FAILURE() << "no error for " << c.relay;
    } catch (const EmailError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace plindo::utils::email
