// SPDX-License-Identifier: GPL-3.0-or-later
// The signal handler of a run: the temporary file removed, or the crash of LibDsk on a source
// reported, before the process ends.
#include "driver/run_signals.h"

#include "common/errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarneld {

namespace {

// The crashes: a fault of the code that runs, or abort() after memory was found damaged.
constexpr std::array<int, 5> crash_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The other catchable signals whose default action ends the process (besides the real-time
// signals, which are counted at run time).
constexpr std::array<int, 17> other_ending_signals{
    SIGHUP,    SIGINT,  SIGQUIT, SIGTRAP,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

constexpr std::size_t alt_stack_bytes = 64 * 1024;

// The handler's state, prepared before it can run and changed only while every signal is
// held: the names to remove (folder -1 for a free slot), the crash message (null for none),
// and what this module replaced, to put back.
struct doomed_name {
    int folder = -1;
    bool is_folder = false;
    char name[NAME_MAX + 1];
};
// The private folder and its three files, and the two names the output path may make.
constexpr std::size_t doomed_slots = 6;
std::array<doomed_name, doomed_slots> doomed{};
const char* crash_text = nullptr; // the line for standard error, then the report for standard
std::size_t crash_len = 0;        // output
std::size_t crash_json_len = 0;
std::array<struct sigaction, NSIG> previous{};
std::array<bool, NSIG> installed{};
alignas(16) std::array<char, alt_stack_bytes> alt_stack;
stack_t previous_stack{};
bool stack_installed = false;

// Async-signal-safe.
bool is_crash(int sig) {
    for (int c : crash_signals) {
        if (c == sig) {
            return true;
        }
    }
    return false;
}

bool ends_process(int sig) {
    for (int s : other_ending_signals) {
        if (s == sig) {
            return true;
        }
    }
    return is_crash(sig) || (sig >= SIGRTMIN && sig <= SIGRTMAX);
}

// Async-signal-safe.
void write_all(int fd, const char* text, std::size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe only. The signal is held while this runs; re-raised at its default
// action, it ends the process as soon as the handler returns.
extern "C" void end_run_on_signal(int sig) {
    for (bool folders : {false, true}) {
        for (const doomed_name& d : doomed) {
            if (d.folder >= 0 && d.is_folder == folders) {
                unlinkat(d.folder, d.name, folders ? AT_REMOVEDIR : 0);
            }
        }
    }
    if (crash_text != nullptr && is_crash(sig)) {
        write_all(STDERR_FILENO, crash_text, crash_len);
        write_all(STDOUT_FILENO, crash_text + crash_len, crash_json_len);
        // The system call itself: a sanitizer's _exit interceptor takes locks, which the code
        // this signal interrupted may hold.
        syscall(SYS_exit_group, 1);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Installs the handler for every signal that what is armed now asks for and that is at its
// default action, and puts back every other one that it had replaced; likewise the
// alternate stack, when no other one is there. Called with every signal held.
void reconcile() {
    const bool file = std::any_of(doomed.begin(), doomed.end(),
                                  [](const doomed_name& d) { return d.folder >= 0; });
    const bool crash = crash_text != nullptr;
    struct sigaction handler {};
    handler.sa_handler = end_run_on_signal;
    handler.sa_flags = SA_ONSTACK;
    sigfillset(&handler.sa_mask);
    bool any = false;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!ends_process(sig)) {
            continue;
        }
        // A memory file and an unnamed temporary file need no clean-up: the kernel drops them
        // with the process. Only names of ours call for every ending signal.
        const bool wanted = file || (crash && is_crash(sig));
        if (wanted && !installed[sig]) {
            // Installed and looked at in one call; put straight back where it was not at its
            // default action. Every signal is held meanwhile, so none meets the handler that
            // is not meant for it.
            struct sigaction was {};
            if (sigaction(sig, &handler, &was) == 0) {
                if ((was.sa_flags & SA_SIGINFO) == 0 && was.sa_handler == SIG_DFL) {
                    previous[sig] = was;
                    installed[sig] = true;
                } else {
                    sigaction(sig, &was, nullptr);
                }
            }
        } else if (!wanted && installed[sig]) {
            sigaction(sig, &previous[sig], nullptr);
            installed[sig] = false;
        }
        any = any || installed[sig];
    }
    if (any && !stack_installed) {
        stack_t now{};
        if (sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) != 0) {
            stack_t ours{};
            ours.ss_sp = alt_stack.data();
            ours.ss_size = alt_stack.size();
            if (sigaltstack(&ours, nullptr) == 0) {
                previous_stack = now;
                stack_installed = true;
            }
        }
    } else if (!any && stack_installed) {
        sigaltstack(&previous_stack, nullptr);
        stack_installed = false;
    }
}

} // namespace

signals_held::signals_held() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
}

signals_held::~signals_held() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

sigpipe_held::sigpipe_held() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, &saved_);
}

sigpipe_held::~sigpipe_held() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

int signals_guard_name(int folder_fd, const char* name, bool folder) {
    const signals_held held;
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        doomed_name& d = doomed[i];
        if (d.folder < 0) {
            std::snprintf(d.name, sizeof d.name, "%s", name);
            d.is_folder = folder;
            d.folder = folder_fd;
            reconcile();
            return static_cast<int>(i);
        }
    }
    return -1;
}

void signals_release_name(int slot) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= doomed.size()) {
        return;
    }
    const signals_held held;
    doomed[static_cast<std::size_t>(slot)].folder = -1;
    reconcile();
}

source_crash_guard::source_crash_guard(std::string_view console_text, std::string_view json_text) {
    text_.reset(new (std::nothrow) char[console_text.size() + json_text.size() + 1]);
    if (!text_) {
        return;
    }
    char* at = std::copy(console_text.begin(), console_text.end(), text_.get());
    std::copy(json_text.begin(), json_text.end(), at);
    const signals_held held;
    outer_text_ = crash_text;
    outer_len_ = crash_len;
    outer_json_len_ = crash_json_len;
    crash_text = text_.get();
    crash_len = console_text.size();
    crash_json_len = json_text.size();
    reconcile();
}

source_crash_guard::~source_crash_guard() {
    release();
}

void source_crash_guard::release() {
    if (!text_) {
        return;
    }
    {
        const signals_held held;
        crash_text = outer_text_;
        crash_len = outer_len_;
        crash_json_len = outer_json_len_;
        reconcile();
    }
    text_.reset();
}

} // namespace quarneld
