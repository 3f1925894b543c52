// The USB id list (/romfs/usb.ids, the public list's format): vendor lines "VVVV  name", each
// followed by its product lines "\tPPPP  name".
#pragma once

#include <cstddef>

// The list on the appliance.
inline constexpr const char* kUsbIdsPath = "/romfs/usb.ids";

// Looks vendor and product up in the list at path (an appliance path, mapped under the root) and
// fills whichever of manufacturer and product is empty with the vendor's and the product's name
// (at most 63 characters and at most size - 1). The search ends with the vendor's block. Returns
// 1 when the vendor was found, 0 when not or when the list cannot be read.
int lookupUsbIds(const char* path, int vendor, int product, char* manufacturer,
                 size_t manufacturerSize, char* productName, size_t productSize);
