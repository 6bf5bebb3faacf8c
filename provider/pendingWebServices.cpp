// Stand-ins for the data-source access's SOAP set-up and logout until the data-source
// access lands: nothing is set up and no data source is ever logged in. Delete this file
// when vi/qdnWebServices defines them.
#include "provider/pending.h"

namespace qdnWebServices {

int initialize_Axis() { return 0; }

int logoutFromDataSource(DataSourceNode*) { return 0; }

}  // namespace qdnWebServices
