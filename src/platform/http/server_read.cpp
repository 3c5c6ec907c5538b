// Reading raw bytes and request bodies off a connection.
#include "platform/http/server_internal.h"

namespace vorkel::platform::http::detail {

// Reads at most 4096 bytes and commits them only on success, so a failed, timed-out or cancelled
// read leaves the buffer as it was.
asio::awaitable<beast::error_code> ReadSome(Conn& conn, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await conn.stream.async_read_some(buffer.prepare(4096), kTuple);
  if (!ec) buffer.commit(n);
  co_return ec;
}

asio::awaitable<beast::error_code> ReadBodySome(Conn& conn, beast::flat_buffer& buffer,
                                                RequestParser& parser) {
  // The parser consumes what is already buffered first; its body_limit and header_limit errors are
  // returned here as the code.
  auto [ec, n] = co_await bhttp::async_read_some(conn.stream, buffer, parser, kTuple);
  (void)n;
  co_return ec;
}

}  // namespace vorkel::platform::http::detail
