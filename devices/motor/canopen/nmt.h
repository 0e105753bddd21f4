#pragma once

// The NMT master of one bus (CiA 301): NMT commands with their confirmation,
// and the heartbeat consumer that supervises every node.
//
// A command is sent up to `tries` times (0 counts as 1), each try waiting
// kTryTimeout for its confirmation, which is
//   - for reset node / reset communication, the node's boot-up (a node that is
//     still booting ignores a repeated reset; after a repeated reset the
//     boot-ups of the other tries are awaited before it returns, so that no
//     late second reset undoes what follows);
//   - for start / stop / enter pre-operational, a heartbeat reporting the new
//     state that arrives after the command was sent.
// Commands of the whole bus are serialised: they share the NMT id 0x000, the
// sender's single slot for that id.
//
// Supervision (see NodeSupervision): a node silent for longer than
// kNodeLostAfter (or kNodeLostAfterPeriods heartbeat periods, if longer) is
// lost, which one ERROR line reports; reads and motion commands of a lost
// node are refused, and motion commands of a node that reset after it had
// been started, until a start is confirmed again.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "devices/motor/canopen/link.h"
#include "devices/motor/canopen/node_supervision.h"
#include "devices/motor/canopen/objects.h"

namespace zuvo {
namespace device {
namespace canopen {

// A supervised node silent this long is lost: ten heartbeat periods.
constexpr std::chrono::milliseconds kNodeLostAfter{100};
// With a longer heartbeat period, the bound is this many periods.
constexpr int kNodeLostAfterPeriods = 10;

// "start remote node", ..., "unknown".
const char* nmtCommandName(int command);

class NmtMaster {
 public:
  // What is known of a node's NMT side. Guarded by the link's lock.
  struct NodeState {
    uint8_t state = 0;        // from the latest heartbeat
    uint64_t heartbeats = 0;  // boot-ups included
    uint64_t boot_ups = 0;
    NodeSupervision supervision{kNodeLostAfter, kNodeLostAfterPeriods};
  };
  // What an operation does with a node: read its feedback, or move it.
  enum class Use { Read, Motion };
  // Why an operation is refused by the supervision.
  struct Verdict {
    enum Refusal : uint8_t { kAllowed, kLost, kNeedsStart };
    Refusal refusal = kAllowed;
    int64_t silent_ms = 0;  // kLost
    bool report = false;    // kLost: the first refusal of this silence
    bool allowed() const { return refusal == kAllowed; }
  };

  explicit NmtMaster(Link& link) : link_(link) {}
  NmtMaster(const NmtMaster&) = delete;
  NmtMaster& operator=(const NmtMaster&) = delete;

  // Receiver thread, link lock held: a frame of the node at `now_ns`;
  // `heartbeat` points at the state byte of a heartbeat (null for other
  // frames). True when the frame ends a silence for which the node was
  // reported lost; *silence_ns is the silence it ends.
  bool onFrame(uint8_t node_id, int64_t now_ns, const uint8_t* heartbeat, int64_t* silence_ns);

  // Link lock held.
  const NodeState& nodeLocked(uint8_t node_id) const { return nodes_[node_id]; }
  Verdict superviseLocked(uint8_t node_id, Use use, int64_t now_ns);
  // Reports a loss the first time (ERROR line) and throws the refusal of a
  // verdict that does not allow the operation; link lock not held.
  void enforce(uint8_t node_id, const Verdict& verdict) const;
  // superviseLocked and enforce.
  void supervise(uint8_t node_id, Use use);

  // The host switched the node's heartbeat to `period_ms` (a confirmed write
  // of 0x1017).
  void heartbeatConfigured(uint8_t node_id, uint32_t period_ms);

  // One NMT command to the node, confirmed as the file comment says; throws
  // std::runtime_error, naming the node, for an unknown command and when no
  // try is confirmed. The caller serialises the requests to the node.
  void request(uint8_t node_id, int command, uint32_t tries);

 private:
  void awaitLateBootUps(const NodeState& node, uint64_t all_answered, int64_t first_sent_ns,
                        int64_t last_sent_ns) const;

  Link& link_;
  std::mutex slot_mtx_;  // the NMT id 0x000 is shared by every node of the bus
  NodeState nodes_[kMaxNodeId + 1];
};

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
