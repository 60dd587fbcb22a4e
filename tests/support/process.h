// What a process holds, read from /proc, and the descriptor hygiene of a
// child between fork and exec. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace support {

// What a process and its children hold
// together; -1 where the process itself could not be read.
struct ProcessCounts {
  int fds = -1;
  int threads = -1;
  long rss_kb = -1;
  int processes = -1;  // the process and its children
};
ProcessCounts counts_of(pid_t pid);
// The counts once the process has settled: descriptors and threads unchanged
// for most of a second (a connection just answered may still be closing).
ProcessCounts settled_counts(pid_t pid);

// This process's resident set size in KiB, and its thread count.
long rss_kib();
int thread_count();

// Whether a socket listens on 127.0.0.1:`port`, whichever process holds it
// (/proc/net/tcp).
bool listens_on(std::uint16_t port);

// Whether process `pid` or one of its children holds the server side of the loopback connection
// between `server_port` and a client bound to `client_port` (found through
// /proc/net/tcp and the process's descriptor table).
bool holds_connection_from(pid_t pid, std::uint16_t server_port, std::uint16_t client_port);

// Closes every descriptor from `first` on; async-signal-safe, for a child
// between fork and exec.
void close_descriptors_from(int first);

}  // namespace support
