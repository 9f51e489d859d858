// A connected pair of local sockets standing in for a CAN socket and the bus: the near end is a
// can_utils::CanSocket made by adopt_plain_socket (non-blocking, kernel receive times), the far end
// a plain descriptor the test reads and writes. Datagram and seqpacket sockets keep each write one
// datagram, as a CAN socket keeps each frame. Both ends are closed on every path.
#pragma once

#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

#include "can_utils/socketcan_utils.hpp"
#include "common/expected.hpp"

namespace dalvane::test {

class SocketPair {
 public:
  // `type` is SOCK_SEQPACKET or SOCK_DGRAM. Fails with the OS error of socketpair or of adopting
  // the near end (qemu's user mode refuses SO_TIMESTAMPNS: see kernel_timestamps.hpp).
  static Expected<SocketPair, std::error_code> open(int type = SOCK_SEQPACKET) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
      return unexpected(std::error_code(errno, std::system_category()));
    }
    auto near = can_utils::adopt_plain_socket(fds[0]);  // closes fds[0] on failure too
    if (!near) {
      ::close(fds[1]);
      return unexpected(near.error());
    }
    return SocketPair(std::move(*near), fds[1]);
  }
  // The same for set-ups that cannot return an error: throws std::system_error.
  static SocketPair open_or_throw(int type = SOCK_SEQPACKET) {
    auto pair = open(type);
    if (!pair) throw std::system_error(pair.error(), "socket pair");
    return std::move(*pair);
  }

  SocketPair(SocketPair&& other) noexcept
      : socket_(std::move(other.socket_)), peer_(std::exchange(other.peer_, -1)) {}
  SocketPair& operator=(SocketPair&&) = delete;
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() { close_peer(); }

  // The near end; move it out (std::move(pair.socket())) to hand it to a sender.
  can_utils::CanSocket& socket() { return socket_; }
  // The far end's descriptor, blocking; -1 once closed.
  int peer() const { return peer_; }
  // Ends the stream: the near end then reads end of stream (seqpacket) or fails its writes.
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  // Socket options of the near end, e.g. a small send buffer to make it fill, a big receive buffer
  // to queue many frames. Return the OS error.
  std::error_code set_send_buffer(int bytes) { return set_option(SO_SNDBUF, bytes); }
  std::error_code set_receive_buffer(int bytes) { return set_option(SO_RCVBUF, bytes); }

  // One datagram from the far end; true when all of it was written.
  bool peer_send(const void* bytes, std::size_t size) const {
    return ::write(peer_, bytes, size) == static_cast<ssize_t>(size);
  }
  bool peer_send(const can_frame& frame) const { return peer_send(&frame, sizeof frame); }
  // One datagram at the far end, waiting for it: its size (so a test sees whether exactly one
  // whole frame came), 0 at end of stream, -1 with errno on failure. Longer datagrams are cut to
  // a frame.
  ssize_t peer_receive(can_frame& frame) const {
    unsigned char buffer[2 * sizeof(can_frame)];
    const ssize_t n = ::read(peer_, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t copied =
          static_cast<std::size_t>(n) < sizeof frame ? static_cast<std::size_t>(n) : sizeof frame;
      frame = can_frame{};
      std::memcpy(&frame, buffer, copied);
    }
    return n;
  }

 private:
  SocketPair(can_utils::CanSocket socket, int peer) : socket_(std::move(socket)), peer_(peer) {}
  std::error_code set_option(int option, int value) {
    if (::setsockopt(socket_.fd(), SOL_SOCKET, option, &value, sizeof value) != 0) {
      return {errno, std::system_category()};
    }
    return {};
  }

  can_utils::CanSocket socket_;
  int peer_;
};

}  // namespace dalvane::test
