// Writing an answer, already laid out, to a connection.
#include <array>

#include "platform/http/server_internal.h"

namespace vorkel::platform::http::detail {

asio::awaitable<beast::error_code> WriteAll(Conn& conn, std::string_view head,
                                            std::string_view body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(conn.stream, buffers, kTuple);
  (void)n;
  co_return ec;
}

}  // namespace vorkel::platform::http::detail
