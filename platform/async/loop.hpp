#pragma once
// The engine's side of platform/async: it marks the code it runs on a connection's coroutine, and
// Asio-based clients find that coroutine's loop here to put their sockets on it.

#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/spawn.hpp>

namespace async {

// The stack of each coroutine the engine runs (connections, periodic tasks): the whole handler chain runs on
// it, so it holds the deepest chain with room to spare (hashing and other heavy work run on the blocking
// pool, not here), and whatever recurses over a request's input is bounded far below it (docs/architecture.md,
// "The stack of a connection"). Only the pages a connection touches become resident; a guard page below turns
// an overflow into a crash, not corruption. The sanitizer build's frames are several times larger.
#if defined(BOOST_USE_ASAN)
inline constexpr std::size_t kStackSize = 1024 * 1024;
#else
inline constexpr std::size_t kStackSize = 256 * 1024;
#endif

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
