// How the daemon gives the runtime's TLS connections and syslog client their settings.
#pragma once

// Installs the sources of the TLS and syslog settings: both read the parameter store (and the
// product identity) at every use, so a changed parameter counts from the next context or line.
void installRuntimeGlue();
