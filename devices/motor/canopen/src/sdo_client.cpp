/*
 * Reads and writes objects of a node's dictionary by expedited SDO transfers, up to four bytes
 * each. download and upload build the 8-byte request, and transfer sends it, repeating it when no
 * reply comes in time. onReply, fed by the receiving side, matches each reply to the open try by
 * index and sub-index, since replies carry no sequence number. That state is shared under the
 * link's mutex. After a repeated request, late answers are counted as stale so that they cannot
 * confirm a later request to the same object.
 */
#include "devices/motor/canopen/sdo_client.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace zuvo {
namespace device {
namespace canopen {

// An unlisted code gives an empty string, never null; checkReply then prints the number alone.
const char* sdoAbortText(uint32_t code) {
  switch (code) {
    case kAbortToggle:
      return "toggle bit not alternated";
    case kAbortUnknownCommand:
      return "command specifier not valid or unknown";
    case kAbortReadOnly:
      return "attempt to write a read only object";
    case kAbortNoObject:
      return "object does not exist in the object dictionary";
    case kAbortCannotMap:
      return "object cannot be mapped to the PDO";
    case kAbortPdoTooLong:
      return "the number and length of the objects to be mapped would exceed PDO length";
    case kAbortLengthMismatch:
      return "data type does not match, length of service parameter does not match";
    case kAbortNoSubIndex:
      return "sub-index does not exist";
    case kAbortValueRange:
      return "value range of parameter exceeded";
    case kAbortDeviceState:
      return "data cannot be transferred or stored because of the present device state";
    case kAbortGeneral:
      return "general error";
    default:
      return "";
  }
}

// Object 0x6040 with sub-index 0 becomes "0x6040:00". The argument types limit the digits, so the
// text fits the buffer.
std::string objectText(uint16_t index, uint8_t sub_index) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%04X:%02X", index, sub_index);
  return buf;
}

// Zero means that the command does not state one of the four sizes, as with an unsized write.
uint8_t writeCommandSize(uint8_t command) {
  switch (command) {
    case kCsWriteOneByte:
      return 1;
    case kCsWriteTwoBytes:
      return 2;
    case kCsWriteThreeBytes:
      return 3;
    case kCsWriteFourBytes:
      return 4;
    default:
      return 0;
  }
}

// The inverse of writeCommandSize for sizes 1 to 4; download takes the 0 as a refusal.
uint8_t writeCommandOfSize(uint8_t size) {
  switch (size) {
    case 1:
      return kCsWriteOneByte;
    case 2:
      return kCsWriteTwoBytes;
    case 3:
      return kCsWriteThreeBytes;
    case 4:
      return kCsWriteFourBytes;
    default:
      return 0;
  }
}

// Must be called before a transfer. The link is not owned and has to outlive its use here.
void SdoClient::attach(Link* link, uint8_t node_id) {
  link_ = link;
  node_ = node_id;
}

// Takes no lock itself: the caller must hold the link's mutex, under which transfer reads these
// fields. False means the reply was dropped as stale; true does not imply that a request was
// waiting for it.
bool SdoClient::onReply(uint8_t command, uint16_t index, uint8_t sub_index, uint32_t data,
                        int64_t now_ns) {
  // Tested before the open request, because a stale answer has the same index and sub-index as a
  // new request to that object and would otherwise complete it.
  if (stale_replies_ > 0 && index == stale_index_ && sub_index == stale_sub_ &&
      now_ns < stale_until_ns_) {
    --stale_replies_;
    return false;
  }
  if (open_ != 0 && index == open_index_ && sub_index == open_sub_) {
    answered_ = open_;
    // Closing the try here keeps a second reply from overwriting the stored one before transfer
    // has copied it.
    open_ = 0;
    reply_command_ = command;
    reply_data_ = data;
  }
  return true;
}

// There is a single open try, so transfers on one client must not overlap. Only silence leads to
// another try; an abort or an unexpected reply throws at once.
SdoClient::Reply SdoClient::transfer(const uint8_t request[8], uint32_t tries, bool upload) {
  const uint16_t index = static_cast<uint16_t>(getLe(request + 1, 2));
  const uint8_t sub = request[3];
  tries = std::max<uint32_t>(tries, 1);
  const char* what = upload ? "upload of" : "write of";
  int64_t first_sent_ns = 0;
  for (uint32_t t = 0; t < tries; ++t) {
    uint32_t try_number = 0;
    {
      std::lock_guard<std::mutex> lock(link_->mutex());
      if (++sequence_ == 0) ++sequence_;  // 0 stands for "no try"
      try_number = sequence_;
      // Opened before sending, so that a reply arriving before the wait begins is still matched.
      // The wait tests its condition first and finds it.
      open_ = try_number;
      open_index_ = index;
      open_sub_ = sub;
    }
    const int64_t sent_ns = steadyNs();
    if (t == 0) first_sent_ns = sent_ns;
    link_->send(kSdoRxBase + node_, request, 8);
    std::unique_lock<std::mutex> lock(link_->mutex());
    if (!link_->changed().wait_until(lock, std::chrono::steady_clock::now() + kTryTimeout,
                                     [&] { return answered_ == try_number; })) {
      // Without this, a reply arriving after the final timeout would still be recorded for a
      // request already given up.
      if (open_ == try_number) open_ = 0;
      continue;
    }
    // Copied while locked, since a later transfer may overwrite the fields.
    const Reply reply{reply_command_, reply_data_};
    if (t > 0) {
      // Taking the reply as the answer to the first try (the longest delay it
      // can stand for), the answers to the later tries come within that delay
      // after each was sent; a loaded bus or drive may add as much again, and
      // one try's time of jitter. Too long a wait costs a later request to
      // this object one try (should a stale answer have been lost, its own
      // answer is taken for it); too short would let a stale answer confirm
      // that request.
      const int64_t delay_ns = steadyNs() - first_sent_ns;
      const int64_t try_ns = std::chrono::nanoseconds(kTryTimeout).count();
      // Answered on the third try, t is 2: three requests went out and one reply was used, so up
      // to two more may come.
      stale_replies_ = t;
      stale_index_ = index;
      stale_sub_ = sub;
      // With tries of 20 ms and a reply 30 ms after the first send, the window closes 2 * 30 + 20
      // = 80 ms after the last send.
      stale_until_ns_ = sent_ns + 2 * delay_ns + try_ns;
    }
    // The check formats text and may throw, which needs no hold on the link's mutex.
    lock.unlock();
    checkReply(reply, upload, index, sub);
    return reply;
  }
  throw std::runtime_error(link_->nodeText(node_) + ": no SDO reply to the " + what + " object " +
                           objectText(index, sub) + " after " + std::to_string(tries) +
                           " tries of " + std::to_string(kTryTimeout.count()) + " ms");
}

void SdoClient::checkReply(const Reply& reply, bool upload, uint16_t index, uint8_t sub) const {
  const char* what = upload ? "upload of" : "write of";
  // Handled first because the data field then holds the abort code and not a value.
  if (reply.command == kCsAbort) {
    const char* text = sdoAbortText(reply.data);
    throw std::runtime_error(link_->nodeText(node_) + ": SDO " + what + " object " +
                             objectText(index, sub) + " aborted with " + hexText(reply.data, 8) +
                             (text[0] != '\0' ? std::string(" (") + text + ")" : ""));
  }
  // An upload must be expedited, as only then do the data bytes hold the value itself. The mask
  // ignores the size bits, which upload evaluates.
  const bool ok = upload ? (reply.command & kCsCommandMask) == kCsUploadReply &&
                               (reply.command & kCsExpedited) != 0
                         : reply.command == kCsWriteReply;
  if (!ok) {
    throw std::runtime_error(link_->nodeText(node_) + ": SDO " + what + " object " +
                             objectText(index, sub) + " got the unexpected reply " +
                             hexText(reply.command, 2));
  }
}

void SdoClient::download(uint16_t index, uint8_t sub_index, uint32_t value, uint8_t size,
                         uint32_t tries) {
  const uint8_t command = writeCommandOfSize(size);
  if (command == 0) {
    throw std::runtime_error(link_->nodeText(node_) + ": SDO write of object " +
                             objectText(index, sub_index) + " with an unsupported size " +
                             std::to_string(size));
  }
  // Four bytes hold any value, and a shift by 32 would be undefined. For one byte, 300 is refused;
  // -2 (0xFFFFFFFE) passes, since OR with 0x7F gives all ones, and is sent as 0xFE; -200
  // (0xFFFFFF38) gives 0xFFFFFF7F and is refused.
  if (size < 4 && (value >> (8 * size)) != 0) {
    // A value that does not fit the object would be cut silently.
    const bool sign_extended = (static_cast<int32_t>(value) < 0) &&
                               ((value | ((1u << (8 * size - 1)) - 1u)) == 0xFFFFFFFFu);
    if (!sign_extended) {
      throw std::runtime_error(link_->nodeText(node_) + ": value " + std::to_string(value) +
                               " does not fit the " + std::to_string(size) + "-byte object " +
                               objectText(index, sub_index));
    }
  }
  // The remaining bytes start as zero, so those beyond `size` go out as zero.
  uint8_t request[8] = {command};
  putLe(request + 1, index, 2);
  request[3] = sub_index;
  putLe(request + 4, value, size);
  transfer(request, tries, false);
}

uint32_t SdoClient::upload(uint16_t index, uint8_t sub_index, uint32_t tries) {
  uint8_t request[8] = {kCsReadRequest};
  putLe(request + 1, index, 2);
  request[3] = sub_index;
  const Reply reply = transfer(request, tries, true);
  uint32_t value = reply.data;
  // A reply without a stated size returns all four bytes. Otherwise bytes past the size are masked
  // off: two bytes of 0xABCD1234 give 0x1234. Nothing is sign-extended, so a 2-byte -2 comes back
  // as 0xFFFE and the caller must convert it.
  if ((reply.command & kCsSizeIndicated) != 0) {
    const int bytes = expeditedSize(reply.command);
    if (bytes < 4) {
      value &= (1u << (8 * bytes)) - 1u;
    }
  }
  return value;
}

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
