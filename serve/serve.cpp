#include "serve/serve.h"

#include <cstdio>

namespace serve {

int Main(int, char **)
{
    std::fputs("hidctl: serve is not built yet\n", stderr);
    return 2;
}

} // namespace serve
