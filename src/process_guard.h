// Process-wide protections of a run: no core file (it would hold the credentials from the
// environment and the client's memory), no death by a closed output pipe, and an interrupt (SIGINT, SIGTERM) that first
// aborts the multipart uploads in flight, so that S3 keeps no half-done upload (and bills no
// stored parts), and then ends the process as the signal would have.
#ifndef WEXIL_PROCESS_GUARD_H_
#define WEXIL_PROCESS_GUARD_H_

#include <string>

namespace wexil {

// Stops the process from writing a core file (RLIMIT_CORE 0, and not dumpable, which also
// covers a core_pattern that pipes to a program).
void disableCoreDumps();

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket whose reader has
// gone fails with EPIPE instead of ending the run: the console drops such writes and goes on
// (`wexil deploy | head -n 1` still deploys), and a connection that the peer closed is a
// failed request. Child processes started later get SIGPIPE's default back through exec only
// if they reset it themselves, as shells do.
void ignoreBrokenPipes();

// From now on SIGINT and SIGTERM abort every multipart upload in flight (through a new S3
// client for `region`) and then end the process with the signal's default action, so the exit
// status is the usual 128 + signal number. Without uploads in flight the process ends at once.
// Installs once; later calls only change the region.
void abortUploadsOnInterrupt(const std::string& region);

}  // namespace wexil

#endif  // WEXIL_PROCESS_GUARD_H_
