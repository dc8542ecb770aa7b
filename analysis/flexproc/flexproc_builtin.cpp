#include "analysis/flexproc/flexproc_runtime.h"

// The built-in list names operators of every family; until all of them are part of the
// program it stays empty, so a new state has no sequences and every engine gets none.
vq_string flexproc_builtin_list() {
    return vq_string{"", 0};
}
