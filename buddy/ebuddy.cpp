// Extendable buddy: to be written.
#include "buddy_impl.h"
