#pragma once

// A receive buffer for streams that trickle, whose short reads leave the next read waiting for
// new data instead of trying the socket first.
//
// Asio's epoll reactor tries each read of a stream socket at once, before it waits, and stops
// trying only after an end of stream. A stream that delivers one small line every few
// milliseconds (a model's answer, token by token) therefore pays a recv() that fails with EAGAIN
// after every line, a third more system calls than the line needs. The reactor registers sockets
// edge-triggered, so a read that returns less than its buffer has emptied the socket, and any data
// that arrives after it raises a new edge, which wakes the waiting read. Reading into a
// DrainingBuffer reports such a read as exhausting the socket, and the next read waits for that
// edge with no system call at all; a spurious edge costs one failed read, as before.
//
// Other platforms and other Asio versions read a DrainingBuffer as any single buffer.

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/version.hpp>

namespace vesk {

struct DrainingBuffer {
  boost::asio::mutable_buffer buffer;

  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

}  // namespace vesk

// The reactor's per-buffer-type read step, specialised for DrainingBuffer. It relies on the
// layout of Asio's reactive receive operation, so it is limited to the release it was checked on
// (Boost 1.81, Asio 1.26), and only where the epoll reactor serves sockets.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    BOOST_ASIO_VERSION / 100 == 1026
#include <boost/asio/detail/reactive_socket_recv_op.hpp>  // after socket_base.hpp, which it needs

namespace boost::asio::detail {

template <>
inline reactor_op::status reactive_socket_recv_op_base<vesk::DrainingBuffer>::do_perform(reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const mutable_buffer& b = o->buffers_.buffer;
  const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
  if (!socket_ops::non_blocking_recv1(o->socket_, b.data(), b.size(), o->flags_, stream, o->ec_,
                                      o->bytes_transferred_)) {
    return not_done;
  }
  // An empty read is the end of the stream (Asio's own rule); a short one drained the socket.
  return stream && o->bytes_transferred_ < b.size() ? done_and_exhausted : done;
}

}  // namespace boost::asio::detail
#endif
