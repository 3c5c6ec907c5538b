/*
 * Tests for Send against FakeSmtpServer on loopback, which records the commands it receives and
 * the mails it accepts. Local points Options at that server with the test CA, a security mode and
 * a 10 s timeout. The cases cover implicit TLS, required and optional STARTTLS, plain connections,
 * AUTH, plain credentials to other hosts, certificate, timeout and connection failures, refused
 * steps, addresses containing line breaks, and the choice of security by port.
 */
#include "platform/smtp/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/closed_port.h"
#include "support/fake_smtp_server.h"
#include "support/test_cert.h"

namespace vorkel::platform::smtp {
namespace {

using ::testing::ElementsAre;
using testing::FakeSmtpServer;

// The body ends with a line that starts with ".", so dot-stuffing on the wire is exercised. The
// server must still receive the text unchanged.
const std::string kMessage =
    "From: Vorkel <alerts@vorkel.test>\r\nTo: ops@example.test\r\nSubject: =?UTF-8?B?5rWL6K+V?=\r\n"
    "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "PGI+aGk8L2I+\r\n.a line that starts with a dot";

Options Local(const FakeSmtpServer& server, Security security) {
  Options o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.security = security;
  o.ca_file = testing::GetTestCert().ca_file;
  o.timeout = std::chrono::seconds(10);
  return o;
}

Message Mail() { return Message{"alerts@vorkel.test", {"ops@example.test"}, kMessage}; }

// rfind with position 0 is a prefix test, so "MAIL" matches recorded commands that begin with it.
bool SawCommand(const FakeSmtpServer& server, const std::string& verb) {
  auto cmds = server.Commands();
  return std::any_of(cmds.begin(), cmds.end(),
                     [&](const std::string& c) { return c.rfind(verb, 0) == 0; });
}

TEST(Smtp, ImplicitTLSAuthenticatesAndDelivers) {
  FakeSmtpServer server({.implicit_tls = true});
  Options o = Local(server, Security::kImplicitTLS);
  o.authenticate = true;
  o.user = "mailer";
  o.password = "s3cret";
  auto sent = Send(o, Mail());
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_TRUE(m.tls);
  EXPECT_TRUE(m.authenticated);
  EXPECT_EQ(m.auth_user, "mailer");
  EXPECT_EQ(m.auth_password, "s3cret");
  EXPECT_EQ(m.helo, "localhost");
  // The first 20 characters are exactly the bracketed sender address, so anything the server
  // recorded after it is ignored.
  EXPECT_EQ(m.mail_from.substr(0, 20), "<alerts@vorkel.test>");
  EXPECT_THAT(m.rcpt, ElementsAre("<ops@example.test>"));
  EXPECT_EQ(m.data, kMessage);  // dot-stuffed on the wire, whole again at the server
}

TEST(Smtp, ImplicitTLSAuthenticatesEvenWithAnEmptyUser) {
  FakeSmtpServer server({.implicit_tls = true});
  Options o = Local(server, Security::kImplicitTLS);
  o.authenticate = true;
  // With authenticate set and no user given, AUTH is still sent and records an empty user.
  ASSERT_TRUE(Send(o, Mail()).ok());
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_TRUE(server.Mails()[0].authenticated);
  EXPECT_EQ(server.Mails()[0].auth_user, "");

  FakeSmtpServer refusing({.implicit_tls = true, .refuse_auth = true});
  auto r = Send(Local(refusing, Security::kImplicitTLS), Mail());
  // Without authenticate, the server that refuses AUTH is never asked and accepts the mail.
  ASSERT_TRUE(r.ok()) << "no authentication asked";
  Options with_auth = Local(refusing, Security::kImplicitTLS);
  with_auth.authenticate = true;
  r = Send(with_auth, Mail());
  ASSERT_FALSE(r.ok());
  // The server's 535 reply is returned word for word.
  EXPECT_EQ(r.error().message(), "535 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(refusing.Mails().size(), 1u);  // only the unauthenticated one
}

TEST(Smtp, StartTLSUpgradesBeforeAuthentication) {
  FakeSmtpServer server;
  Options o = Local(server, Security::kStartTLS);
  o.authenticate = true;
  o.user = "mailer";
  o.password = "pw";
  auto r = Send(o, Mail());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_TRUE(server.Mails()[0].tls);
  // Commands sent after the upgrade are recorded with "+tls". The order must be EHLO, STARTTLS,
  // EHLO again over TLS, and then AUTH.
  auto cmds = server.Commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "EHLO");
  EXPECT_EQ(cmds[1], "STARTTLS");
  EXPECT_EQ(cmds[2], "EHLO+tls");
  EXPECT_EQ(cmds[3], "AUTH+tls");
}

// When STARTTLS is required, a missing offer gets the client's own message and a refusal gets the
// server's reply. In both cases no MAIL command is sent.
TEST(Smtp, RequiredStartTLSFailsWhenMissingOrRefused) {
  struct Case {
    FakeSmtpServer::Options server;
    std::string error;
  } cases[] = {
      {{.offer_starttls = false}, "smtp: server doesn't support STARTTLS"},
      {{.refuse_starttls = true}, "454 4.7.0 TLS not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeSmtpServer server(c.server);
    auto r = Send(Local(server, Security::kStartTLS), Mail());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(server.Mails().empty());
    EXPECT_FALSE(SawCommand(server, "MAIL"));
  }
}

TEST(Smtp, StartTLSIfOfferedUpgradesOrStaysPlain) {
  FakeSmtpServer offering;
  ASSERT_TRUE(Send(Local(offering, Security::kStartTLSIfOffered), Mail()).ok());
  ASSERT_EQ(offering.Mails().size(), 1u);
  EXPECT_TRUE(offering.Mails()[0].tls);

  FakeSmtpServer plain({.offer_starttls = false});
  ASSERT_TRUE(Send(Local(plain, Security::kStartTLSIfOffered), Mail()).ok());
  ASSERT_EQ(plain.Mails().size(), 1u);
  EXPECT_FALSE(plain.Mails()[0].tls);

  FakeSmtpServer refusing({.refuse_starttls = true});
  auto r = Send(Local(refusing, Security::kStartTLSIfOffered), Mail());
  ASSERT_FALSE(r.ok());
  // In if-offered mode a refusal is still fatal, with the server reply after a "STARTTLS refused"
  // prefix.
  EXPECT_EQ(r.error().message(), "smtp: STARTTLS refused: 454 4.7.0 TLS not available");
  EXPECT_TRUE(refusing.Mails().empty());

  FakeSmtpServer never;
  ASSERT_TRUE(Send(Local(never, Security::kPlain), Mail()).ok());
  EXPECT_FALSE(never.Mails()[0].tls);
  // Plain mode never sends STARTTLS, even though this server offers it.
  EXPECT_FALSE(SawCommand(never, "STARTTLS"));
}

TEST(Smtp, PlainCredentialsGoOnlyToTheLocalHost) {
  FakeSmtpServer server({.offer_starttls = false});
  Options local = Local(server, Security::kPlain);
  local.authenticate = true;
  local.user = "mailer";
  local.password = "pw";
  ASSERT_TRUE(Send(local, Mail()).ok());
  EXPECT_TRUE(server.Mails()[0].authenticated);

  Options remote = local;
  remote.host = "mail.example.test";
  // Plain credentials to a remote name are refused before anything is sent, with the host named in
  // the message.
  auto r = Send(remote, Mail());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "smtp: refusing PLAIN authentication over an unencrypted connection to "
            "mail.example.test");

  // A name that is not the local host by name, served here, without STARTTLS on offer: the
  // upgrade becomes required and nothing is sent.
  FakeSmtpServer no_tls({.offer_starttls = false});
  Options named = Local(no_tls, Security::kStartTLSIfOffered);
  named.host = "smtp.localhost";
  named.authenticate = true;
  named.user = "mailer";
  named.password = "pw";
  r = Send(named, Mail());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "smtp: server doesn't support STARTTLS");
  EXPECT_FALSE(SawCommand(no_tls, "AUTH"));
  EXPECT_TRUE(no_tls.Mails().empty());
}

TEST(Smtp, AuthenticationAskedButNotOfferedFails) {
  FakeSmtpServer server({.implicit_tls = true, .offer_auth = false});
  Options o = Local(server, Security::kImplicitTLS);
  o.authenticate = true;
  auto r = Send(o, Mail());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "smtp: server doesn't support AUTH");
  EXPECT_TRUE(server.Mails().empty());
}

