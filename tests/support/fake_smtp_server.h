// A small SMTP server on 127.0.0.1 that receives real mails for tests.
//
// Modes: plain (STARTTLS offered unless turned off) or implicit TLS, both with the test
// certificate (support/test_cert.h); authentication can be offered, refused or left out.
// Every command verb is recorded with whether the link was encrypted, so a test can prove
// that credentials never crossed a plain link.
//
// Thread-safe; the destructor stops the server and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorkel::testing {

struct ReceivedMail {
  std::string helo;               // the EHLO or HELO argument
  std::string mail_from;          // the MAIL FROM argument as sent ("<a@b> BODY=8BITMIME")
  std::vector<std::string> rcpt;  // the RCPT TO arguments as sent ("<c@d>")
  std::string data;               // the message, dot-stuffing undone, without the final "."
  bool tls = false;               // the link was encrypted
  bool authenticated = false;
  std::string auth_user;  // from AUTH PLAIN
  std::string auth_password;
};

class FakeSmtpServer {
 public:
  struct Options {
    bool implicit_tls = false;     // TLS from the first byte
    bool offer_starttls = true;    // plain mode: offer STARTTLS
    bool refuse_starttls = false;  // answer STARTTLS with 454
    bool offer_auth = true;        // advertise AUTH PLAIN
    bool refuse_auth = false;      // answer AUTH with 535
    bool wrong_name = false;       // present the certificate for "other.test"
    std::string refuse_mail = "";  // answer MAIL with this reply line when not empty
  };

  FakeSmtpServer();
  explicit FakeSmtpServer(Options options);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  std::vector<ReceivedMail> Mails() const;
  // Waits until at least `n` mails have arrived; false on time-out.
  bool WaitForMails(size_t n, std::chrono::milliseconds timeout) const;
  // The command verbs received, in order, each followed by "+tls" when the link was encrypted
  // ("EHLO", "STARTTLS", "EHLO+tls", "AUTH+tls", ...).
  std::vector<std::string> Commands() const;

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);

  const Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Guards the members below.
  mutable std::mutex mu_;
  mutable std::condition_variable mail_cv_;
  std::vector<ReceivedMail> mails_;
  std::vector<std::string> commands_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::vector<std::thread> workers_;
};

}  // namespace vorkel::testing
