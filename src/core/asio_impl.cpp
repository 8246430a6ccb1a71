// The one translation unit that compiles Asio's, Asio SSL's and Beast's
// sources (separate compilation keeps every other file's build cheap).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
