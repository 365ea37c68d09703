// The sanitizer build switches coroutines through Boost.Context's ucontext fibers, which tell
// AddressSanitizer about every stack switch. Their per-thread record lives in a source file that the
// distribution's library (built for the default fcontext switch) does not contain, so it is here.

#if defined(BOOST_USE_UCONTEXT)
#include <boost/context/fiber_ucontext.hpp>

namespace boost::context::detail {

namespace {
thread_local fiber_activation_record* current_rec;
thread_local std::size_t counter;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (counter++ == 0) current_rec = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (--counter == 0) {
        delete current_rec;
        current_rec = nullptr;
    }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local static fiber_activation_record_initializer initializer;
    return current_rec;
}

}  // namespace boost::context::detail
#endif
