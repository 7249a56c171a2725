// What the process hands a session when it makes it: its view of the
// process and the run options that concern it. A session reads nothing of
// the process beyond this.
#pragma once

#include <atomic>
#include <cstdint>

struct activity_registry;

struct session_context {
  // Set once the process has begun to end: failures then are the shutdown
  // breaking the handles, not worth a line.
  const std::atomic<int> *ending = nullptr;
  // Answering sessions now running in the process, counted against
  // maxservers.
  const std::atomic<int> *answering = nullptr;
  bool no_md5 = false;    // -m: no CRAM-MD5, neither offered nor answered
  bool no_crypt = false;  // -r (and -m): the traffic cipher is not offered
  // Drawn when the connection was accepted, so two quick accepts never
  // share it; mixed into the challenge of an answering session.
  uint32_t challenge_random = 0;
  // Where the session tells what it is doing, for the status file; null:
  // nowhere (activity.h).
  activity_registry *activity = nullptr;

  bool process_ending() const { return ending && ending->load(); }
  int answering_now() const { return answering ? answering->load() : 0; }
};
