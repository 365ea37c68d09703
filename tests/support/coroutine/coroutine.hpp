#pragma once
// Runs code on a coroutine with a connection's stack, as the engine runs a request, so that a test sees what
// production sees: the stack a handler really has, and the calls of platform/async suspending instead of
// blocking. Exceptions thrown by the code are rethrown to the caller.

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "platform/async/async.hpp"
#include "platform/async/loop.hpp"

namespace testcoroutine {

// Runs fn() on a coroutine of a loop of its own, on this thread, and returns once it ended.
template <typename F>
void OnConnectionStack(F&& fn) {
    boost::asio::io_context loop;
    // Work handed to the pools resumes the coroutine through the loop: it must keep running until fn is done.
    auto busy = boost::asio::make_work_guard(loop);
    std::exception_ptr failure;
    boost::asio::spawn(
        loop, std::allocator_arg, boost::context::protected_fixedsize_stack(async::kStackSize),
        [&](boost::asio::yield_context yield) {
            {
                async::CoroutineScope scope(yield);
                try {
                    std::forward<F>(fn)();
                } catch (...) {
                    async::RethrowIfUnwinding();
                    failure = std::current_exception();
                }
            }
            busy.reset();
        },
        boost::asio::detached);
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace testcoroutine
