/*
 * Keeps the status display's list of active two-character codes and drives the display through the
 * GPIO device. showCode and tick take the state's mutex, then work through showCodeLocked, which
 * builds the 32-bit text word, sends it, updates the eight slots and writes the list back to
 * disp_erVals. tick calls it for the E1 supply code and again to rotate through the slots. flags_,
 * slot_, current_ and count_ are shared by both paths and change only under the mutex.
 */
#include "daemon/panel/display.h"

#include <cstdio>
#include <cstring>

#include "daemon/panel/gpio.h"
#include "daemon/panel/panelsettings.h"
#include "mail/notify.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"

namespace {

// Number of entries in slot_; the slot search and the rotation loop both run over this many.
constexpr int kSlots = 8;
constexpr size_t kCodesTextMax = 63;

}  // namespace

DisplayState::DisplayState(GpioDevice& device) : device_(device) {}

uint32_t DisplayState::flags() const {
  std::lock_guard guard(mutex_);
  return flags_;
}

std::string DisplayState::activeCodes() const {
  std::lock_guard guard(mutex_);
  return activeCodesLocked();
}

std::string DisplayState::activeCodesLocked() const {
  std::string text;
  for (const Slot& s : slot_) {
    if (!s.first) continue;
    char code[8];
    // Each entry is the two characters, preceded by ", " from the second entry on; that is at most
    // five bytes with the terminator, so code[8] is enough.
    snprintf(code, sizeof code, "%s%c%c", text.empty() ? "" : ", ", s.first, s.second);
    // Stops at the first entry that would take the text past kCodesTextMax characters, so the list
    // is only ever cut at a whole code.
    if (text.size() + strlen(code) > kCodesTextMax) break;
    text += code;
  }
  return text;
}

bool DisplayState::showCode(char first, char second, int options) {
  std::lock_guard guard(mutex_);
  return showCodeLocked(first, second, options);
}

bool DisplayState::showCodeLocked(char first, char second, int options) {
  const auto c1 = static_cast<uint8_t>(first);
  const auto c2 = static_cast<uint8_t>(second);
  const bool dotFirst = (options & kDisplayDotFirst) || (flags_ & kSupply2Missing);
  const bool dotSecond = (options & kDisplayDotSecond) || (flags_ & kSupply1Missing);
  // Text word: first character in the top byte, then '.' (0x2e) or 0, then the second character,
  // then '.' or 0; for example "E1" with both dots gives 0x452e312e.
  const uint32_t text = static_cast<uint32_t>(c1) << 24 | (dotFirst ? 0x2eu : 0u) << 16 |
                        static_cast<uint32_t>(c2) << 8 | (dotSecond ? 0x2eu : 0u);

  // This return comes before any slot change, so on other models the list and disp_erVals stay
  // empty.
  if (!device_.model().extended()) return true;
  // While held, calls without kDisplayHold return true here and leave the slots and disp_erVals
  // untouched; tick also stops at the held flag.
  if ((flags_ & kDisplayHeld) && !(options & kDisplayHold)) return true;

  bool result = true;
  if (!(options & kDisplayRemove)) {
    platform::GpioPattern p{text, 0, 0, 0, 0};
    if (options & kDisplayBlinkFast)
      p = {text, 28, 31, 1, 50};
    else if (options & kDisplayBlink)
      p = {text, 11, 15, 1, 200};
    result = device_.showDisplay(&p) == 0;
  }

  if (options & kDisplayHold) {
    count_ = 0;
    current_ = -1;
    flags_ |= kDisplayHeld;
  }

  if (options & (kDisplayAdd | kDisplayRemove)) {
    // Add and remove are dropped from the stored options so that the rotation can replay them
    // through this function without changing the list again.
    const uint32_t stored = static_cast<uint32_t>(options) & ~(kDisplayAdd | kDisplayRemove);
    int found = -1;
    int free = -1;
    for (int i = 0; i < kSlots; ++i) {
      // The c1 != 0 test keeps a call whose first character is zero from matching a free slot.
      if (slot_[i].first == c1 && slot_[i].second == c2 && c1 != 0) {
        found = i;
        break;
      }
      if (!slot_[i].first && free < 0) free = i;
    }
    if (found >= 0) {
      // The text of disp_erVals follows at the next call that refreshes it.
      if (options & kDisplayRemove)
        slot_[found].first = 0;
      else
        slot_[found].options = stored;
      return true;
    }
    // Removing an absent code, or adding to a full list, returns false; in the add case the
    // display request above has already been sent.
    if ((options & kDisplayRemove) || free < 0) return false;
    slot_[free] = {c1, c2, stored};
    // count_ only grows here and is reset by a hold, so after removals it can stay nonzero with no
    // used slot; tick then finds nothing and shows disp_def.
    ++count_;
  }

  if (Param* codes = paramTable().find("disp_erVals")) {
    const std::string list = activeCodesLocked();
    codes->setFromString(list.c_str(), static_cast<int>(list.size()));
  }
  return result;
}

