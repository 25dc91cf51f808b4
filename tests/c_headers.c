/* Compiled as C99 with -pedantic-errors: every public header must be usable from C. */
#include "link/link.h"
#if __has_include("commands/commands.h")
#include "commands/commands.h"
#endif
#if __has_include("download/download.h")
#include "download/download.h"
#endif
#if __has_include("tables/tables.h")
#include "tables/tables.h"
#endif

int CHeadersPacketSize(void) { return (int)sizeof(Packet); }
