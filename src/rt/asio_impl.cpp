// Asio's and its TLS layer's compiled parts, built once for the whole
// library instead of in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
