// Timed power-off of USB ports: the USB server cuts a port's power for a while (after a session
// released it, in place of a reset a device does not survive), and the supervision loop of main
// switches it on again once its time has run out.
//
// One deadline per port index (port number - 1), in ticks; 0 means none. Setting a deadline and
// switching the output off, and the poll's check, clear and switching on, run under one lock, so
// a power-off scheduled while the poll handles the old one is never cut short. The panel's power
// switch (UsbServerPanel::setPortPower; the GPIO device's lock) and the dyr_poff_<n> parameter's
// lock are taken under it.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <cstdint>

// The port indexes that have a power output.
inline constexpr int kPowerOffPorts = 20;

// Switches the port's power output off and sets its deadline to now + ticks, replacing one that
// is pending. Nothing for an index outside 0..19.
void schedulePortPowerOff(int portIndex, int64_t ticks);

// Switches on every port whose deadline lies before now and clears the deadline; a port that the
// administrator switched off (dyr_poff_<n> on) stays off. Called by main's supervision loop on
// every pass.
void pollPortPowerOff();

// Forgets every pending deadline without switching anything (the USB listener's start).
void clearPortPowerOffs();

// The pending deadline of a port index in ticks, 0 for none or an index outside 0..19.
uint64_t portPowerOffDeadline(int portIndex);

// How long a port is powered off after a session released it, in ticks: 10 x dyr_poffdura_<port>
// when that is set, else 300 for the device 088e:5036, 200 for 1b52:2103, else 0 (no power-off).
int64_t releasePowerOffTicks(int port, int vendor, int product);
