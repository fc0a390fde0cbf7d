// SPDX-License-Identifier: GPL-3.0-or-later
// What a signal that would end the run does while the run has something to undo or to say.
//
// Two things can be armed, each for a stretch of the run:
//
// - Names to remove: the temporary file beside the output, a new output made in place, the
//   private folder and the files in it. Every catchable
//   signal whose default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT,
//   SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, the real-time signals and
//   the rest, and the crashes SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first removes them,
//   then ends the process by that same signal.
// - The reading of a source image, from its opening to its closing. A crash there (SIGSEGV,
//   SIGBUS, SIGFPE, SIGILL, SIGABRT: LibDsk meeting a damaged image) writes a prepared
//   "Can't open" line to standard error (and with -json the prepared report to standard
//   output) and ends the process with status 1.
//
// The crash guard spans the whole reading of the source, so the crash signals' handler is
// installed once a run. The other ending signals are taken over only while a name of ours
// exists (without /proc, or where the file system has no unnamed files): a memory file and an
// unnamed temporary file go with the process whatever ends it.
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
#include <string_view>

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

// Holds back SIGPIPE for its lifetime, so that a write to a pipe whose reader has gone fails
// with EPIPE; a SIGPIPE raised meanwhile is discarded when the hold ends.
class sigpipe_held {
  public:
    sigpipe_held();
    ~sigpipe_held();
    sigpipe_held(const sigpipe_held&) = delete;
    sigpipe_held& operator=(const sigpipe_held&) = delete;

  private:
    sigset_t saved_{};
};

// Arms the removal of `name` in the folder open as `folder_fd` (a folder when `folder` is
// set, removed after every armed file). The name is copied; the descriptor stays open with
// the caller until the release. Gives the slot to release, or -1 when every slot is taken
// (then nothing is armed).
int signals_guard_name(int folder_fd, const char* name, bool folder);
// Disarms a slot (nothing for -1); the name is the caller's again.
void signals_release_name(int slot);

// Arms, for its lifetime (or until release()), what a crash while the source is read leaves:
// `console_text` on standard error and `json_text` (may be empty) on standard output, then
// status 1; both prepared by the report (prepare_crash_report) and copied here. When no
// memory can be had for them, nothing is armed and a crash ends the process as it would have.
// Guards nest: one armed while another is (a -merge image read while the source is open)
// leaves its own texts, and its release arms the outer one's again.
class source_crash_guard {
  public:
    source_crash_guard(std::string_view console_text, std::string_view json_text);
    ~source_crash_guard();
    source_crash_guard(const source_crash_guard&) = delete;
    source_crash_guard& operator=(const source_crash_guard&) = delete;
    void release();

  private:
    std::unique_ptr<char[]> text_;
    const char* outer_text_ = nullptr; // the texts armed before these, if any
    std::size_t outer_len_ = 0;
    std::size_t outer_json_len_ = 0;
};

} // namespace quarneld
