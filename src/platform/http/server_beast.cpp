// The compiled part of Beast, built here once (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
