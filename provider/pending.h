// Entry points of the data-source access that the provider core calls and that are not
// built yet: their declarations, until the data-source access's own header carries them.
// Their stand-in definitions are in pendingWebServices.cpp.
#pragma once

struct DataSourceNode;

namespace qdnWebServices {

// Sets up the SOAP runtime once for the process; always 0.
int initialize_Axis();
// Deletes and clears the data source's session fields; always 0. Called with the data
// source's connection lock held.
int logoutFromDataSource(DataSourceNode* node);

}  // namespace qdnWebServices
