// The sanitizer build switches coroutines through Boost.Context's ucontext fibers, which tell
// AddressSanitizer about every stack switch. Their per-thread record lives in a source file that the
// distribution's library (built for the default fcontext switch) does not contain, so it is here.

#if defined(BOOST_USE_UCONTEXT)
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <ucontext.h>
#include <unistd.h>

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

namespace {

// AddressSanitizer writes a warning to standard error at the first swapcontext of the process, in the
// middle of whatever the server logs there. One annotated switch at start-up, with standard error
// pointed away, takes that warning where it does no harm.
ucontext_t quiet_main, quiet_side;
alignas(16) char quiet_stack[64 * 1024];

void QuietSide() {
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    __sanitizer_start_switch_fiber(nullptr, bottom, size);
    swapcontext(&quiet_side, &quiet_main);
}

struct QuietFirstSwitch {
    QuietFirstSwitch() {
        int saved = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        getcontext(&quiet_side);
        quiet_side.uc_stack.ss_sp = quiet_stack;
        quiet_side.uc_stack.ss_size = sizeof quiet_stack;
        quiet_side.uc_link = nullptr;
        makecontext(&quiet_side, QuietSide, 0);
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, quiet_stack, sizeof quiet_stack);
        swapcontext(&quiet_main, &quiet_side);
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
        if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
    }
} quiet_first_switch;

}  // namespace
#endif
