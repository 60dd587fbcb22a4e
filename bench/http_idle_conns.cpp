// Opens N keep-alive connections to a loopback port, sends one request on
// each and reads its answer, then leaves them all idle for a while so the
// server's memory per idle connection can be measured. Prints "ready" once
// every connection is idle. Used by bench/http.sh.
//
//   http_idle_conns PORT N HOLD_SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT N HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int n = std::atoi(argv[2]);
  int hold = std::atoi(argv[3]);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::fprintf(stderr, "send %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    // Read the whole answer (its head ends the first blank line; the body is
    // short and arrives with it or right after).
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos || got.back() != '\n') {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        std::fprintf(stderr, "answer %d: connection closed\n", i);
        return 1;
      }
      got.append(buf, static_cast<std::size_t>(r));
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  ::sleep(static_cast<unsigned>(hold));
  for (int fd : fds) ::close(fd);
  return 0;
}
