// SPDX-License-Identifier: GPL-3.0-or-later
// The signal handler of a run: the temporary file removed, or the crash of LibDsk on a source
// reported, before the process ends.
#include "driver/run_signals.h"

#include "common/display.h"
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
// held: the temporary file and its folder to remove (doomed_folder -1 for none), the crash
// message (null for none), and what this module replaced, to put back.
int doomed_folder = -1;
char doomed_file[NAME_MAX + 1];
int doomed_parent = -1;
char doomed_folder_name[NAME_MAX + 1];
const char* crash_text = nullptr;
std::size_t crash_len = 0;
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
void write_all(const char* text, std::size_t len) {
    while (len > 0) {
        const ssize_t n = write(STDERR_FILENO, text, len);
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
    if (doomed_folder >= 0) {
        unlinkat(doomed_folder, doomed_file, 0);
        if (doomed_folder_name[0] != '\0') {
            unlinkat(doomed_parent, doomed_folder_name, AT_REMOVEDIR);
        }
    }
    if (crash_text != nullptr && is_crash(sig)) {
        write_all(crash_text, crash_len);
        _exit(1);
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
    const bool file = doomed_folder >= 0;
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

void signals_guard_file(int folder_fd, const char* name, int parent_fd, const char* folder_name) {
    const signals_held held;
    std::snprintf(doomed_file, sizeof doomed_file, "%s", name);
    std::snprintf(doomed_folder_name, sizeof doomed_folder_name, "%s", folder_name);
    doomed_parent = parent_fd;
    doomed_folder = folder_fd;
    reconcile();
}

void signals_release_file() {
    const signals_held held;
    doomed_folder = -1;
    doomed_parent = -1;
    reconcile();
}

source_crash_guard::source_crash_guard(const char* infile) {
    constexpr std::string_view before = "Can't open ";
    constexpr std::string_view between = ": ";
    const std::string path = show_path(infile);
    const std::string_view reason(error_text(ERR_SRC_CRASHED));
    const std::size_t len = before.size() + path.size() + between.size() + reason.size() + 1;
    text_.reset(new (std::nothrow) char[len]);
    if (!text_) {
        return;
    }
    char* at = text_.get();
    at = std::copy(before.begin(), before.end(), at);
    at = std::copy(path.begin(), path.end(), at);
    at = std::copy(between.begin(), between.end(), at);
    at = std::copy(reason.begin(), reason.end(), at);
    *at = '\n';
    const signals_held held;
    crash_text = text_.get();
    crash_len = len;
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
        crash_text = nullptr;
        crash_len = 0;
        reconcile();
    }
    text_.reset();
}

} // namespace quarneld
