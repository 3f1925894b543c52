#include "wlan/wpactrl.h"

std::atomic<int> wpsState{0};

int openWpaControl(Connection&, bool, int) { return -1; }

int wpaCtrlRequest(Connection&, const char*, size_t, char*, size_t) { return -1; }

int expectOk(Connection&, const char*, size_t) { return -1; }

WLan::WLan(bool wireless) : Task("WLan"), wireless_(wireless) {}

WLan::~WLan() = default;

void WLan::run() {}
