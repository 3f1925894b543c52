/*
 * Forwards each event source's calls to the hooks main installs. Each call loads its hook
 * atomically once, so a concurrent setEventHooks yields either the old or the new function, and a
 * null hook makes the call return 0.
 */
#include "daemon/events.h"

#include <atomic>

namespace {

using PostEvent = int (*)(uint32_t, int32_t, const char*, const char*, const char*, const char*);
using PostMessage = int (*)(uint32_t);
using RelayRule = uint32_t (*)(uint32_t);

// Read by any event source's thread, set by main: atomics.
std::atomic<PostEvent> postEventHook{nullptr};
std::atomic<PostMessage> postMessageHook{nullptr};
std::atomic<RelayRule> relayHook{nullptr};

}  // namespace

void setEventHooks(const EventHooks& hooks) {
  postEventHook.store(hooks.postEvent);
  postMessageHook.store(hooks.postNotifyMessage);
  relayHook.store(hooks.relayOnEvent);
}

int postNotifyEvent(uint32_t bit, int32_t argument, const char* text1, const char* text2,
                    const char* text3, const char* text4) {
  const PostEvent post = postEventHook.load();
  if (!post || post(bit, argument, text1, text2, text3, text4) != 1) return 0;
  // The wake follows only a queued event, and its result is ignored, so the return value reports
  // queuing alone.
  if (const PostMessage wake = postMessageHook.load()) wake(bit);
  return 1;
}

uint32_t relayOnEvent(uint32_t code) {
  const RelayRule rule = relayHook.load();
  return rule ? rule(code) : 0;
}
