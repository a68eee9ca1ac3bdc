#pragma once
// How a test reaches past a shipped class's interface (to break a lock as a
// failure while it was held would, or to fix a value the class draws at
// random): the class names `util::TestSeam<Itself>` a friend, and only a test
// target defines that specialisation, beside the tests that use it. The
// library itself never defines one, so it carries no method, flag or check
// for a test. A seam that no object can carry (the C interface's entry
// points) is compiled into the test build instead; see ffi/cabi.hpp.

namespace teleop::util {

template <class T>
struct TestSeam;

}  // namespace teleop::util
