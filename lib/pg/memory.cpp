#include "lib/pg/memory.h"

#include <malloc.h>

namespace pg::detail {

void ReturnFreeMemory() noexcept { (void)malloc_trim(0); }

}  // namespace pg::detail
