/* Compiled as C99 with -pedantic-errors: every public header must be usable from C. */
#include "link/link.h"
#include "commands/commands.h"
#include "download/download.h"
#include "tables/tables.h"

int CHeadersPacketSize(void) { return (int)sizeof(Packet); }