TEST(Smtp, ConnectionAndCertificateFailures) {
  FakeSmtpServer tls({.implicit_tls = true});
  Options untrusted = Local(tls, Security::kImplicitTLS);
  // Without the CA file the test certificate has no trusted issuer.
  untrusted.ca_file.clear();
  auto r = Send(untrusted, Mail());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  FakeSmtpServer wrong_name({.implicit_tls = true, .wrong_name = true});
  r = Send(Local(wrong_name, Security::kImplicitTLS), Mail());
  ASSERT_FALSE(r.ok());
  // This certificate does not cover the address connected to, so verification fails and no mail is
  // accepted.
  EXPECT_EQ(r.error().message(),
            "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1");
  EXPECT_TRUE(wrong_name.Mails().empty());

  // A listener that never greets: connections wait in its backlog.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system choose a port, and getsockname reads the chosen
  // one back. The socket is never accepted from, so connections complete in the backlog but no
  // greeting ever arrives.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Options silent;
  silent.host = "127.0.0.1";
  silent.port = ntohs(addr.sin_port);
  silent.security = Security::kPlain;
  silent.timeout = std::chrono::milliseconds(500);
  r = Send(silent, Mail());
  ASSERT_FALSE(r.ok());
  const std::string where = "127.0.0.1:" + std::to_string(silent.port);
  // The plain timeout of 500 ms is named in the message, together with host and port.
  EXPECT_EQ(r.error().message(), "smtp: timeout after 500 ms talking to " + where);
  // Over implicit TLS the silence falls in the connect phase: that limit is the one named.
  Options silent_tls = silent;
  silent_tls.security = Security::kImplicitTLS;
  // With TLS the handshake waits in the connect phase, so the error names the 300 ms connect limit
  // rather than the 5000 ms timeout.
  silent_tls.connect_timeout = std::chrono::milliseconds(300);
  silent_tls.timeout = std::chrono::milliseconds(5000);
  r = Send(silent_tls, Mail());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "smtp: timeout after 300 ms talking to " + where);
  close(fd);

  // ClosedPort provides a port with no listener, so connecting is refused and the message reports
  // the dial failure.
  testing::ClosedPort refusing;
  silent.port = refusing.port();
  r = Send(silent, Mail());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(silent.port) +
                                     ": connect: connection refused");
}

