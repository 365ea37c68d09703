#pragma once
// The engine's side of platform/async: it marks the code it runs on a connection's coroutine, and
// Asio-based clients find that coroutine's loop here to put their sockets on it.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>

namespace async {

// While alive, code on this thread runs on the coroutine of `yield`: the calls of async.hpp suspend it.
// `abandoned`, if given, is asked on a pool's thread just before work that this coroutine handed to the
// pool starts: true when nobody waits for that work's outcome any more (the client it is for has gone),
// and the work is dropped. It must stay callable from any thread while the coroutine waits for the work.
class CoroutineScope {
  public:
    explicit CoroutineScope(const boost::asio::yield_context& yield, const std::function<bool()>* abandoned = nullptr);
    ~CoroutineScope();
    CoroutineScope(const CoroutineScope&) = delete;
    CoroutineScope& operator=(const CoroutineScope&) = delete;

  private:
    const boost::asio::yield_context* previous_;
    const std::function<bool()>* previous_abandoned_;
};

// The current coroutine, nullptr off one.
const boost::asio::yield_context* CurrentYield();

}  // namespace async
