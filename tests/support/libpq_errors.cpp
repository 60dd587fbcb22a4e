#include "tests/support/libpq_errors.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

std::string localhost_failure(int port, std::string_view server_error) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // as libpq asks: every family, stream sockets
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", service.c_str(), &hints, &found) != 0) return "(localhost does not resolve)";
  std::string text;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char address[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    if (!text.empty()) text += '\n';
    text += "connection to server at \"localhost\" (" + std::string(address) + "), port " + service + " failed: ";
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    int err = fd < 0 ? errno : (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno);
    if (fd >= 0) ::close(fd);
    if (err == 0) {
      text += server_error;
      break;
    }
    text +=
        std::string(std::strerror(err)) + "\n\tIs the server running on that host and accepting TCP/IP connections?";
  }
  ::freeaddrinfo(found);
  return text;
}

}  // namespace support
