/*
 * Opens loopback connections whose source address the caller picks, by binding the socket before
 * it connects. Any failure gives an invalid Socket, so callers need just one check.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmoran::testing {

namespace {

constexpr int kConnectWaitMs = 1000;

// Connects `socket` to `to`; after EINTR the connection goes on, and its outcome is waited for.
bool Connect(const Socket& socket, const sockaddr_in& to) {
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0)
    return true;
  if (errno != EINTR)
    return false;
  pollfd writable{socket.fd(), POLLOUT, 0};
  int ready = 0;
  // An interrupted poll starts again with the full wait, so signals can stretch it beyond 1000 ms.
  while ((ready = poll(&writable, 1, kConnectWaitMs)) < 0 && errno == EINTR) {
  }
  // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof(error);
  return ready == 1 && getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
         error == 0;
}

}  // namespace

Socket ConnectLoopbackFrom(uint16_t port, uint32_t client) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The source port stays 0, so the system picks a free one.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(client);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket.valid() ||
      bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      !Connect(socket, to))
    return Socket();
  return socket;
}

}  // namespace velmoran::testing
