// SPDX-License-Identifier: GPL-3.0-or-later
// What a signal that would end the run does while the run has something to undo or to say.
//
// Two things can be armed, each for a stretch of the run:
//
// - A temporary file (the output image before it replaces the output path), maybe in a
//   private folder of its own beside the output. Every catchable
//   signal whose default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT,
//   SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, the real-time signals and
//   the rest, and the crashes SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first removes the file
//   (and the private folder), then ends the process by that same signal.
// - The opening of a source image and the reading of its directory. A crash there (SIGSEGV,
//   SIGBUS, SIGFPE, SIGILL, SIGABRT: LibDsk meeting a damaged image) writes a prepared
//   "Can't open" line to standard error and ends the process with status 1.
//
// Only a signal at its default action is taken over: one that was ignored stays ignored (nohup,
// a shell's trap ''), and one that already has a handler (a program that embeds the conversion,
// a sanitizer's own crash report) keeps it. The handler runs on an alternate signal stack, so
// that it runs even when the stack has overflowed, and uses async-signal-safe calls only.
//
// One run at a time: the dispositions are process-wide. Everything is put back as it was when
// nothing is armed any more.
#pragma once

#include <csignal>
#include <cstddef>
#include <memory>

namespace quarneld {

// Holds back every signal that can be held for its lifetime, so that the handler never sees a
// name half written or a file that is about to be renamed; one that arrives meanwhile is
// delivered when the hold ends.
class signals_held {
  public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t saved_{};
};

// Arms the removal of the file `name` in the folder open as `folder_fd`, and then, unless
// `folder_name` is "", of that folder, named `folder_name` in the folder open as `parent_fd`
// (names copied; descriptors kept open by the caller until the release).
void signals_guard_file(int folder_fd, const char* name, int parent_fd, const char* folder_name);
// Disarms it; the file is the caller's again.
void signals_release_file();

// Arms the crash message for the source `infile` for its lifetime (or until release()). The
// path is shown safely: each byte below 0x20 and 0x7F as '?'. When no memory can be had for
// the message, nothing is armed and a crash ends the process as it would have.
class source_crash_guard {
  public:
    explicit source_crash_guard(const char* infile);
    ~source_crash_guard();
    source_crash_guard(const source_crash_guard&) = delete;
    source_crash_guard& operator=(const source_crash_guard&) = delete;
    void release();

  private:
    std::unique_ptr<char[]> text_;
};

} // namespace quarneld
