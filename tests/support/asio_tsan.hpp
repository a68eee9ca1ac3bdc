#pragma once
// Asio drops the count of an executor it keeps on the heap (a strand inside
// an any_io_executor) with a release decrement and an acquire fence before
// the delete. ThreadSanitizer under GCC 12 does not model fences, so that
// delete shows as a race with the last use on another thread. Only frames of
// that class are named.
#define TELEOP_ASIO_TSAN_SUPPRESSIONS "race:boost::asio::execution::detail::shared_target_executor\n"
