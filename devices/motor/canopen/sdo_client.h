#pragma once

// The SDO client of one node (CiA 301 expedited transfers): downloads (writes)
// and uploads (reads) of objects of up to four bytes, each confirmed by the
// node's reply on 0x580 + N.
//
// A request is sent up to `tries` times (0 counts as 1), each try waiting
// kTryTimeout for a reply with the same index and sub-index; an abort reply
// throws at once, without a further try. Every try has a sequence number: a
// reply answers the try that is open when it arrives, and a waiter takes only
// the answer to its own try.
//
// After a request that needed more than one try, the late answers to its
// earlier tries would confirm the next request to the same object: that many
// replies to the object are dropped for a while (twice the delay of the
// answer plus one try, from the last try on).

#include <chrono>
#include <cstdint>
#include <string>

#include "devices/motor/canopen/link.h"
#include "devices/motor/canopen/objects.h"

namespace zuvo {
namespace device {
namespace canopen {

// Text of an SDO abort code ("" for codes without one).
const char* sdoAbortText(uint32_t code);
// "0x6040:00".
std::string objectText(uint16_t index, uint8_t sub_index);
// Bytes written by an expedited download command (0 for other commands), and
// the download command of a size (0 for sizes other than 1..4).
uint8_t writeCommandSize(uint8_t command);
uint8_t writeCommandOfSize(uint8_t size);

class SdoClient {
 public:
  void attach(Link* link, uint8_t node_id);

  // Receiver thread, link lock held: a reply on 0x580 + N (command byte,
  // object, data bytes 4..7). False for a late answer to an earlier try,
  // which is dropped.
  bool onReply(uint8_t command, uint16_t index, uint8_t sub_index, uint32_t data, int64_t now_ns);

  // The caller serialises the transfers of the node (one at a time). Both
  // throw std::runtime_error, naming the node and the object, for an abort,
  // an unexpected reply and no reply after the last try; a download also for
  // a size other than 1..4 and a value that does not fit `size` bytes (a
  // negative value sign-extended from them fits).
  void download(uint16_t index, uint8_t sub_index, uint32_t value, uint8_t size, uint32_t tries);
  uint32_t upload(uint16_t index, uint8_t sub_index, uint32_t tries);

 private:
  struct Reply {
    uint8_t command = 0;
    uint32_t data = 0;
  };
  Reply transfer(const uint8_t request[8], uint32_t tries, bool upload);
  // Throws for an abort and for a reply that does not confirm the transfer.
  void checkReply(const Reply& reply, bool upload, uint16_t index, uint8_t sub) const;

  Link* link_ = nullptr;
  uint8_t node_ = 0;
  // Guarded by the link's lock.
  uint32_t sequence_ = 0;  // of the latest try
  uint32_t open_ = 0;      // the try waiting for its reply (0: none)
  uint16_t open_index_ = 0;
  uint8_t open_sub_ = 0;
  uint32_t answered_ = 0;  // the try the latest reply answered
  uint8_t reply_command_ = 0;
  uint32_t reply_data_ = 0;
  // Late answers to the earlier tries of the latest request that needed more
  // than one.
  uint32_t stale_replies_ = 0;
  uint16_t stale_index_ = 0;
  uint8_t stale_sub_ = 0;
  int64_t stale_until_ns_ = 0;
};

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