int DisplayState::tick() {
  bool postEvent = false;
  uint32_t supply = 0;
  {
    std::lock_guard guard(mutex_);
    if (flags_ & kDisplayHeld) return 1;

    // A failed read (the legacy driver does not know the request, or a transient failure) says
    // nothing about the supplies: their flags, the E1 code and the supply beep stay as they are.
    const bool supplyRead = device_.readSupply(&supply) >= 0;
    if (supplyRead) {
      const uint32_t missing =
          ((supply & 1) ? 0 : kSupply1Missing) | ((supply & 2) ? 0 : kSupply2Missing);
      // Example: a supply word of 2 gives missing = kSupply1Missing; if the flags already hold
      // exactly that, E1 and the event are skipped.
      if (missing != (flags_ & (kSupply1Missing | kSupply2Missing))) {
        flags_ = (flags_ & ~(kSupply1Missing | kSupply2Missing)) | missing;
        if (paramTable().isOn("disp_pwr")) {
          // The missing bits share their values with the dot options (kSupply1Missing equals
          // kDisplayDotSecond), so the stored E1 options carry the matching dots.
          if (missing)
            showCodeLocked('E', '1', static_cast<int>(missing) | kDisplayAdd | kDisplayBlink);
          else
            showCodeLocked('E', '1', kDisplayRemove);
        }
        postEvent = true;
      }
    }

    if (swFeatures() & kFeatureBuzzer) {
      // Tied to supplyRead so that a failed read does not beep for the flags of an earlier read.
      const bool supplyMissing = supplyRead && (flags_ & (kSupply1Missing | kSupply2Missing));
      const int sdState = sdCardState();
      if (supplyMissing && paramTable().isOn("beepPwr"))
        device_.beep(0);
      else if (sdState != 3 && paramTable().isOn("beepSDc"))
        device_.beep(0);
    }

    bool rotated = false;
    if (count_ != 0) {
      // Resumes after the slot shown last; with codes in slots 0 and 3, successive ticks show slot
      // 0, slot 3, disp_def, then slot 0 again.
      for (int i = current_ + 1; i < kSlots; ++i) {
        if (!slot_[i].first) continue;
        current_ = i;
        showCodeLocked(static_cast<char>(slot_[i].first), static_cast<char>(slot_[i].second),
                       static_cast<int>(slot_[i].options));
        rotated = true;
        break;
      }
    }
    if (!rotated) {
      const std::string text = paramTable().textOf("disp_def");
      // Missing characters of disp_def show as spaces; options 0 adds or removes nothing but still
      // rewrites disp_erVals.
      showCodeLocked(text.size() > 0 ? text[0] : ' ', text.size() > 1 ? text[1] : ' ', 0);
      // -1 makes the next tick's search start at slot 0.
      current_ = -1;
    }
  }
  // Outside the display lock: the notification task's ring has its own lock.
  if (postEvent) reportEvent(kEventPowerSupply, static_cast<int32_t>(supply));
  return 1;
}
