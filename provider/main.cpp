// The qdnviclient executable; everything happens in qdnviclient::main.
#include "provider/qdnviclient.h"

int main(int argc, char** argv) { return qdnviclient::main(argc, argv); }
