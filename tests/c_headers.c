/* Compiled as C99 with -pedantic-errors: every public header must be usable from C. */
#include "link/link.h"

int CHeadersPacketSize(void) { return (int)sizeof(Packet); }
