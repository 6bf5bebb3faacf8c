// Configuration numbers; see ConfigNumber.h.
#include "provider/ConfigNumber.h"

#include <climits>
#include <cstdlib>

namespace qdnviclient {

int parseConfigNumber(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);  // saturates at the range of long long
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace qdnviclient
