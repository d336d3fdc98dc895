// Each tunnel takes a few hundred KiB of buffers (records read and to be written, frames on
// their way) and gives them back when it ends, usually shortly before the next tunnel wants as
// much again. The C library's allocator hands freed memory above 128 KiB back to the kernel at
// once, so every tunnel paid for giving it back and for faulting it in afresh: a tenth of the
// relay's work per tunnel. Each allocator arena now keeps up to 1 MiB of it for the next one.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnwick {

inline void keepFreedBuffersForReuse() {
#if defined(__GLIBC__)
  constexpr int keptBytes = 1 << 20;
  mallopt(M_TRIM_THRESHOLD, keptBytes);
#endif
}

}  // namespace varnwick
