// Beast's compiled parts, in a file of their own so that they build beside
// the WebSocket client rather than inside it.
#include <boost/beast/src.hpp>
