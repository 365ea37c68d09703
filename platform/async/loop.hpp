#pragma once
// The engine's side of platform/async: it marks the code it runs on a connection's coroutine, and
// Asio-based clients find that coroutine's loop here to put their sockets on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>

namespace async {

// While alive, code on this thread runs on the coroutine of `yield`: the calls of async.hpp suspend it.
class CoroutineScope {
  public:
    explicit CoroutineScope(const boost::asio::yield_context& yield);
    ~CoroutineScope();
    CoroutineScope(const CoroutineScope&) = delete;
    CoroutineScope& operator=(const CoroutineScope&) = delete;

  private:
    const boost::asio::yield_context* previous_;
};

// The current coroutine, nullptr off one.
const boost::asio::yield_context* CurrentYield();

}  // namespace async
