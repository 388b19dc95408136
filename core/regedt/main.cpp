// regeditor: reads, deletes, and creates or updates one value of the
// configuration store.
#include "regedt.h"

int main(int argc, char** argv) { return regedt_main(argc, argv); }
