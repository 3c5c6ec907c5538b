/*
 * Runs an SMTP server on a free loopback port. An acceptor thread hands each connection to its own
 * worker thread, which holds a minimal line-based SMTP dialogue through a Conn that reads and
 * writes either raw TCP or an OpenSSL session. The constructor binds the socket, builds the TLS
 * context from the test certificate that Options selects, and only then starts the acceptor.
 * Workers share the mu_-guarded lists of commands and finished mails, and wake WaitForMails
 * through mail_cv_ after each DATA. Shutdown sets stopping_, shuts down open sockets so blocked
 * reads fail, joins the acceptor before the workers, and frees the TLS context last.
 */
#include "support/fake_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "support/test_cert.h"

namespace vorkel::testing {
namespace {

// Prints the failing step with errno's text and aborts, so a set-up failure ends the process
// instead of leaving a half-built server.
[[noreturn]] void AbortOn(const char* what) {
  std::perror(what);
  std::abort();
}

std::string Upper(std::string s) {
  // Casts through unsigned char because toupper on a negative char is undefined; verbs are
  // compared in upper case, so "ehlo" and "EHLO" match.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// One client link: the socket, a TLS session layered on it once StartTLS succeeds, and any bytes
// read past the last complete line.
struct FakeSmtpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;

  ~Conn() { Close(); }
  void Close() {
    // Frees the TLS session before closing the descriptor it uses; resetting both makes a second
    // Close, such as the destructor after Serve, do nothing.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool ReadLine(std::string* line) {
    for (;;) {
      // Returns one CRLF-terminated line without its terminator and keeps the bytes after it for
      // the next call; a bare LF does not end a line.
      size_t nl = buffer.find("\r\n");
      if (nl != std::string::npos) {
        *line = buffer.substr(0, nl);
        buffer.erase(0, nl + 2);
        return true;
      }
      // Fails once more than 1 MiB is buffered with no CRLF, so a client that never ends a line
      // cannot grow the buffer without bound.
      if (buffer.size() > 1 << 20) return false;
      char chunk[8192];
      // Reads through the TLS session once StartTLS has set one, and straight from the socket
      // otherwise; zero or a negative value means the peer closed or the read failed.
      ssize_t n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Write(const std::string& text) {
    // Adds the final CRLF that every reply needs; multi-line replies such as the EHLO answer
    // already carry their inner CRLFs.
    const std::string out = text + "\r\n";
    size_t off = 0;
    // Loops because send and SSL_write may accept only part of the text; MSG_NOSIGNAL stops a
    // closed peer from raising SIGPIPE on the plain path.
    while (off < out.size()) {
      ssize_t n = ssl ? SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off))
                      : send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool StartTLS(SSL_CTX* ctx) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_accept runs the whole server handshake on the blocking socket; clearing the error queue
    // leaves no stale entries from a failed handshake on this thread.
    const bool ok = SSL_accept(ssl) == 1;
    ERR_clear_error();
    return ok;
  }
};

FakeSmtpServer::FakeSmtpServer() : FakeSmtpServer(Options{}) {}

FakeSmtpServer::FakeSmtpServer(Options options) : options_(options) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) AbortOn("socket");
  int one = 1;
  // SO_REUSEADDR lets the address be bound again while earlier connections linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) AbortOn("bind");
  if (listen(listen_fd_, 16) != 0) AbortOn("listen");
  socklen_t len = sizeof addr;
  // The zero port in addr asked the kernel for any free port; getsockname reports which one it
  // chose.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  const TestCert& cert = GetTestCert();
  const std::string& cert_file = options_.wrong_name ? cert.other_cert_file : cert.cert_file;
  const std::string& key_file = options_.wrong_name ? cert.other_key_file : cert.key_file;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_file(ctx, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    AbortOn("TLS set-up");
  }
  ssl_ctx_ = ctx;
  // The acceptor starts last, once the port and the TLS context it relies on are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  {
    std::scoped_lock lock(mu_);
    // stopping_ is set under mu_, and AcceptLoop rechecks it under the same lock, so no worker can
    // be added after workers_ is swapped out below.
    stopping_ = true;
    for (const auto& c : open_) {
      // Uses shutdown rather than close: it wakes a worker blocked in recv or SSL_read, while the
      // descriptor stays owned by its Conn and cannot be reused under the worker.
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Wakes the acceptor's poll; even without this, the 100 ms poll timeout lets it notice
  // stopping_.
  shutdown(listen_fd_, SHUT_RDWR);
  // Joined before workers_ is taken, because the acceptor is the only thread that appends to that
  // list.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listen_fd_);
  // Freed only after every worker, and with it every SSL made from this context, has finished.
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<ReceivedMail> FakeSmtpServer::Mails() const {
  std::scoped_lock lock(mu_);
  return mails_;
}

bool FakeSmtpServer::WaitForMails(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_ before waiting and after each wake, so mails that arrived
  // earlier count and spurious wakes are ignored; the result is the predicate's final value.
  return mail_cv_.wait_for(lock, timeout, [&] { return mails_.size() >= n; });
}

std::vector<std::string> FakeSmtpServer::Commands() const {
  std::scoped_lock lock(mu_);
  return commands_;
}

void FakeSmtpServer::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long the loop runs after stopping_ is set, even if no wake-up
    // reaches poll.
    int r = poll(&p, 1, 100);
    if (stopping_) return;
    if (r <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::scoped_lock lock(mu_);
    // Rechecked under mu_ because the destructor may have taken workers_ between accept4 and here,
    // and a worker added now would never be joined; returning destroys conn, which closes the new
    // socket.
    if (stopping_) return;
    open_.push_back(conn);
    // open_ and the worker both hold the shared_ptr, so the destructor can still reach the
    // descriptor after the worker ends.
    workers_.emplace_back([this, conn] { Serve(conn); });
  }
}

void FakeSmtpServer::Serve(std::shared_ptr<Conn> conn) {
  // A client that drops the link makes SSL_write raise SIGPIPE; the write must only fail.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The signal mask is per thread, so this affects only this worker.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx_);
  // Collects the session's envelope; each completed DATA stores a copy in mails_, and a successful
  // STARTTLS resets it.
  ReceivedMail mail;
  auto run = [&] {
    // With implicit TLS the handshake comes before the greeting, and a failed handshake ends the
    // session without a reply.
    if (options_.implicit_tls && !conn->StartTLS(ctx)) return;
    mail.tls = options_.implicit_tls;
    if (!conn->Write("220 fake.test ESMTP ready")) return;
    std::string line;
    while (conn->ReadLine(&line)) {
      // Splits at the first space: "MAIL FROM:<a@b>" gives verb MAIL and arg "FROM:<a@b>"; a line
      // with no space is all verb with an empty arg.
      const size_t sp = line.find(' ');
      const std::string verb = Upper(line.substr(0, sp));
      const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      {
        std::scoped_lock lock(mu_);
        // Every line is recorded, known verb or not, tagged by whether the link was encrypted when
        // the line arrived.
        commands_.push_back(verb + (mail.tls ? "+tls" : ""));
      }
      bool ok = true;
      if (verb == "EHLO") {
        mail.helo = arg;
        std::string reply = "250-fake.test greets " + arg;
        // STARTTLS is advertised only on a plain link in plain mode, and only when offer_starttls
        // is set.
        if (!mail.tls && !options_.implicit_tls && options_.offer_starttls) {
          reply += "\r\n250-STARTTLS";
        }
        if (options_.offer_auth) reply += "\r\n250-AUTH PLAIN LOGIN";
        reply += "\r\n250-8BITMIME\r\n250 SIZE 10485760";
        ok = conn->Write(reply);
      } else if (verb == "HELO") {
        mail.helo = arg;
        ok = conn->Write("250 fake.test");
      } else if (verb == "STARTTLS") {
        // A second STARTTLS on an already encrypted link is refused, and so is every STARTTLS when
        // refuse_starttls is set.
        if (options_.refuse_starttls || mail.tls) {
          ok = conn->Write("454 4.7.0 TLS not available");
        } else {
          if (!conn->Write("220 2.0.0 Ready to start TLS") || !conn->StartTLS(ctx)) return;
          // Everything learned before the handshake, including the EHLO name, is dropped, so the
          // client must greet again; only the tls flag carries over.
          mail = ReceivedMail();
          mail.tls = true;
        }
      } else if (verb == "AUTH") {
        // For "PLAIN xyz", rest is "xyz", the text after the mechanism and its space; only the
        // first five characters are compared with PLAIN, ignoring case.
        std::string rest = arg.size() > 6 ? arg.substr(6) : "";
        if (Upper(arg.substr(0, 5)) != "PLAIN") {
          ok = conn->Write("504 5.5.4 Unrecognized authentication type");
        } else {
          if (rest.empty()) {
            // Without an initial response the client is prompted with 334, and its next line is
            // taken as the response.
            if (!conn->Write("334 ") || !conn->ReadLine(&rest)) return;
          }
          auto decoded = platform::crypto::Base64Decode(platform::crypto::Base64::kStd, rest);
          // Input that cannot be decoded becomes an empty string, which contains no NUL and is
          // therefore refused below.
          std::string plain = decoded.value_or("");
          size_t z1 = plain.find('\0');
          // The decoded text is authzid NUL user NUL password; for "\0bob\0pw", z1 is 0 and z2 is
          // 4, giving user "bob" and password "pw".
          size_t z2 = z1 == std::string::npos ? z1 : plain.find('\0', z1 + 1);
          if (options_.refuse_auth || z2 == std::string::npos) {
            ok = conn->Write("535 5.7.8 Authentication credentials invalid");
          } else {
            mail.authenticated = true;
            mail.auth_user = plain.substr(z1 + 1, z2 - z1 - 1);
            mail.auth_password = plain.substr(z2 + 1);
            ok = conn->Write("235 2.7.0 Authentication successful");
          }
        }
      } else if (verb == "MAIL") {
        // substr(5) drops "FROM:" and keeps the address with any parameters; a new MAIL also
        // clears the recipients of the previous transaction.
        mail.mail_from = arg.size() > 5 ? arg.substr(5) : "";
        mail.rcpt.clear();
        // refuse_mail is sent verbatim as the reply line, and the session continues either way.
        ok = conn->Write(options_.refuse_mail.empty() ? "250 2.1.0 Ok" : options_.refuse_mail);
      } else if (verb == "RCPT") {
        // substr(3) drops "TO:", leaving "<c@d>".
        mail.rcpt.push_back(arg.size() > 3 ? arg.substr(3) : "");
        ok = conn->Write("250 2.1.5 Ok");
      } else if (verb == "DATA") {
        if (!conn->Write("354 End data with <CR><LF>.<CR><LF>")) return;
        std::string body, data_line;
        bool first = true;
        for (;;) {
          if (!conn->ReadLine(&data_line)) return;
          // A lone dot ends the data; a leading dot on any other line is dot-stuffing and is
          // removed, so "..x" becomes ".x".
          if (data_line == ".") break;
          if (!data_line.empty() && data_line[0] == '.') data_line.erase(0, 1);
          // Lines are rejoined with CRLF between them and no CRLF at the end.
          if (!first) body += "\r\n";
          body += data_line;
          first = false;
        }
        // The stored mail is a copy, so later commands do not change it; the session's mail keeps
        // its sender and recipients after DATA.
        ReceivedMail done = mail;
        done.data = body;
        {
          std::scoped_lock lock(mu_);
          mails_.push_back(done);
        }
        // Notified after mu_ is released, so a woken waiter does not block straight away on the
        // lock.
        mail_cv_.notify_all();
        ok = conn->Write("250 2.0.0 Ok: queued");
      } else if (verb == "RSET" || verb == "NOOP") {
        ok = conn->Write("250 2.0.0 Ok");
      } else if (verb == "QUIT") {
        // The reply's outcome is ignored because the session ends either way.
        conn->Write("221 2.0.0 Bye");
        return;
      } else {
        ok = conn->Write("502 5.5.2 Error: command not recognized");
      }
      if (!ok) return;
    }
  };
  run();
  // Close runs under mu_ because the destructor reads conn->fd under the same lock; this way it
  // never shuts down a descriptor number that was closed and then reused.
  std::scoped_lock lock(mu_);
  conn->Close();
}

}  // namespace vorkel::testing