TEST(Smtp, ARefusedStepReportsTheServersReply) {
  FakeSmtpServer server(
      {.offer_starttls = false, .refuse_mail = "530 5.7.0 Must issue a STARTTLS command first"});
  auto r = Send(Local(server, Security::kPlain), Mail());
  ASSERT_FALSE(r.ok());
  // The server's refusal of MAIL is returned as the error, and QUIT is still sent afterwards.
  EXPECT_EQ(r.error().message(), "530 5.7.0 Must issue a STARTTLS command first");
  EXPECT_TRUE(SawCommand(server, "QUIT"));
  EXPECT_TRUE(server.Mails().empty());
}

TEST(Smtp, AddressesWithLineBreaksAreRefused) {
  FakeSmtpServer server;
  for (std::string bad :
       {std::string("a@b.test\r\nRCPT TO:<x@y>"), std::string("a@b\n"), std::string("a\0b@c", 5)}) {
    Message from = Mail();
    from.from = bad;
    auto r = Send(Local(server, Security::kPlain), from);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "smtp: A line must not contain CR or LF");
    Message to = Mail();
    to.to = {bad};
    EXPECT_FALSE(Send(Local(server, Security::kPlain), to).ok());
  }
  // A CR, LF or NUL in the sender or a recipient is rejected before connecting, so the server
  // records no commands at all.
  EXPECT_TRUE(server.Commands().empty());
}

TEST(Smtp, SecurityFollowsThePort) {
  // Port 465 selects implicit TLS and 587 requires STARTTLS. Any other port, such as 25 or 2525,
  // upgrades only when STARTTLS is offered.
  EXPECT_EQ(SecurityForPort(465), Security::kImplicitTLS);
  EXPECT_EQ(SecurityForPort(587), Security::kStartTLS);
  EXPECT_EQ(SecurityForPort(25), Security::kStartTLSIfOffered);
  EXPECT_EQ(SecurityForPort(2525), Security::kStartTLSIfOffered);
}

}  // namespace
}  // namespace vorkel::platform::smtp
