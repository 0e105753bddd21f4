#include "devices/motor/canopen/nmt.h"

#include <glog/logging.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zuvo {
namespace device {
namespace canopen {

const char* nmtCommandName(int command) {
  switch (command) {
    case kNmtStartRemoteNode:
      return "start remote node";
    case kNmtStopRemoteNode:
      return "stop remote node";
    case kNmtEnterPreOperational:
      return "enter pre-operational";
    case kNmtResetNode:
      return "reset node";
    case kNmtResetCommunication:
      return "reset communication";
    default:
      return "unknown";
  }
}

bool NmtMaster::onFrame(uint8_t node_id, int64_t now_ns, const uint8_t* heartbeat,
                        int64_t* silence_ns) {
  NodeState& node = nodes_[node_id];
  // Any frame of the node shows that it is alive.
  const HostPace pace = link_.hostPace();
  *silence_ns = node.supervision.silence(now_ns, pace);
  const uint8_t state = heartbeat != nullptr ? static_cast<uint8_t>(*heartbeat & kNmtStateMask) : 0;
  const bool heard_again = node.supervision.frame(now_ns, heartbeat != nullptr, state, pace);
  if (heartbeat != nullptr) {
    node.state = state;
    ++node.heartbeats;
    if (state == kNmtStateBootUp) {
      ++node.boot_ups;
    }
  }
  return heard_again;
}

NmtMaster::Verdict NmtMaster::superviseLocked(uint8_t node_id, Use use, int64_t now_ns) {
  NodeSupervision& s = nodes_[node_id].supervision;
  const HostPace pace = link_.hostPace();
  Verdict verdict;
  const int64_t silence = s.silence(now_ns, pace);
  if (s.lostAfter(silence)) {
    verdict.refusal = Verdict::kLost;
    verdict.silent_ms = silence / 1000000;
    verdict.report = s.reportLoss();
  } else if (use == Use::Motion && s.needsStart()) {
    verdict.refusal = Verdict::kNeedsStart;
  }
  return verdict;
}

void NmtMaster::enforce(uint8_t node_id, const Verdict& verdict) const {
  if (verdict.report) {
    LOG(ERROR) << link_.nodeText(node_id) << ": lost, nothing heard from it for "
               << verdict.silent_ms << " ms";
  }
  switch (verdict.refusal) {
    case Verdict::kAllowed:
      return;
    case Verdict::kLost:
      throw std::runtime_error(link_.nodeText(node_id) + ": no feedback for " +
                               std::to_string(verdict.silent_ms) + " ms");
    case Verdict::kNeedsStart:
      throw std::runtime_error(
          link_.nodeText(node_id) +
          ": the drive has reset since it was started (boot-up); motion commands are refused until "
          "it is started again (Ti5Motor::init)");
  }
}

void NmtMaster::supervise(uint8_t node_id, Use use) {
  Verdict verdict;
  {
    std::lock_guard<std::mutex> lock(link_.mutex());
    verdict = superviseLocked(node_id, use, steadyNs());
  }
  enforce(node_id, verdict);
}

void NmtMaster::heartbeatConfigured(uint8_t node_id, uint32_t period_ms) {
  std::lock_guard<std::mutex> lock(link_.mutex());
  nodes_[node_id].supervision.heartbeatConfigured(period_ms);
}

// The boot-up that confirmed a repeated reset may answer an earlier try that
// came late; the node may then still act on the later tries and reset once
// more. Those boot-ups come, at most, as late after their try as the first one
// came after the first try (and a loaded machine may add a try's time): wait
// for them (until the boot count reaches `all_answered`), so that no second
// reset undoes what follows.
void NmtMaster::awaitLateBootUps(const NodeState& node, uint64_t all_answered,
                                 int64_t first_sent_ns, int64_t last_sent_ns) const {
  const int64_t delay_ns = steadyNs() - first_sent_ns;
  const auto until = std::chrono::steady_clock::time_point(
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::nanoseconds(last_sent_ns + delay_ns))) +
                     kTryTimeout;
  link_.waitUntil(until, [&] { return node.boot_ups >= all_answered; });
}

namespace {

// What confirms a command: a boot-up (a reset) or a heartbeat reporting
// `state`. False for an unknown command.
bool confirmationOf(int command, bool* reset, uint8_t* state) {
  switch (command) {
    case kNmtStartRemoteNode:
      *state = kNmtStateOperational;
      return true;
    case kNmtStopRemoteNode:
      *state = kNmtStateStopped;
      return true;
    case kNmtEnterPreOperational:
      *state = kNmtStatePreOperational;
      return true;
    case kNmtResetNode:
    case kNmtResetCommunication:
      *reset = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

void NmtMaster::request(uint8_t node_id, int command, uint32_t tries) {
  uint8_t expected_state = 0;
  bool reset = false;
  if (!confirmationOf(command, &reset, &expected_state)) {
    throw std::runtime_error(link_.nodeText(node_id) + ": unknown NMT command " +
                             std::to_string(command));
  }
  tries = std::max<uint32_t>(tries, 1);
  const uint8_t frame[2] = {static_cast<uint8_t>(command), node_id};
  NodeState& node = nodes_[node_id];
  std::lock_guard<std::mutex> slot(slot_mtx_);
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(link_.mutex());
    before = reset ? node.boot_ups : node.heartbeats;
    if (reset) {
      node.supervision.resetSent();
    }
  }
  // A reset is confirmed by the node's boot-up, the other commands by a
  // heartbeat reporting the new state that arrives after the command was sent.
  const auto confirmed = [&] {
    return reset ? node.boot_ups > before
                 : node.heartbeats > before && node.state == expected_state;
  };
  // Either the request or its confirmation may be lost: each try sends it
  // again. NMT commands may be repeated; a node that is still booting ignores
  // them.
  int64_t first_sent_ns = 0;
  for (uint32_t t = 0; t < tries; ++t) {
    const int64_t sent_ns = steadyNs();
    if (t == 0) {
      first_sent_ns = sent_ns;
    }
    link_.send(kNmtId, frame, 2);
    if (!link_.waitFor(kTryTimeout, confirmed)) {
      continue;
    }
    if (reset && t > 0) {
      awaitLateBootUps(node, before + t + 1, first_sent_ns, sent_ns);
    } else if (command == kNmtStartRemoteNode) {
      std::lock_guard<std::mutex> lock(link_.mutex());
      node.supervision.started();
    }
    return;
  }
  if (reset) {
    throw std::runtime_error(link_.nodeText(node_id) + ": no boot-up after NMT " +
                             nmtCommandName(command) + " (waited " +
                             std::to_string((kTryTimeout * tries).count()) + " ms)");
  }
  throw std::runtime_error(link_.nodeText(node_id) + ": NMT " + nmtCommandName(command) +
                           " not confirmed by a heartbeat after " + std::to_string(tries) +
                           " tries of " + std::to_string(kTryTimeout.count()) + " ms");
}

}  // namespace canopen
}  // namespace device
}  // namespace zuvo
