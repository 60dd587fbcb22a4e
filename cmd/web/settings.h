// Every fixed setting of the service, in one place. The service reads no
// command line and, apart from the database password and the service
// manager's variables (service_manager.h), no environment; the
// database's own settings (host, port, user, database name) and the password
// sources are stated with the store in internal/database/database.h.
// Constants only; safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/server.h"

namespace web {

// TCP on the IPv4 loopback address only.
inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 8080;

// The metrics endpoint (GET /metrics, the Prometheus text format) listens
// on a loopback port of its own, apart from the pages: readers never reach
// it, and it answers while every page worker is busy.
inline constexpr const char* kMetricsAddress = "127.0.0.1";
inline constexpr std::uint16_t kMetricsPort = 9180;
// A metrics port that cannot be bound (held by the instance this one
// replaces, say) is tried again this often.
inline constexpr std::chrono::seconds kMetricsRetry{1};

// The whole request, head and body, must arrive within this time from the
// moment the server starts waiting for it; the idle wait between keep-alive
// requests counts, so this is also the idle timeout.
inline constexpr std::chrono::seconds kReadTimeout{15};
// The answer must be written within this time from the end of the request
// head; a request's database work gives up by then too.
inline constexpr std::chrono::seconds kWriteTimeout{15};
// TCP keep-alive probes on accepted connections: the first after this much
// idleness, then at this interval.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

// Workers bound how many requests touch the database at once, and so how
// many database sessions the service can hold: well below the database
// server's default max_connections of 100 (less its reserved superuser
// slots).
inline constexpr unsigned kWorkerThreads = 64;

// Network threads only parse and route; the page work happens on workers.
// Half the cores, between 1 and 8.
inline unsigned network_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u); }

// Under a service manager's watchdog, the process counts as wedged (and
// stops its keep-alive pings) when an event loop does not run a task
// within a quarter of the watchdog interval, or when the workers have had
// work for this long without finishing any: every request ends by its
// write deadline, so this is the deadline with room to spare.
inline constexpr std::chrono::seconds kWorkersStalledLimit = kWriteTimeout + std::chrono::seconds(5);

// The ceiling for what requests hold at once: the rows they read (counted
// as often as they are copied on the way to a page) and the answers that
// wait for slow readers. A page that would go past it waits for room under
// its deadline; the eldest request may go past it with its rows, so that
// one larger than the ceiling is still served. Sized for a 2 GB host that
// also runs the database and the front end.
inline constexpr std::size_t kMemoryBudget = std::size_t{768} << 20;

// Request heads larger than this are refused (431).
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
// Request bodies up to this size are read and dropped after the handler; a
// larger one is left unread and the connection closes after the answer.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 10;

// The template directories, in the order their files are read, relative to
// the working directory: "./web/tpl", then "./web/data".
inline const std::vector<std::string>& template_dirs() { return server::templateDirs; }

}  // namespace web
