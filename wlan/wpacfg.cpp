#include "wlan/wpacfg.h"

WpaCfg::WpaCfg(bool wireless, bool skip) : Task("WpaCfg"), wireless_(wireless), skip_(skip) {}

void WpaCfg::run() {}

int WpaCfg::configure() { return 0; }

int setNetwork(Connection&, const char*, const char*, ...) { return -1; }
