#pragma once

#include <cstddef>

namespace lumivor {

// Asks the kernel to back the untouched memory at [data, data + bytes) with huge pages where
// it can. A large checkpoint then takes a few dozen page faults to fill instead of tens of
// thousands, which on virtual machines cost more than copying the data. Best effort: a no-op
// for small buffers and on systems without transparent huge pages.
void prefer_huge_pages(void* data, std::size_t bytes);

} // namespace lumivor
