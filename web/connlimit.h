// The limit on simultaneous web connections. Every connection task that holds a connection is
// registered; a successor takes its predecessor's entry. At the limit a new connection makes
// room by ending the one that has waited longest without a byte of its request, else the one
// that has waited longest without a whole request header; when every connection is past its
// header, the new connection is closed.
//
// The registry is guarded by its own mutex, taken under no other lock; posting the quit message
// takes TLOCK after it is released.
#pragma once

#include <cstdint>

class HttpConn;

// The most connections served at once.
inline constexpr int kHttpMaxConnections = 16;

// How far a connection's current request is.
enum HttpProgress : int {
  kHttpIdle = 0,        // no byte of the request has come
  kHttpInHeader = 1,    // the header is coming
  kHttpPastHeader = 2,  // the header is in: body, work or response
};

// Whether one more connection may be served; at the limit it tells the chosen connection to
// quit (it counts as gone from then on) and returns true, or returns false when none gives way.
bool httpAdmitConnection();
// Enters a connection task (its progress starts at kHttpIdle, its wait at now).
void httpConnRegister(HttpConn* connection);
// Passes previous's entry to its successor.
void httpConnHandOver(HttpConn* previous, HttpConn* successor);
// Removes the task's entry (nothing when it has none).
void httpConnUnregister(HttpConn* connection);
// Records the progress of the task's current request (kHttpIdle restarts its wait time).
void httpConnProgress(HttpConn* connection, HttpProgress progress);
// Connections registered and not told to quit (for tests and the statistics).
int httpConnCount();
