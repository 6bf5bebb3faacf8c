// Numbers in configuration texts, read the way the C library's atoi reads them (leading
// white space, a sign, decimal digits up to the first other character; no digits give 0),
// but without its undefined behaviour: a value beyond the range of int is clamped.
#pragma once

namespace qdnviclient {

int parseConfigNumber(const char* text);

}  // namespace qdnviclient
