// The limit on simultaneous web connections. Every connection task that holds a connection is
// registered; a successor takes its predecessor's entry. At the limit a new connection makes
// room by ending the one that has waited longest without a byte of its request, else the one
// that has waited longest without a whole request header; when every connection is past its
// header, the new connection is closed.
//
// The connection chosen to give way is told so by a message (kMsgHttpGiveWay) and decides on
// its own thread: one that has meanwhile got its request header goes on and counts again.
// Connections told to give way are bounded too (kHttpMaxTasks), so that a storm of new
// connections cannot pile up threads that have not ended yet.
//
// The registry is guarded by its own mutex, taken under no other lock; posting the message takes
// TLOCK after it is released.
#pragma once

#include <cstdint>

class HttpConn;

// The most connections served at once.
inline constexpr int kHttpMaxConnections = 16;
// The most connection tasks at once, those giving way included.
inline constexpr int kHttpMaxTasks = 2 * kHttpMaxConnections;
// Message flag: the receiving connection task gives way to a new connection (httpConnGiveWay).
inline constexpr uint32_t kMsgHttpGiveWay = 0x100000;

// How far a connection's current request is.
enum HttpProgress : int {
  kHttpIdle = 0,        // no byte of the request has come
  kHttpInHeader = 1,    // the header is coming
  kHttpPastHeader = 2,  // the header is in: body, work or response
  kHttpClosing = 3,     // answered and closing: counts toward kHttpMaxTasks only
};

// Whether one more connection may be served; at the limit it tells the chosen connection to give
// way (it counts as gone from then on) and returns true, or returns false when none can. At the
// task bound (kHttpMaxTasks connection tasks) it first waits for one to end, at most the set wait
// (those that gave way or are closing end in a moment), so that a storm of connections does not
// turn away the client that comes after it; false when none ended.
bool httpAdmitConnection();
// The longest wait of a new connection for a connection task to end, at the task bound (ms).
inline constexpr int kHttpTaskRoomWaitMs = 250;
// Sets that wait (tests lengthen it); the daemon keeps the default.
void setHttpTaskRoomWait(int milliseconds);
// Admissions waiting at the task bound (for tests).
int httpTaskRoomWaiters();
// Called by a connection task told to give way, on its own thread: true when it is still
// without a whole request header and must end now; false when it has got one meanwhile and
// counts again.
bool httpConnGiveWay(HttpConn* connection);
// Enters a connection task (its progress starts at kHttpIdle, its wait at now).
void httpConnRegister(HttpConn* connection);
// Passes previous's entry to its successor.
void httpConnHandOver(HttpConn* previous, HttpConn* successor);
// Removes the task's entry (nothing when it has none).
void httpConnUnregister(HttpConn* connection);
// Records the progress of the task's current request (kHttpIdle restarts its wait time).
void httpConnProgress(HttpConn* connection, HttpProgress progress);
// Connections registered, not told to give way and not closing (for tests and the statistics).
int httpConnCount();
// Of those, the ones whose current request has got as far as progress.
int httpConnCountAt(HttpProgress progress);
