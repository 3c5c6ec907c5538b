// Reading requests off a connection: the header, its checks and the body, in one coroutine
// per connection.
#include <optional>

#include "platform/http/server_internal.h"

namespace vorkel::platform::http {
namespace {

namespace asio = detail::asio;
namespace beast = detail::beast;
namespace bhttp = detail::bhttp;
using tcp = detail::tcp;
using detail::BodyBudget;

// A malformed request, as opposed to a peer that went away mid-message.
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Whether the message's transfer codings, when it has any, end in "chunked". Beast ignores
// any other list, which would leave the body to be read as the next request.
bool TransferCodingsFramed(const bhttp::fields& fields) {
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  std::string final_coding;
  for (auto it = first; it != last; ++it) {
    for (auto token : bhttp::token_list(it->value())) final_coding = std::string(token);
  }
  return beast::iequals(final_coding, "chunked");
}

// One request's share of the budget, given back when the request is done.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { budget_.Give(held_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  // Grows the share to `n` bytes; false when the budget has no room for it.
  bool GrowTo(uint64_t n) {
    if (n <= held_) return true;
    if (!budget_.Take(n - held_)) return false;
    held_ = n;
    return true;
  }

 private:
  BodyBudget& budget_;
  uint64_t held_ = 0;
};

}  // namespace

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    if (buffer.size() == 0) {
      conn->idle = true;
      if (stopping) co_return;
      conn->stream.expires_after(first ? options.header_timeout : options.idle_timeout);
      if (auto ec = co_await detail::ReadSome(*conn, buffer); ec) {
        co_return;  // Closed, timed out or cancelled by Shutdown.
      }
    }
    conn->idle = false;
    first = false;

    detail::RequestParser parser(options.max_field_bytes);
    parser.header_limit(options.max_header_bytes);
    // The limit depends on the route, known once the header is read.
    parser.body_limit(boost::none);
    conn->stream.expires_after(options.header_timeout);
    const auto hec = co_await detail::ReadHeader(*conn, buffer, parser);
    const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await WritePlain(*conn, 431, 11);
      } else if (IsParseError(hec)) {
        co_await WritePlain(*conn, 400, 11);
      }
      co_return;
    }
    const auto& head = parser.get();
    if (!TransferCodingsFramed(head.base())) {
      co_await WritePlain(*conn, 400, version);
      co_return;
    }
    Request req;
    req.method = std::string(head.method_string());
    if (auto set = SetRequestTarget(req, std::string_view(head.target().data(), head.target().size()));
        !set) {
      co_await WritePlain(*conn, 400, version);
      co_return;
    }
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : head) {
      req.header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string(field.value()));
    }
    if (req.host.empty()) req.host = req.header.Get("Host");
    req.remote_addr = conn->remote;

    const uint64_t limit = BodyLimit(req);
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      co_await WritePlain(*conn, 413, version);
      co_return;
    }
    parser.body_limit(limit);
    // The string body reserves a declared length at once: count it from the start.
    BodyReservation reservation(body_budget);
    if (declared && !reservation.GrowTo(*declared)) {
      co_await WritePlain(*conn, 503, version);
      co_return;
    }
    if (head.version() >= 11 && !parser.is_done()) {
      auto expect = head[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        conn->stream.expires_after(options.write_timeout);
        if (co_await detail::WriteAll(*conn, "HTTP/1.1 100 Continue\r\n\r\n", {})) co_return;
      }
    }
    conn->stream.expires_after(options.body_timeout);
    while (!parser.is_done()) {
      const auto bec = co_await detail::ReadBodySome(*conn, buffer, parser);
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await WritePlain(*conn, 413, version);
        } else if (bec == bhttp::error::header_limit) {
          co_await WritePlain(*conn, 431, version);
        } else if (IsParseError(bec)) {
          co_await WritePlain(*conn, 400, version);
        }
        co_return;  // Timed out, closed or cancelled otherwise.
      }
      if (!reservation.GrowTo(parser.get().body().size())) {
        co_await WritePlain(*conn, 503, version);
        co_return;
      }
    }
    conn->stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    req.body = std::move(parser.get().body());
    if (!co_await Answer(*conn, req, version, keep_alive)) co_return;
  }
}

}  // namespace vorkel::platform::http
