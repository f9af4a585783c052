/*
 * The host platform layer (libkesp_host) by name. One file of a program that
 * includes this header refers to the layer's semaphore creation strongly,
 * so the plain link line `cc prog.c -lkesp -lkesp_host` keeps the layer even
 * where the linker drops unreferenced libraries (--as-needed, the default of
 * many toolchains): libkesp itself refers to the four platform functions
 * weakly, and a weak reference keeps no library. Without the layer every
 * locking context is refused (KESP_REASON_NO_PLATFORM).
 *
 * A program with a platform of its own defines the four functions itself
 * and does not include this header.
 */
#ifndef KESP_HOST_H
#define KESP_HOST_H

#include "kesp.h"

/* Internal to each file that includes it, and kept by `used` although
 * nothing reads it: its initialiser is the reference. */
__attribute__((used)) static uint64_t (*const kesp_host_layer_reference)(uint64_t, int32_t, int32_t,
                                                                       uint64_t) = _SL_CreateSemaphore;

#endif
