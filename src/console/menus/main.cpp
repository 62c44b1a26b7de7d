// Program entry: reads no arguments, no environment and no configuration.

#include "console/console.h"
#include "console/menus/menus.h"
#include "records/records.h"

int main() {
    // A delete ended by a signal takes its work file with it.
    startConsole(removeWorkFileOnSignal);
    runProgram();
}
