// regcmd: loads REGEDIT4 files into the configuration store, saves store keys
// as REGEDIT4 files and runs registration scripts.
#include "tqreg.h"

int main(int argc, char** argv) { return regcmd_main(argc, argv); }
