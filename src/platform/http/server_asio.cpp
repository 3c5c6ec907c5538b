// The compiled part of Asio, built here once instead of inline in every file of the server
// (BOOST_ASIO_SEPARATE_COMPILATION); Beast's is in server_beast.cpp.
#include <boost/asio/impl/src.hpp>
