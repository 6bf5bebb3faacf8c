// Clean-up of a data source's server map in tests. The provider never frees one (it lives
// as long as the process), so the tests that fill one, directly or through discovery, free
// it themselves.
#pragma once

class HashMap;

namespace qdntest {

// Frees every ServerEntry with its host name and reference, every key, and the map; null
// does nothing.
void freeServerMap(HashMap* serverMap);

}  // namespace qdntest
