/*
 * Sends and receives classic CAN frames through a raw Linux socket bound to one interface.
 * openSocketCanTransport creates, configures and binds the socket and then hands it to a
 * SocketCanTransport, which closes it on destruction. Sending does not wait for queue space;
 * receiving waits in poll for the first frame, then drains what is queued without waiting again.
 * The transport's members are const, so send and receive share no changing state of their own.
 */
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devices/canbus/include/socketcan_frame.h"
#include "devices/canbus/src/can_transport.h"

namespace zuvo {
namespace device {
namespace {

// Upper bound of datagrams read in one receive call, so a flood of frames that
// are all dropped (remote or error frames) cannot keep the caller inside.
constexpr int kMaxReadsPerReceive = 64;

std::string errnoText(int err) { return std::string(std::strerror(err)); }

class SocketCanTransport : public CanTransport {
 public:
  SocketCanTransport(int fd, std::string interface) : fd_(fd), interface_(std::move(interface)) {}
  ~SocketCanTransport() override { ::close(fd_); }

  zuvo::msgs::ErrorCode send(const CanFrame& frame) override {
    can_frame raw;
    if (!encodeSocketCanFrame(frame, &raw)) {
      return zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME;
    }
    for (;;) {
      // A full transmit queue makes this fail at once with CAN_CLIENT_ERROR_SEND_FAILED; only a
      // call interrupted by a signal is repeated.
      const ssize_t n = ::send(fd_, &raw, sizeof(raw), MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(sizeof(raw))) {
        return zuvo::msgs::OK;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // ENOBUFS / EAGAIN: the interface's transmit queue is full.
      return zuvo::msgs::CAN_CLIENT_ERROR_SEND_FAILED;
    }
  }

  zuvo::msgs::ErrorCode receive(std::vector<CanFrame>* frames, int32_t max_frames,
                                std::chrono::microseconds timeout, int32_t* received) override {
    *received = 0;
    pollfd pfd{};
    pfd.fd = fd_;
    pfd.events = POLLIN;
    // Rounds up, so 500 µs waits 1 ms; rounding down would give 0 and turn the wait into a bare
    // check.
    const int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    const int ready = ::poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) {
      // A signal during the wait looks like a timeout to the caller: OK with no frames.
      return errno == EINTR ? zuvo::msgs::OK : zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED;
    }
    if (ready == 0) {
      return zuvo::msgs::OK;
    }
    // If frames are still readable beside the error flag, they are read first.
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd.revents & POLLIN) == 0) {
      return zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED;
    }
    // Interrupted reads and dropped frames use up the read budget too, so 64 remote frames in a
    // row end the call with OK and *received at 0.
    for (int reads = 0; reads < kMaxReadsPerReceive && *received < max_frames; ++reads) {
      can_frame raw;
      char control[CMSG_SPACE(sizeof(timeval))];
      iovec iov{&raw, sizeof(raw)};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          break;
        }
        // Frames already appended take precedence over the error; otherwise the caller would get a
        // failure along with valid frames.
        return *received > 0 ? zuvo::msgs::OK : zuvo::msgs::CAN_CLIENT_ERROR_RECV_FAILED;
      }
      if (n != static_cast<ssize_t>(sizeof(raw))) {
        continue;  // not a classic CAN frame
      }
      timeval stamp{};
      bool stamped = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
          std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
          stamped = true;
        }
      }
      // Without a kernel timestamp, the time of reading is used.
      if (!stamped) {
        ::gettimeofday(&stamp, nullptr);
      }
      CanFrame frame;
      if (decodeSocketCanFrame(raw, stamp, &frame)) {
        frames->push_back(frame);
        ++*received;
      }
    }
    return zuvo::msgs::OK;
  }

  std::string describe() const override { return interface_; }

 private:
  const int fd_;
  const std::string interface_;
};

}  // namespace

std::unique_ptr<CanTransport> openSocketCanTransport(const std::string& interface,
                                                     std::string* error) {
  // IFNAMSIZ counts the terminating zero, so with its Linux value of 16 a name has at most 15
  // characters.
  if (interface.empty() || interface.size() >= IFNAMSIZ) {
    *error = "invalid interface name \"" + interface + "\"";
    return nullptr;
  }
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) {
    *error = "cannot create a raw CAN socket: " + errnoText(errno);
    return nullptr;
  }
  const unsigned int index = ::if_nametoindex(interface.c_str());
  // The message is built before close, which could overwrite errno.
  if (index == 0) {
    *error = "no CAN interface \"" + interface + "\": " + errnoText(errno);
    ::close(fd);
    return nullptr;
  }
  // No error frames: the client reports bus trouble through failed sends.
  can_err_mask_t err_mask = 0;
  ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  // Binding comes last, so the options are set before the first frame can arrive from the
  // interface.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    *error = "cannot bind to \"" + interface + "\": " + errnoText(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketCanTransport>(fd, interface);
}

}  // namespace device
}  // namespace zuvo
