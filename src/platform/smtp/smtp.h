// Sending one ready-made message over SMTP on libcurl: implicit TLS, STARTTLS, AUTH PLAIN,
// certificate checks. PLAIN credentials never cross a link without TLS unless the server is
// the local host ("localhost", "127.0.0.1" or "::1").
//
// Thread-safe: each Send opens, uses and closes its own connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::smtp {

enum class Security {
  kImplicitTLS,        // TLS from the first byte (port 465)
  kStartTLS,           // plain greeting, then STARTTLS; a server that does not offer or refuses
                       // it fails the send
  kStartTLSIfOffered,  // STARTTLS when the server offers it (then it must succeed), else plain
  kPlain,              // never upgrade, even when the server offers STARTTLS
};

// 465: kImplicitTLS; 587: kStartTLS; any other port: kStartTLSIfOffered.
Security SecurityForPort(int port);

struct Options {
  std::string host;  // server name; also the name its certificate must carry
  int port = 465;
  Security security = Security::kImplicitTLS;
  // Send AUTH PLAIN (empty authorisation identity) with these credentials. When the link is
  // not encrypted and the host is not local, the send fails before anything goes out.
  bool authenticate = false;
  std::string user;
  std::string password;
  std::string helo_name = "localhost";  // the EHLO/HELO argument
  std::chrono::milliseconds connect_timeout{15000};
  // The whole dialogue, connect included; a silent server cannot hold a sender longer.
  std::chrono::milliseconds timeout{60000};
  std::string ca_file;  // trust only this PEM file instead of the system roots; for tests
};

struct Message {
  std::string from;             // envelope sender, without angle brackets
  std::vector<std::string> to;  // envelope recipients, without angle brackets
  std::string data;             // the message as sent: header lines, CRLF, body (dot-stuffing
                                // is done here)
};

// Runs the dialogue: greeting, EHLO (HELO when refused), the TLS step of `security`,
// AUTH PLAIN when asked, MAIL FROM, RCPT TO for each recipient, DATA, QUIT. Fails with
// "smtp: A line must not contain CR or LF" for an address holding CR, LF or NUL, with
// "smtp: refusing PLAIN authentication over an unencrypted connection to HOST", with
// "smtp: server doesn't support AUTH" when authentication was asked and the server offers
// none, with the server's reply ("535 5.7.8 ...") when it refuses a step, and otherwise with
// the connection or TLS failure ("dial tcp HOST:PORT: connect: connection refused",
// "tls: failed to verify certificate: ...", "smtp: timeout after N ms").
Result<void> Send(const Options& options, const Message& message);

}  // namespace vorkel::platform::smtp
