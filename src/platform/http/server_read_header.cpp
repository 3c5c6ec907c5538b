// Reading a request header off a connection.
#include "platform/http/server_internal.h"

namespace vorkel::platform::http::detail {

asio::awaitable<beast::error_code> ReadHeader(Conn& conn, beast::flat_buffer& buffer,
                                              RequestParser& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buffer, parser, kTuple);
  (void)n;
  co_return ec;
}

}  // namespace vorkel::platform::http::detail
