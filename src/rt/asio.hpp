#pragma once
// The Asio parts every runtime header needs; also the layer's precompiled
// header. Beast stays out of here: it lives in the few files that speak
// WebSocket.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace teleop::rt {
namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
}  // namespace teleop::rt
